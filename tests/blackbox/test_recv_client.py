"""zentrolink-recv as a person uses it: with a user name it receives the
whole stream, --check tells a client that falls behind from one that keeps
up, and a missing password is said before anything connects."""

import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BUILD, REPO, SYSTEM_CODEPAGE, WIN64, free_port, launcher
from korvane_site import Simulator, init_folder

RECV = BUILD / ("zentrolink-recv.exe" if WIN64 else "zentrolink-recv")
VERSION = (REPO / "VERSION").read_text().strip()
PASSWORD = "s3cret pass"
# The simulator's rate in these tests: well within what loopback carries,
# under Wine too.
MBPS = 8


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def summary_of(err):
    for line in err.splitlines():
        if line.startswith("summary "):
            return dict(field.partition("=")[::2] for field in line.split()[1:])
    return {}


@pytest.fixture(scope="module")
def korvane_folder(tmp_path_factory):
    return init_folder(tmp_path_factory.mktemp("recv") / "korvane", events_per_day=2)


@pytest.fixture
def guarded(make_server, korvane_folder):
    """A server asking for alice's password, its simulator writing MBPS."""
    server = make_server(start=False,
                         extra=["USERNAME=alice", "PASSWORD=%s" % PASSWORD, "KORVANEPATH=%s" % korvane_folder])
    # A short runtime folder: a socket path has room for 107 bytes.
    runtime = tempfile.mkdtemp(prefix="zl")
    server.env["XDG_RUNTIME_DIR"] = runtime
    simulator = Simulator(server.env, korvane_folder, ["--bitrate", str(MBPS)])
    server.start()
    password = server.workdir / "password.txt"
    password.write_text(PASSWORD + "\n")
    yield server, password
    simulator.stop()
    server.stop()
    shutil.rmtree(runtime, ignore_errors=True)


def recv_command(server, *args):
    return [*launcher(RECV), "--server", "127.0.0.1:%d" % server.port, *map(str, args)]


