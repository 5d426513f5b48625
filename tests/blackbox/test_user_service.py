"""zentrolink.service under a real systemd user manager, started in a
private mount namespace: the server tells the manager when it is ready, so a
start that fails is a failed `systemctl --user start`, and a reload is
bracketed by RELOADING=1 and READY=1."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BUILD, REPO, SANITIZED, WIN64, free_port

SCRIPT = Path(__file__).with_name("user_service.sh")
MANAGER = Path("/lib/systemd/systemd")

# One test at a time: user managers of one user started from the same
# control group name their units' groups alike, and one manager's stop
# ends the other's server.
pytestmark = [
    pytest.mark.skipif(
        WIN64 or SANITIZED or os.geteuid() != 0 or not MANAGER.exists() or not shutil.which("unshare"),
        reason="needs root, systemd and unshare to start a private user manager (Linux build)"),
    pytest.mark.xdist_group("user_service"),
]


@pytest.fixture
def home():
    # A short path of its own: the manager's sockets live under it.
    folder = Path(tempfile.mkdtemp(prefix="zl-home-"))
    (folder / ".config" / "zentrolink").mkdir(parents=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def unit_file(home):
    text = (REPO / "packaging" / "linux" / "zentrolink.service.in").read_text()
    path = home / "zentrolink.service"
    path.write_text(text.replace("@BINDIR@", str(BUILD)).replace("@DOCDIR@", str(REPO)))
    return path


def under_manager(home, *steps):
    done = subprocess.run(["unshare", "-m", "--propagation", "private", str(SCRIPT), str(unit_file(home)),
                           str(home), *steps], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if "step start" not in done.stdout and "step" not in done.stdout:
        pytest.skip("the user manager did not come up here: " + done.stderr)
    return done.stdout


def step_codes(out):
    return [line.split()[2] for line in out.splitlines() if line.startswith("step ")]


def test_a_bad_settings_file_makes_the_start_fail(home):
    (home / ".config" / "zentrolink" / "Zentrolink.ini").write_text("HTTPPORT=abc\n")
    out = under_manager(home, "start", "active")
    assert step_codes(out) == ["rc=1", "rc=3"], out
    assert "failed" in (home / "start.out").read_text()


def test_the_start_waits_for_ready_and_a_reload_is_a_round_trip(home):
    port = free_port()
    settings = home / ".config" / "zentrolink" / "Zentrolink.ini"
    settings.write_text("HTTPPORT=%d\nDOCUMENTROOT=%s\nLOGPATH=%s\n" % (port, REPO / "htdocs", home / "log"))
    head = "curl -sS -o /dev/null -D - http://127.0.0.1:%d/ | tr -d '\\r' | grep ^Server:" % port
    out = under_manager(home, "start", "sh:" + head,
                        "sh:echo SERVERNAME=Reloaded >> %s" % settings, "reload", "sh:" + head, "status")
    codes = step_codes(out)
    # Ready means listening: the first request after the start is answered.
    assert codes[:2] == ["rc=0", "rc=0"], out
    assert "Server: Zentrolink\n" in out
    assert codes[3] == "rc=0", out
    assert "Server: Reloaded\n" in out, out
    status = (home / "status.out").read_text()
    assert "active (running)" in status and 'Status: "listening on port %d"' % port in status, status
    assert "ExecReload=/bin/kill -HUP $MAINPID (code=exited, status=0/SUCCESS)" in status
