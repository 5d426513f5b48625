"""The shell: acceptance with 20 worker slots, refusal with 503, signals,
instance index and start-up without a settings file."""

import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import ZENTROLINK, hold_busy_worker, launcher, posix_only, read_response, write_settings

HEAD_503 = re.compile(
    rb"\AHTTP/1\.1 503 Service Unavailable\r\n"
    rb"Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n"
    rb"Server: Zentrolink\r\n"
    rb"Connection: Close\r\n\r\n\Z")

KEEP_ALIVE_GET = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"


@pytest.mark.timing
def test_twenty_busy_workers_then_503_then_a_freed_slot_serves(server):
    (server.htdocs / "big.bin").write_bytes(b"z" * (48 << 20))
    busy = []
    try:
        for _ in range(20):
            busy.append(hold_busy_worker(server))
        with server.connect() as refused:
            refused.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = refused.recv(4096)
            assert HEAD_503.match(answer), answer
            assert refused.recv(4096) == b""  # closed after the answer
        busy.pop().close()  # one worker ends when its client goes
        time.sleep(0.3)
        head, body = read_response(_send(server, KEEP_ALIVE_GET))
        assert head.startswith("HTTP/1.1 200 OK")
    finally:
        for connection in busy:
            connection.close()
    assert "503\n" in server.stdout()
    refusal = [line for line in server.log_lines(until=lambda lines: any('" 503 0 ' in line for line in lines))
               if '" 503 0 ' in line]
    assert len(refusal) == 1 and refusal[0].endswith("\n")


@pytest.mark.timing
def test_twenty_silent_connections_hold_every_slot_until_their_second_is_over(server):
    # A connection that has not sent its request yet still holds its slot:
    # the twenty-first is refused, and the slots come back once the silent
    # ones have been closed unanswered.
    silent = open_silent_connections(server, 20)
    try:
        with server.connect() as refused:
            refused.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert HEAD_503.match(refused.recv(4096))
        for connection in silent:
            connection.settimeout(5)
            assert connection.recv(16) == b""
    finally:
        for connection in silent:
            connection.close()
    head, _ = read_response(_send(server, KEEP_ALIVE_GET))
    assert head.startswith("HTTP/1.1 200 OK")


def open_silent_connections(server, count, attempts=5):
    """`count` connections that send nothing, each holding a slot. A slot
    still ending (the start-up probe's, say) can get one of them refused,
    which the server's trace shows; then all go and the attempt is made
    again once their second is over."""
    for _ in range(attempts):
        refusals = server.stdout().count("503\n")
        connections = [server.connect() for _ in range(count)]
        time.sleep(0.3)
        if server.stdout().count("503\n") == refusals:
            return connections
        for connection in connections:
            connection.close()
        time.sleep(1.5)
    raise AssertionError("the silent connections never held every slot")


def _send(server, request):
    connection = server.connect()
    connection.sendall(request)
    return connection


@pytest.mark.timing
@posix_only
def test_sigterm_ends_in_order_with_exit_code_0(server):
    idle = server.connect()  # a worker waiting for its request
    try:
        started = time.monotonic()
        assert server.stop() == 0
        assert time.monotonic() - started < 5
    finally:
        idle.close()
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", server.port)) != 0


@posix_only
def test_sighup_rereads_settings_and_says_a_new_port_needs_a_restart(make_server):
    server = make_server(extra=["SERVERNAME=before"])
    assert "Server: before\r\n" in server.get("/").decode()
    text = server.settings_path.read_text().replace("SERVERNAME=before", "SERVERNAME=after")
    text = text.replace("HTTPPORT=%d" % server.port, "HTTPPORT=%d" % (server.port + 1))
    server.settings_path.write_text(text)
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while "restart" not in server.stderr_path.read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "restart" in server.stderr_path.read_text()
    # The port stays until a restart; the other values apply at once.
    assert "Server: after\r\n" in server.get("/").decode()


