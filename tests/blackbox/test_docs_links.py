"""Every relative link and anchor of the README and docs/ resolves.

The check itself is scripts/check-docs-links.py; here it runs over the tree
and over a small fixture that shows it catches each kind of broken link."""
import subprocess
import sys
from pathlib import Path

from conftest import posix_only

TOP = Path(__file__).resolve().parents[2]
CHECK = TOP / "scripts" / "check-docs-links.py"


def run_check(*files):
    return subprocess.run([sys.executable, str(CHECK), *map(str, files)],
                          capture_output=True, text=True, timeout=60)


@posix_only
def test_readme_and_docs_links_resolve():
    result = run_check()
    assert result.returncode == 0, result.stdout + result.stderr


@posix_only
def test_broken_links_and_anchors_are_named(tmp_path):
    # The fixture must sit inside the tree for "leaves the tree" to mean anything.
    folder = TOP / "build" / "docs-links-fixture" / tmp_path.name
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "other.md").write_text("# Other page\n\n## Second `part`, in short\n")
    page = folder / "page.md"
    page.write_text(
        "# Page\n\n"
        "[ok](other.md) [ok anchor](other.md#second-part-in-short) [self](#page)\n"
        "[web](https://example.org/x) ![picture](other.md)\n"
        "[missing](nothing.md)\n"
        "[bad anchor](other.md#third)\n"
        "[bad self](#nowhere)\n"
        "```\n[in code](not-checked.md)\n```\n"
        "`[inline](not-checked-either.md)`\n")
    result = run_check(page)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == 3, result.stdout
    assert "page.md:5: nothing.md: no such file" in lines[0]
    assert 'page.md:6: other.md#third: no heading "#third"' in lines[1]
    assert 'page.md:7: #nowhere: no heading "#nowhere"' in lines[2]


@posix_only
def test_the_readmes_file_names_carry_the_version_of_the_tree():
    # The release file names hold the version; a new VERSION must not leave
    # the README naming files no build makes.
    import re
    version = (TOP / "VERSION").read_text().strip()
    text = (TOP / "README.md").read_text()
    named = re.findall(r"[Zz]entrolink[-_](\d+\.\d+\.\d+)", text)
    assert named, "the README names no release file"
    assert set(named) == {version}, named
