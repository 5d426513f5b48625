"""What a newcomer on Linux meets when something is not where it should be:
a Korvane folder that is wrong or missing, a port another program holds,
the console setup's answers and the relay client's mistakes. Exit statuses
and the words said, as a person sees them."""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD, REPO, ZENTROLINK, free_port, host_path, posix_only, stderr_of
from korvane_site import answer, init_folder, site  # noqa: F401 (fixture)


def wait_for_count(server, text, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while stderr_of(server).count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return stderr_of(server)


def korvane_folder_answer(server):
    line, body = answer(server, "/api/korvaneFolder")
    assert line == "HTTP/1.1 200 OK"
    return body.decode("utf-8")


# ---- Korvane's folder ----

@posix_only
@pytest.mark.parametrize("case", ["unset", "no such folder", "a file", "database missing"])
def test_a_wrong_korvane_folder_is_named_with_the_missing_files(make_server, tmp_path, case):
    folder = tmp_path / "korvane"
    if case == "a file":
        folder.write_text("not a folder\n")
    elif case == "database missing":
        init_folder(folder)
        (folder / "Korvane.db").unlink()
    extra = [] if case == "unset" else ["KORVANEPATH=%s" % host_path(folder)]
    server = make_server(extra=extra)
    err = wait_for_count(server, "zentrolink: ", 1)
    if case == "unset":
        assert "KORVANEPATH is not set in Zentrolink.ini" in err, err
        assert "%s (Korvane's database): No such file or directory" % (server.workdir / "Korvane.db") in err
        assert "%s (Korvane's channel file)" % (server.workdir / "channel.txt") in err
    elif case == "no such folder":
        assert "KORVANEPATH %s in Zentrolink.ini is not a folder (No such file or directory)" % folder in err, err
    elif case == "a file":
        assert "KORVANEPATH %s in Zentrolink.ini is not a folder (it is a file)" % folder in err, err
    else:
        assert "%s/Korvane.db (Korvane's database): No such file or directory" % folder in err, err
        assert "channel.txt" not in err and "Korvane.ini" not in err, err
    assert "The guide, the reservations and the rules will be empty" in err or "is not a folder" in err
    assert korvane_folder_answer(server) == "\ufeff0"


@posix_only
def test_the_korvane_folder_is_checked_again_at_each_reload(make_server, tmp_path):
    folder = tmp_path / "korvane"
    server = make_server(extra=["KORVANEPATH=%s" % host_path(folder)])
    said = "KORVANEPATH %s in Zentrolink.ini is not a folder" % folder
    assert said in wait_for_count(server, said, 1)
    assert korvane_folder_answer(server) == "\ufeff0"

    init_folder(folder)
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while "settings reloaded" not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert korvane_folder_answer(server) == "\ufeff1"
    assert stderr_of(server).count(said) == 1

    shutil.rmtree(folder)
    server.process.send_signal(signal.SIGHUP)
    assert wait_for_count(server, said, 2).count(said) == 2
    assert korvane_folder_answer(server) == "\ufeff0"


@posix_only
def test_a_whole_korvane_folder_is_not_mentioned(site):
    server, _, _ = site(start_sim=False)
    assert korvane_folder_answer(server) == "\ufeff1"
    assert "Korvane" not in stderr_of(server)


# ---- make demo ----

DEMO = REPO / "scripts" / "demo.sh"


def on_terminal(args, env, keys, timeout=60.0, cwd=None):
    """Runs `args` on a pseudo-terminal; each (prompt, bytes) of `keys` is
    typed once its prompt shows after the previous one (bytes may be a
    function that returns them, called at that moment). (exit status or
    -signal, everything shown)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            # A terminal's programs start with Ctrl-C's signal at its
            # default; a run started in the background (make test's lanes)
            # passes it on ignored, and a shell cannot trap what it was
            # given ignored.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGQUIT, signal.SIG_DFL)
            if cwd:
                os.chdir(cwd)
            os.execve(args[0], args, env)
        finally:
            os._exit(127)
    seen = b""
    at = 0
    pending = [(prompt.encode(), typed) for prompt, typed in keys]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pending:
            found = seen.find(pending[0][0], at)
            if found >= 0:
                at = found + len(pending[0][0])
                typed = pending.pop(0)[1]
                os.write(fd, typed() if callable(typed) else typed)
                continue
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                break
            seen += data
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    return code, seen.decode(errors="replace").replace("\r\n", "\n")


def demo_env(tmp_path):
    env = dict(os.environ)
    env["ZL_DEMO_DIR"] = str(tmp_path / "demo")
    env["ZL_DEMO_BUILD"] = str(BUILD)
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


@posix_only
def test_demo_serves_the_port_asked_for_and_ends_quietly_on_ctrl_c(tmp_path):
    port = free_port()
    code, shown = on_terminal([str(DEMO), "--port", str(port)], demo_env(tmp_path), [("Open http://", b"\x03")])
    assert "Open http://127.0.0.1:%d/" % port in shown, shown
    assert "Stopped Zentrolink and the Korvane simulator." in shown
    assert code == 0, shown
    assert "Error" not in shown


@posix_only
@pytest.mark.parametrize("holder", ["python3", None])
def test_demo_on_a_port_in_use_names_the_holder_and_fails(tmp_path, holder):
    port = free_port()
    cleanup = []
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen()
    try:
        args = [str(DEMO), "--port", str(port)]
        env = demo_env(tmp_path)
        if holder is None:
            # The server run by another user, who cannot look into this
            # user's processes: who holds the port cannot be told.
            scratch = tempfile.mkdtemp(prefix="zl-nobody-")
            cleanup.append(scratch)
            os.chmod(scratch, 0o755)
            Path(scratch, "Zentrolink.ini").write_text("HTTPPORT=%d\nLOGPATH=/dev/null\n" % port)
            shutil.chown(scratch, "nobody")
            args = ["/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c",
                    'cd "$1" && exec "$2"', "sh", scratch, str(ZENTROLINK)]
        done = subprocess.run(args, env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    finally:
        listener.close()
        for folder in cleanup:
            shutil.rmtree(folder, ignore_errors=True)
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 1, (done.stdout, err)
    said = "zentrolink: The port could not be opened for listening (port %d): it is in use by " % port
    if holder:
        assert said + "%s (process %d)." % (holder, os.getpid()) in err, err
    else:
        assert said + "another program (one this user cannot look into)." in err, err
    assert "choose another HTTPPORT in Zentrolink.ini" in err
    assert b"Open http" not in done.stdout and b"listening on port" not in done.stdout


@posix_only
@pytest.mark.parametrize("args, said", [
    (["--port", "abc"], "zentrolink demo: PORT=abc is not a port from 1 to 65535"),
    (["--port", "70000"], "zentrolink demo: PORT=70000 is not a port from 1 to 65535"),
    (["--colour"], "zentrolink demo: unknown argument: --colour"),
])
def test_demo_refuses_what_it_cannot_serve(tmp_path, args, said):
    done = subprocess.run([str(DEMO), *args], env=demo_env(tmp_path), capture_output=True, timeout=30)
    assert done.returncode == 2 and said in done.stderr.decode(), done.stderr


# ---- the console setup ----

def english(tmp_path):
    env = {name: value for name, value in os.environ.items() if name not in ("LC_ALL", "LC_MESSAGES", "LANG")}
    env["LANG"] = "C"
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


def setup_keys(port, korvane, after_password=()):
    return [("Port to listen on [", b"%d\n" % port), ("Web content folder [", b"\n"),
            ("Korvane's folder [", str(korvane).encode() + b"\n"), ("User name (up to 63 bytes) [", b"alice\n"),
            ("Password (up to 63 bytes): ", b"secret\n"), ("Password (again): ", b"secret\n"), *after_password]


@posix_only
def test_a_first_setup_offers_a_front_end_that_serves_and_says_what_it_wrote(tmp_path):
    korvane = init_folder(tmp_path / "korvane")
    work = tmp_path / "work"
    work.mkdir()
    port = free_port()
    code, shown = on_terminal([str(ZENTROLINK), "--setup"], english(tmp_path), setup_keys(port, korvane), cwd=work)
    assert code == 0, shown
    # From a build tree the tree's own front end is on offer, and Enter takes it.
    assert "Web content folder [%s]" % (REPO / "htdocs") in shown, shown
    assert "DOCUMENTROOT=%s\n" % (REPO / "htdocs") in (work / "Zentrolink.ini").read_text()
    assert "Wrote the settings to %s/Zentrolink.ini (the password's key to Zentrolink.ini.key)." % work in shown
    assert "Next: run '%s' in %s, then open http://127.0.0.1:%d/" % (ZENTROLINK, work, port) in shown
    # Nothing runs with an older file yet, so there is nothing to restart.
    assert "restart Zentrolink" not in shown


@posix_only
@pytest.mark.parametrize("change_port", [True, False])
def test_the_restart_warning_comes_only_when_a_running_port_changed(tmp_path, change_port):
    korvane = init_folder(tmp_path / "korvane")
    work = tmp_path / "work"
    work.mkdir()
    old_port = free_port()
    (work / "Zentrolink.ini").write_text("HTTPPORT=%d\nKORVANEPATH=%s\n" % (old_port, korvane))
    port = free_port() if change_port else old_port
    keys = setup_keys(port, korvane)
    keys[2] = ("Korvane's folder [", b"\n")
    code, shown = on_terminal([str(ZENTROLINK), "--setup"], english(tmp_path), keys, cwd=work)
    assert code == 0, shown
    assert ("If you changed the port number, restart Zentrolink" in shown) == change_port, shown


@posix_only
def test_a_typed_folder_without_the_front_end_is_named(tmp_path):
    korvane = init_folder(tmp_path / "korvane")
    work = tmp_path / "work"
    work.mkdir()
    keys = setup_keys(free_port(), korvane)
    keys[1] = ("Web content folder [", b"nowhere\n")
    keys.insert(2, ("Web content folder [", b"\n"))
    code, shown = on_terminal([str(ZENTROLINK), "--setup"], english(tmp_path), keys, cwd=work)
    assert code == 0, shown
    assert "Error: No web content was found at that path (%s/nowhere/index.html)" % work in shown, shown


@posix_only
@pytest.mark.parametrize("retry", ["again", "elsewhere", "cancel"])
def test_an_unwritable_folder_is_named_and_the_answers_are_kept(tmp_path, retry):
    korvane = init_folder(tmp_path / "korvane")
    work = tmp_path / "work"
    (work / "Zentrolink.ini").mkdir(parents=True)  # refuses even root
    other = tmp_path / "other"
    other.mkdir()
    port = free_port()
    offer = "Ctrl-D or Ctrl-C cancels: "
    answer = {"again": b"\n", "elsewhere": str(other).encode() + b"\n", "cancel": b"\x04"}[retry]
    if retry == "again":
        def mend_then_enter():
            # Mended in another terminal before Enter is pressed.
            (work / "Zentrolink.ini").rmdir()
            return answer
        keys = setup_keys(port, korvane, [(offer, mend_then_enter)])
    else:
        keys = setup_keys(port, korvane, [(offer, answer)])
    code, shown = on_terminal([str(ZENTROLINK), "--setup"], english(tmp_path), keys, cwd=work)
    assert "Error: %s/Zentrolink.ini could not be written: Is a directory. The settings are not saved yet." % work in shown, shown
    if retry == "cancel":
        assert code == 1 and "setup cancelled, nothing written" in shown, shown
        return
    assert code == 0, shown
    written = (other if retry == "elsewhere" else work) / "Zentrolink.ini"
    text = written.read_text()
    assert "HTTPPORT=%d\n" % port in text and "USERNAME=alice\n" in text and "KORVANEPATH=%s\n" % korvane in text
    assert "Wrote the settings to %s." % written in shown or "Wrote the settings to %s (" % written in shown, shown
    assert "Next: run '%s' in %s" % (ZENTROLINK, written.parent) in shown