@posix_only
def test_sighup_without_a_readable_settings_file_keeps_authentication_on(make_server):
    # A reload that cannot read the file must keep the running settings: the
    # defaults have no user name, which would serve everything unchecked.
    server = make_server(extra=["USERNAME=alice", "PASSWORD=secret", "SERVERNAME=kept"])
    assert server.get("/").startswith(b"HTTP/1.1 401 Unauthorized\r\n")
    server.settings_path.unlink()
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while "could not be read" not in server.stderr_path.read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "could not be read" in server.stderr_path.read_text()
    answer = server.get("/")
    assert answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer
    assert b"\r\nServer: kept\r\n" in answer


def test_instance_index_picks_its_own_settings_file(make_server, tmp_path):
    server = make_server(instance=2)
    assert server.settings_path.name == "Zentrolink-3.ini"
    assert "Server: Zentrolink(3)\r\n" in server.get("/").decode()


@posix_only
def test_without_settings_file_and_terminal_it_explains_and_exits_2(make_server):
    server = make_server(settings=False, start=False)
    result = subprocess.run(launcher(ZENTROLINK), cwd=server.workdir, env=server.env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert result.returncode == 2
    message = result.stderr.decode()
    assert str(server.workdir / "Zentrolink.ini") in message
    assert "--setup" in message


@posix_only
@pytest.mark.parametrize("language, message", [("ja_JP.UTF-8", "待ち受けポートが準備できませんでした"),
                                               ("C.UTF-8", "The port could not be opened for listening")])
def test_a_taken_port_is_reported_in_the_users_language(make_server, language, message):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    try:
        server = make_server(start=False)
        write_settings(server.settings_path, ["HTTPPORT=%d" % blocker.getsockname()[1]])
        env = dict(server.env, LC_ALL=language)
        result = subprocess.run(launcher(ZENTROLINK), cwd=server.workdir, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        assert result.returncode != 0
        assert message in result.stderr.decode()
    finally:
        blocker.close()


def _wait_for(server, text, timeout=5.0):
    deadline = time.monotonic() + timeout
    while text not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert text in server.stdout()


@posix_only
def test_sighup_starts_from_the_defaults_so_a_removed_entry_goes_back_to_its_default(make_server):
    server = make_server(extra=["LOGPATH=logs", "SERVERNAME=before"])
    assert server.get("/").startswith(b"HTTP/1.1 200 OK\r\n")
    assert (server.workdir / "logs" / "access.log").exists() and not server.access_log.exists()
    lines = [line for line in server.settings_path.read_text().splitlines()
             if not line.startswith(("LOGPATH=", "SERVERNAME="))]
    write_settings(server.settings_path, lines)
    server.process.send_signal(signal.SIGHUP)
    _wait_for(server, "settings reloaded")
    answer = server.get("/")
    assert b"\r\nServer: Zentrolink\r\n" in answer
    # The log goes back to access.log in the working directory.
    assert len(server.log_lines(until=lambda lines: len(lines) >= 1)) == 1


@posix_only
def test_without_random_bytes_it_does_not_start(make_server, tmp_path):
    # getrandom failing for the whole process, as on a system without a
    # random source: serving with a fixed nonce is no option.
    source = tmp_path / "norandom.c"
    source.write_text(
        "#include <errno.h>\n#include <stddef.h>\n#include <sys/types.h>\n"
        "ssize_t getrandom(void *buffer, size_t length, unsigned int flags)\n"
        "{ (void)buffer; (void)length; (void)flags; errno = ENOSYS; return -1; }\n")
    library = tmp_path / "norandom.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    server = make_server(start=False)
    env = dict(server.env, LD_PRELOAD=str(library), LC_ALL="ja_JP.UTF-8")
    try:
        result = subprocess.run(launcher(ZENTROLINK), cwd=server.workdir, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        raise AssertionError("it started serving without random bytes")
    assert result.returncode != 0
    assert "暗号化ライブラリを初期化できません" in result.stderr.decode()
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", server.port)) != 0
