#!/usr/bin/env python3
"""Fails on any #include in src/ that runs against the order of the folders.

The order below is the one the README's layout section gives. A file may
include its own folder and any folder on a lower line; folders on the same
line do not include each other. Every break is printed as
"file:line: folder/ includes folder/...", and the exit status is 1.

Usage: check-layers.py [SRC]   (SRC defaults to the src/ beside scripts/)
"""
import os
import re
import sys

# Highest first. Changing this order means changing the README too.
LAYERS = [
    ["shell"],
    ["iptv"],
    ["api", "relay"],
    ["http"],
    ["snapshot"],
    ["settings"],
    ["korvane"],
    ["platform"],
    ["foundation"],
]

# Breaks that can only be mended in files another piece of work owns for now.
# (including file, included file): reason. Each is reported as known, not failed,
# and an exception that no longer matches anything is reported so it gets removed.
KNOWN = {}

# Rows of the order that the README's layout section does not show yet: the
# README is reshaped by other work, and a new row waits there for it. Each is
# reported as pending; one the README has come to show is reported so it
# gets removed.
PENDING_README_ROWS = {"iptv": "the players' stream (src/iptv/), new"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".rc")


def rank_of(folder):
    for rank, row in enumerate(LAYERS):
        if folder in row:
            return rank
    return None


def resolve(src, including, name):
    """The included file as a path below src/, or None when it lies outside."""
    here = os.path.dirname(including)
    beside = os.path.normpath(os.path.join(here, name))
    if name.startswith(".") or os.path.exists(os.path.join(src, beside)):
        target = beside
    else:
        target = os.path.normpath(name)
    if target.startswith(".."):
        return None
    return target.replace(os.sep, "/")


def check(src):
    failures = []
    known_seen = set()
    for root, _dirs, files in os.walk(src):
        for file_name in sorted(files):
            if not file_name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(root, file_name), src).replace(os.sep, "/")
            folder = path.split("/")[0]
            rank = rank_of(folder)
            if rank is None:
                failures.append(f"src/{path}: folder {folder}/ is not in the declared order")
                continue
            with open(os.path.join(src, path), encoding="utf-8", errors="replace") as lines:
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(src, path, match.group(1))
                    if target is None or "/" not in target:
                        continue
                    target_folder = target.split("/")[0]
                    target_rank = rank_of(target_folder)
                    if target_folder == folder:
                        continue
                    if target_rank is not None and target_rank > rank:
                        continue
                    if (path, target) in KNOWN:
                        known_seen.add((path, target))
                        continue
                    where = "above" if target_rank is not None and target_rank < rank else "beside"
                    if target_rank is None:
                        where = "outside the order,"
                    failures.append(f"src/{path}:{number}: {folder}/ includes {target}, "
                                    f"which is {where} it")
    return failures, known_seen


def readme_order(readme):
    """The order as the README's layout section writes it, one row a line."""
    try:
        with open(readme, encoding="utf-8") as text:
            lines = text.read().splitlines()
    except OSError:
        return None
    for start, line in enumerate(lines):
        if line.startswith("Dependencies point one way"):
            break
    else:
        return None
    rows = []
    inside = False
    for line in lines[start + 1:]:
        if line.startswith("```"):
            if inside:
                return rows
            inside = True
        elif inside:
            rows.append(line.split())
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    failures, known_seen = check(os.path.normpath(src))
    readme = os.path.join(os.path.dirname(os.path.normpath(src)), "README.md")
    shown = readme_order(readme)
    expected = [row for row in LAYERS if not (len(row) == 1 and row[0] in PENDING_README_ROWS)]
    for folder, reason in sorted(PENDING_README_ROWS.items()):
        if shown is not None and any(folder in row for row in shown):
            failures.append(f"stale pending row: the README shows {folder}/ now; remove it")
            expected = LAYERS
        else:
            print(f"pending: {folder}/ is not yet in the README's layout section: {reason}")
    if shown != expected:
        failures.append(f"{readme}: the order in its layout section differs from this script's")
    for (path, target), reason in sorted(KNOWN.items()):
        if (path, target) in known_seen:
            print(f"known: src/{path} includes {target}: {reason}")
        else:
            failures.append(f"stale exception: src/{path} no longer includes {target}; remove it")
    order = " > ".join("/".join(row) for row in LAYERS)
    if failures:
        for failure in failures:
            print(failure)
        print(f"check-layers: {len(failures)} include(s) against the order {order}")
        return 1
    print(f"check-layers: every include follows {order}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
