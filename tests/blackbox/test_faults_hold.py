"""Nothing outside holds the server: a standard output nobody reads, a log
path that names a FIFO, and clients that connect and say nothing while
every slot is taken."""

import os
import socket
import subprocess
import time

from conftest import launcher, posix_only, read_response, request_unread_download, wait_for_port, ZENTROLINK


def start_with_unread_stdout(server):
    """Starts `server` with standard output a pipe that is not read until
    the test says so; returns the pipe's reading end."""
    server.process = subprocess.Popen(
        launcher(ZENTROLINK), cwd=server.workdir, env=server.env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=open(server.stderr_path, "wb"))
    wait_for_port(server.port, server.process)
    return server.process.stdout


def answered(server, target, timeout=5.0):
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as connection:
        connection.settimeout(timeout)
        connection.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head, _ = read_response(connection, timeout)
    return head.split("\r\n", 1)[0]


def test_a_standard_output_nobody_reads_holds_no_request(make_server):
    server = make_server(start=False)
    output = start_with_unread_stdout(server)
    # Far more trace than the pipe and the queue behind it hold: a blocking
    # write stopped every /api/ request after a few dozen.
    long_path = b"/api/" + b"x" * 1500
    for number in range(400):
        assert answered(server, long_path + b"%d" % number).startswith("HTTP/1.1 "), number
    collected = []

    def drain(until, seconds=15.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not until(b"".join(collected)):
            chunk = os.read(output.fileno(), 1 << 20)
            if not chunk:
                break
            collected.append(chunk)
        return b"".join(collected)

    text = drain(lambda text: b"lines dropped" in text)
    assert b"lines dropped" in text, text[-300:]
    # Once drained, lines flow again, in order after the note.
    assert answered(server, b"/api/afterwards").startswith("HTTP/1.1 ")
    text = drain(lambda text: b"[/api/afterwards]" in text)
    assert text.index(b"lines dropped") < text.index(b"[/api/afterwards]")


@posix_only
def test_a_log_path_naming_a_fifo_is_left_alone_and_the_server_serves(make_server, tmp_path):
    fifo = tmp_path / "log.fifo"
    os.mkfifo(fifo)
    server = make_server(start=False)
    with open(server.settings_path, "a") as settings:
        settings.write("LOGPATH=%s\n" % fifo)
    # Before: the start waited for a reader of the FIFO for ever.
    server.start()
    assert answered(server, b"/index.html") == "HTTP/1.1 200 OK"
    assert "not a regular file" in server.stderr_path.read_text()


@posix_only
def test_a_fifo_swapped_in_for_the_log_holds_no_worker(make_server):
    server = make_server()
    assert answered(server, b"/index.html") == "HTTP/1.1 200 OK"
    # The line follows the answer: swapped before it, the log would be made
    # again under the FIFO's name.
    server.log_lines(until=lambda lines: any("/index.html" in line for line in lines))
    log = server.access_log
    log.unlink()
    os.mkfifo(log)
    # The log's name is looked up again within a second; every request after
    # that is answered, and the FIFO is said once.
    time.sleep(1.2)
    for _ in range(3):
        assert answered(server, b"/index.html") == "HTTP/1.1 200 OK"
    deadline = time.monotonic() + 5
    while "not a regular file" not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.stdout().count("not a regular file") == 1


def test_silent_refused_connections_do_not_hold_a_client_that_speaks(make_server):
    server = make_server()
    with open(server.htdocs / "big.bin", "wb") as big:
        big.truncate(48 << 20)
    held = []
    try:
        while len(held) < 20:
            connection = request_unread_download(server)
            if connection.recv(16).startswith(b"HTTP/1.1 200"):
                held.append(connection)
            else:
                connection.close()
                time.sleep(0.01)
        # Each of these once held the acceptor for a second, one after the other.
        silent = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(10)]
        try:
            started = time.monotonic()
            status = answered(server, b"/index.html", timeout=10)
            waited = time.monotonic() - started
        finally:
            for connection in silent:
                connection.close()
        assert status in ("HTTP/1.1 503 Service Unavailable", "HTTP/1.1 200 OK")
        # The held downloads give up after 5 s; before, this client waited
        # for all ten silent ones, longer than that.
        assert waited < 3, waited
    finally:
        for connection in held:
            connection.close()