def run_recv(server, *args, env=None, timeout=60):
    done = subprocess.run(recv_command(server, *args), env=env or server.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stderr.decode(SYSTEM_CODEPAGE, "replace")


@pytest.mark.timing
@pytest.mark.parametrize("transport", [[], ["--udp"]], ids=["tcp", "udp"])
def test_a_user_name_receives_the_full_rate(guarded, transport):
    server, password = guarded
    port = free_udp_port() if transport else free_port()
    # Signal lines on (no --quiet): the query runs beside the stream.
    started = time.monotonic()
    code, err = run_recv(server, "--user", "alice", "--password-file", password, *transport, "--port", port,
                         "--check", "--rate", MBPS, "--discard", "--duration", 5)
    took = time.monotonic() - started
    summary = summary_of(err)
    assert code == 0, err
    assert float(summary["mbps"]) >= MBPS * 0.9, err
    assert summary["lost"] == "0" and float(summary["behind"]) < 1.0, err
    assert re.search(r"^signal [0-9.]+ ", err, re.M), err
    # The duration runs from the start, opening the relay included (a
    # second or two), and ends the run on time.
    assert float(summary["seconds"]) >= 2.0, err
    assert took < 5 + (15 if WIN64 else 3), err


@pytest.mark.timing
def test_check_fails_when_the_client_falls_behind(guarded):
    server, password = guarded
    # Standard output drained at a fraction of the stream's rate: the
    # client can write no faster, so it falls further behind each second.
    process = subprocess.Popen(
        recv_command(server, "--user", "alice", "--password-file", password, "--port", free_port(),
                     "--check", "--rate", MBPS, "--quiet", "--duration", 3),
        env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    drained = []

    def drain():
        while True:
            chunk = process.stdout.read(16384)
            if not chunk:
                return
            drained.append(len(chunk))
            time.sleep(0.1)  # about 160 kB/s of the stream's 1 MB/s

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    err = process.stderr.read().decode(SYSTEM_CODEPAGE, "replace")
    process.wait(timeout=60)
    reader.join(timeout=10)
    summary = summary_of(err)
    assert process.returncode == 1, err
    assert float(summary["behind"]) > 1.0, err
    assert "behind the rate it is written at" in err


def test_a_user_without_a_password_is_told_before_connecting(make_server):
    # Nothing listens on the server's port: the client must not need it.
    server = make_server(start=False)
    env = dict(server.env)
    env.pop("ZENTROLINK_PASSWORD", None)
    started = time.monotonic()
    code, err = run_recv(server, "--user", "alice", "--port", free_port(), "--discard", env=env)
    assert code == 2, err
    assert "--password-file" in err and "ZENTROLINK_PASSWORD" in err, err
    assert "did not open" not in err
    # What is missing is said; the usage would bury it.
    assert "usage:" not in err, err
    assert time.monotonic() - started < (20 if WIN64 else 2)


@pytest.mark.parametrize("argument, shown", [("--version", "zentrolink-recv " + VERSION), ("--help", "usage: zentrolink-recv")])
def test_version_and_help_answer_on_standard_output_and_end(argument, shown):
    done = subprocess.run([*launcher(RECV), argument], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert shown in done.stdout.decode(SYSTEM_CODEPAGE, "replace")


# ---- what a newcomer gets wrong, and what the client says ----

@pytest.mark.parametrize("args, said", [
    (["--port", "abc"], "bad argument: --port abc (not a port from 1 to 65535)"),
    (["--port", "70000"], "bad argument: --port 70000 (not a port from 1 to 65535)"),
    (["--size", "400"], "bad argument: --size 400 (packets per send, 1 to 348)"),
    (["--duration", "soon"], "bad argument: --duration soon (seconds, more than 0)"),
    (["--space", "9", "--channel", "1"], "bad argument: --space 9 (a tuning space from 0 to 3)"),
    (["--server", "tv.example:80"], "bad argument: --server tv.example:80 (not an IPv4 address[:port])"),
    (["--colour"], "zentrolink-recv: --colour: unknown argument"),
    (["--discard", "--duration"], "zentrolink-recv: --duration: needs a value"),
    (["--space", "1"], "--space and --channel go together"),
])
def test_a_bad_argument_is_named_before_the_usage(args, said):
    done = subprocess.run([*launcher(RECV), *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    err = done.stderr.decode(SYSTEM_CODEPAGE, "replace")
    assert done.returncode == 2, err
    assert said in err and err.index(said) < err.index("usage:"), err


def test_no_server_is_said_in_words(make_server):
    server = make_server(start=False)
    code, err = run_recv(server, "--port", free_port(), "--discard", "--quiet", "--duration", 1)
    assert code == 1, err
    assert "/bdv/connect at 127.0.0.1:%d: no answer: is Zentrolink running at that address and port?" % server.port \
        in err, err


@pytest.mark.parametrize("login, said", [
    ("wrong", "answered 401: the user name or password was refused"),
    (None, "answered 401: Zentrolink asks for a login: give --user NAME"),
])
def test_a_refused_login_is_said_in_words(guarded, login, said):
    server, password = guarded
    args = ["--port", free_port(), "--discard", "--quiet", "--duration", 2]
    if login:
        password.write_text(login + "\n")
        args = ["--user", "alice", "--password-file", password, *args]
    code, err = run_recv(server, *args)
    assert code == 1, err
    assert "/bdv/connect at 127.0.0.1:%d %s" % (server.port, said) in err, err


def test_a_refused_tune_ends_the_run_with_a_failure(guarded):
    server, password = guarded
    code, err = run_recv(server, "--user", "alice", "--password-file", password, "--port", free_port(),
                         "--space", 3, "--channel", 999, "--discard", "--quiet", "--duration", 5)
    assert code == 1, err
    assert "tune 3 999: 0" in err
    assert "zentrolink-recv: Korvane refused space 3 channel 999" in err, err


def test_a_relay_korvane_cannot_open_is_said_in_words(make_server, korvane_folder):
    # Korvane's folder is there, Korvane itself is not running.
    server = make_server(extra=["KORVANEPATH=%s" % korvane_folder])
    code, err = run_recv(server, "--port", free_port(), "--discard", "--quiet", "--duration", 2)
    assert code == 1, err
    assert 'Zentrolink did not open the relay (it answered "0"): Korvane is not' in err, err


def test_nothing_received_within_the_duration_is_a_failure(make_server, korvane_folder):
    server = make_server(start=False, extra=["KORVANEPATH=%s" % korvane_folder])
    runtime = tempfile.mkdtemp(prefix="zl")
    server.env["XDG_RUNTIME_DIR"] = runtime
    simulator = Simulator(server.env, korvane_folder, ["--bitrate", "0"])  # a tuner that writes nothing
    try:
        server.start()
        started = time.monotonic()
        code, err = run_recv(server, "--port", free_port(), "--discard", "--quiet", "--duration", 1)
        took = time.monotonic() - started
    finally:
        simulator.stop()
        server.stop()
        shutil.rmtree(runtime, ignore_errors=True)
    assert code == 1, err
    assert "zentrolink-recv: nothing was received within --duration" in err, err
    assert summary_of(err)["packets"] == "0"
    # The duration counts from the start: a stream that never comes ends it too.
    assert took < (20 if WIN64 else 6), err
