"""What a person meets first on Linux: the command line, the checks of the
settings at start-up and after a reload, where the messages go, the console
setup without a terminal or when cancelled, and the simulator's own
command line."""

import os
import pty
import select
import signal
import socket
import subprocess
import time

import pytest

from conftest import (KORVANE_SIM, REPO, ZENTROLINK, free_port, launcher, posix_only, stderr_of, wait_for_text,
                      write_settings)
from korvane_site import site  # noqa: F401 (fixture)

VERSION = (REPO / "VERSION").read_text().strip()


def run(args, cwd, env=None, timeout=10):
    """Runs zentrolink to its end; (exit code, stdout, stderr). A program
    that starts serving instead of ending fails the test by its timeout."""
    done = subprocess.run([str(ZENTROLINK), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def port_is_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def in_language(language):
    """The environment of a user whose locale is `language` (LANG alone)."""
    env = {name: value for name, value in os.environ.items() if name not in ("LC_ALL", "LC_MESSAGES", "LANG")}
    env["LANG"] = language
    return env


def on_terminal(args, cwd, keys, timeout=10.0, env=None):
    """Runs zentrolink on a pseudo-terminal, sending each (prompt, bytes)
    once the prompt shows; (exit code, everything shown)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execve(str(ZENTROLINK), [str(ZENTROLINK), *args], env if env is not None else os.environ)
        finally:
            os._exit(127)
    seen = b""
    deadline = time.monotonic() + timeout
    pending = list(keys)
    while time.monotonic() < deadline:
        if pending and pending[0][0] in seen:
            os.write(fd, pending.pop(0)[1])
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
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen.decode(errors="replace")


# ---- the command line ----

@posix_only
@pytest.mark.parametrize("args", [["--bogus"], ["-9"], ["-12"], ["-0"], ["-2x"], ["-2", "-3"], ["-1", "-1"],
                                  ["serve"], ["--setup", "--setup"]])
def test_anything_but_the_known_forms_is_refused_with_the_usage(make_server, args):
    # A valid settings file: the program would serve if it took the argument.
    server = make_server(start=False)
    code, out, err = run(args, server.workdir)
    assert code == 2, (args, out, err)
    assert "unknown argument: %s" % args[-1] in err and "Usage: zentrolink" in err, err
    assert not port_is_open(server.port)


@posix_only
@pytest.mark.parametrize("args, shown", [(["--help"], "Usage: zentrolink"), (["--version"], "zentrolink " + VERSION),
                                         (["-3", "--version"], "zentrolink " + VERSION)])
def test_help_and_version_answer_and_end(make_server, args, shown):
    server = make_server(start=False)
    code, out, _ = run(args, server.workdir)
    assert code == 0 and shown in out
    assert not port_is_open(server.port)


# ---- the port ----

@posix_only
@pytest.mark.parametrize("value", ["abc", "0", "99999", "65536", "4294967297"])
def test_a_port_that_is_none_stops_the_start(make_server, value):
    server = make_server(settings=["HTTPPORT=%s" % value], start=False)
    code, out, err = run([], server.workdir)
    assert code == 2, (value, out, err)
    assert "HTTPPORT" in err and "1 to 65535" in err, err
    assert "listening" not in out


@posix_only
def test_start_line_names_the_version_and_the_port_bound(make_server):
    server = make_server()
    out = wait_for_text(server.stdout, "listening")
    assert "Zentrolink %s listening on port %d, login OFF" % (VERSION, server.port) in out, out


@posix_only
def test_port_changed_compares_with_the_port_in_use(make_server):
    server = make_server()
    root = "DOCUMENTROOT=%s" % server.htdocs
    first, second = free_port(), free_port()
    for new_port, said in [(first, "port changed from %d to %d" % (server.port, first)),
                           (second, "port changed from %d to %d" % (server.port, second))]:
        write_settings(server.settings_path, ["HTTPPORT=%d" % new_port, root])
        server.process.send_signal(signal.SIGHUP)
        err = wait_for_text(lambda: stderr_of(server), said)
        assert said in err, err
    # Back to the port in use: nothing to restart for.
    write_settings(server.settings_path, ["HTTPPORT=%d" % server.port, root, "SERVERNAME=back"])
    server.process.send_signal(signal.SIGHUP)
    assert wait_for_text(lambda: server.get("/").decode(), "Server: back")
    assert stderr_of(server).count("port changed") == 2
    assert "port changed" not in server.stdout()


@posix_only
@pytest.mark.parametrize("language, typed, prompt, error", [
    ("ja_JP.UTF-8", "99999", "待受けポート番号", "エラー: 65535 以下の数値を入力して下さい"),
    ("ja_JP.UTF-8", "0", "待受けポート番号", "エラー: 1 以上の数値を入力して下さい"),
    ("C.UTF-8", "99999", "Port to listen on", "Error: Enter a number of 65535 or less"),
    ("en_GB.UTF-8", "0", "Port to listen on", "Error: Enter a number of 1 or more"),
])
def test_setup_takes_only_ports_there_are_in_the_users_language(tmp_path, language, typed, prompt, error):
    code, shown = on_terminal(["--setup"], tmp_path,
                              [(prompt.encode(), typed.encode() + b"\n"), (error.encode(), b"\x03")],
                              env=in_language(language))
    assert error in shown, shown
    assert code != 0 and not (tmp_path / "Zentrolink.ini").exists()


# ---- paths that cannot serve ----

@posix_only
def test_missing_document_root_is_said_at_start_and_after_a_reload(make_server, tmp_path):
    missing = tmp_path / "no-such-htdocs"
    server = make_server(settings=None, extra=["DOCUMENTROOT=%s" % missing])
    err = wait_for_text(lambda: stderr_of(server), "DOCUMENTROOT")
    assert err.count("DOCUMENTROOT %s" % missing) == 1, err
    server.process.send_signal(signal.SIGHUP)
    err = wait_for_text(lambda: stderr_of(server), "DOCUMENTROOT %s" % missing, timeout=0)
    deadline = time.monotonic() + 5
    while stderr_of(server).count("DOCUMENTROOT %s" % missing) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stderr_of(server).count("DOCUMENTROOT %s" % missing) == 2
    assert "DOCUMENTROOT" not in server.stdout()


@posix_only
@pytest.mark.parametrize("log_path", ["missing/levels", "/proc/zentrolink-nowhere"])
def test_an_access_log_that_cannot_open_is_said_once(make_server, log_path):
    server = make_server(extra=["LOGPATH=%s" % log_path])
    err = wait_for_text(lambda: stderr_of(server), "cannot be opened")
    assert err.count("access log") == 1 and "nothing will be logged" in err, err
    server.get("/")
    server.get("/")
    time.sleep(0.2)
    assert stderr_of(server).count("access log") == 1


@posix_only
def test_a_usable_setup_says_nothing_on_standard_error(site):
    server, _, _ = site(start_sim=False)
    server.get("/")
    wait_for_text(server.stdout, "listening")
    assert stderr_of(server) == ""


# ---- the console setup ----

@posix_only
def test_setup_without_a_terminal_says_so(tmp_path):
    code, out, err = run(["--setup"], tmp_path)
    assert code != 0
    assert "setup needs a terminal" in err, (out, err)
    assert not (tmp_path / "Zentrolink.ini").exists()


@posix_only
@pytest.mark.parametrize("args", [[], ["--setup"]])
def test_end_of_input_at_the_first_prompt_cancels_and_says_so(tmp_path, args):
    code, shown = on_terminal(args, tmp_path, [(": ".encode(), b"\x04")])
    assert code == 1, shown
    assert "setup cancelled, nothing written" in shown
    assert not (tmp_path / "Zentrolink.ini").exists()


# ---- messages: warnings on standard error ----

@posix_only
def test_an_unreadable_settings_file_on_reload_is_a_warning_on_standard_error(make_server):
    server = make_server()
    server.settings_path.unlink()
    server.process.send_signal(signal.SIGHUP)
    err = wait_for_text(lambda: stderr_of(server), "could not be read")
    assert "settings file Zentrolink.ini could not be read" in err
    assert "could not be read" not in server.stdout()


# ---- the simulator's command line ----

@pytest.mark.parametrize("args, said", [
    (["run", "{missing}"], "no such folder"),
    (["run", "{folder}", "--bitrate", "100001"], "bad argument: --bitrate 100001"),
    (["run", "{folder}", "--bitrate", "fast"], "bad argument: --bitrate fast"),
])
def test_simulator_refuses_what_it_cannot_run(tmp_path, args, said):
    args = [a.format(missing=tmp_path / "nowhere", folder=tmp_path) for a in args]
    done = subprocess.run([*launcher(KORVANE_SIM), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert done.returncode != 0
    assert b"ready" not in done.stdout
    assert said in done.stderr.decode(errors="replace")


# ---- the key file's one real cause ----

SEALED_ELSEWHERE = "aesgcm:" + "00112233445566778899aabbccddeeff" * 2


@posix_only
@pytest.mark.parametrize("key_mode, cause", [(None, "is missing"),
                                             (0o644, "is not a 32-byte file of this user with mode 0600"),
                                             (0o600, "holds another key than the one the password was stored with")])
def test_an_unusable_password_names_the_key_files_real_cause(make_server, key_mode, cause):
    server = make_server(start=False, extra=["USERNAME=alice", "PASSWORD=" + SEALED_ELSEWHERE])
    key = server.workdir / "Zentrolink.ini.key"
    if key_mode is not None:
        key.write_bytes(os.urandom(32))
        key.chmod(key_mode)
    server.start()
    err = wait_for_text(lambda: stderr_of(server), "cannot be opened")
    assert "its key file Zentrolink.ini.key %s." % cause in err, err
    assert "belongs to another user or is readable by others" not in err
