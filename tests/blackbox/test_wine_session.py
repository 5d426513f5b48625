"""scripts/wine-session.sh, the session every Windows test runs in, with
stand-ins for Xvfb and Wine's programs on PATH: a set-up step that fails
prints the session's logs instead of ending silently, wineboot is tried
once more before the session gives up, and the menu builder is off."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, posix_only

pytestmark = posix_only

SCRIPT = REPO / "scripts" / "wine-session.sh"

STUBS = {
    # Writes a display number to the descriptor the script hands it.
    "Xvfb": 'echo 99 >&3\nexec sleep 60\n',
    "wineserver": 'exit 0\n',
    # Fails the number of times in $STUB/wineboot-failures, then works.
    "wineboot": ('n=$(cat "$STUB/wineboot-failures")\n'
                 'if [ "$n" -gt 0 ]; then echo "wineboot: could not start the prefix ($n)"; '
                 'echo $((n - 1)) > "$STUB/wineboot-failures"; exit 3; fi\n'
                 'echo booted >> "$STUB/boots"\n'),
    "wine": 'if [ -e "$STUB/reg-fails" ]; then echo "reg: access denied"; exit 5; fi\n',
}


def session(tmp_path, command, wineboot_failures=0, reg_fails=False):
    stub = tmp_path / "stub"
    stub.mkdir()
    for name, body in STUBS.items():
        (stub / name).write_text("#!/bin/sh\n" + body)
        (stub / name).chmod(0o755)
    (stub / "wineboot-failures").write_text("%d\n" % wineboot_failures)
    if reg_fails:
        (stub / "reg-fails").write_text("")
    env = dict(os.environ, PATH="%s:%s" % (stub, os.environ["PATH"]), STUB=str(stub))
    return subprocess.run([str(SCRIPT), "sh", "-c", command], env=env, capture_output=True, timeout=60, text=True)


def test_the_command_runs_with_the_menu_builder_off(tmp_path):
    done = session(tmp_path, 'echo "overrides=$WINEDLLOVERRIDES"; exit 7')
    assert done.returncode == 7, done
    overrides = done.stdout.strip().partition("=")[2].split(";")
    assert "winemenubuilder.exe=d" in overrides and "mscoree,mshtml=" in overrides, done.stdout


def test_wineboot_is_tried_once_more(tmp_path):
    done = session(tmp_path, "echo ran", wineboot_failures=1)
    assert done.returncode == 0 and done.stdout == "ran\n", done
    assert "wineboot failed; trying once more" in done.stderr


@pytest.mark.parametrize("failures, reg_fails, said, logged", [
    (2, False, "wineboot failed twice", "could not start the prefix (2)"),
    (0, True, "wine reg add (X11 Driver) failed", "reg: access denied"),
])
def test_a_set_up_that_fails_prints_the_sessions_logs(tmp_path, failures, reg_fails, said, logged):
    done = session(tmp_path, "echo ran", wineboot_failures=failures, reg_fails=reg_fails)
    assert done.returncode == 1 and "ran" not in done.stdout, done
    assert "wine-session: %s; the session's logs follow" % said in done.stderr, done.stderr
    assert logged in done.stderr and "---- " in done.stderr, done.stderr
