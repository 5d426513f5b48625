#!/usr/bin/env python3
"""Checks that every relative link of the README and docs/ resolves.

A link to a file must name a file of the tree; a link with an anchor
(`file.md#heading` or `#heading`) must name a heading of that Markdown file,
in the form GitHub gives heading anchors. Links with a scheme (https:, mailto:)
are not followed. Prints each broken link with its file and line and exits 1.

Usage: check-docs-links.py [FILE.md ...]   (default: README.md, docs/, bench/, fuzz/)
"""
import os
import re
import sys

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
FENCE = re.compile(r'^\s*(```|~~~)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')


def slug(text):
    """GitHub's anchor for a heading: inline markup dropped, lower case,
    punctuation removed except hyphens and underscores, spaces to hyphens."""
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)
    text = text.replace('`', '').replace('*', '')
    text = text.strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def lines_outside_code(path):
    in_fence = False
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if not in_fence:
                yield number, line


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in lines_outside_code(path):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f'{base}-{n}')
        cache[path] = found
    return cache[path]


def strip_inline_code(line):
    return re.sub(r'`[^`]*`', '', line)


def check(path):
    problems = []
    for number, line in lines_outside_code(path):
        for m in LINK.finditer(strip_inline_code(line)):
            target = m.group(1)
            if re.match(r'^[a-zA-Z][a-zA-Z0-9+.-]*:', target):
                continue
            file_part, _, anchor = target.partition('#')
            where = os.path.relpath(path, TOP)
            if file_part:
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                if not resolved.startswith(TOP + os.sep):
                    problems.append(f'{where}:{number}: {target}: leaves the tree')
                    continue
                if not os.path.exists(resolved):
                    problems.append(f'{where}:{number}: {target}: no such file')
                    continue
            else:
                resolved = path
            if anchor:
                if not resolved.endswith('.md') or os.path.isdir(resolved):
                    problems.append(f'{where}:{number}: {target}: an anchor on a file that is not Markdown')
                elif anchor not in anchors(resolved):
                    problems.append(f'{where}:{number}: {target}: no heading "#{anchor}" in '
                                    f'{os.path.relpath(resolved, TOP)}')
    return problems


def default_files():
    files = [os.path.join(TOP, 'README.md')]
    for folder in ('docs', 'bench', 'fuzz'):
        root = os.path.join(TOP, folder)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d != 'node_modules']
            files += [os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith('.md')]
    return files


def main(argv):
    files = [os.path.abspath(a) for a in argv[1:]] or default_files()
    problems = []
    for path in files:
        problems += check(path)
    for p in problems:
        print(p)
    if problems:
        print(f'check-docs-links: {len(problems)} broken link(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
