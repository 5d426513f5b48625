"""Faults of the server's own machinery, each shown by a hostile or unlucky
client: a kept connection whose request arrives while the server quits,
a link under the document root that leads out of it, and a client that
stops reading a large file."""

import os
import signal
import socket
import shutil
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import INDEX_HTML, posix_only, read_response

STATIC_SEND_LIMIT = 5.0  # a send waits at most this long for room


class SilentKorvane:
    """Korvane's window on the Linux host link that takes every message and
    never answers it: each /api/ request that asks something waits out its
    bounded wait (2 s a message)."""

    def __init__(self, runtime):
        folder = Path(runtime) / "korvane"
        folder.mkdir(mode=0o700)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(folder / "Korvane.window"))
        self.listener.listen(32)
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.settimeout(3)
            try:
                message = connection.recv(12)
            except OSError:
                message = b""
            if len(message) < 12:
                connection.close()  # the probe that finds the window
                continue
            with self.lock:
                self.held.append((time.monotonic(), connection))

    def held_since(self, count, timeout=10.0):
        """When the last of the first `count` messages came in."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.held) >= count:
                    return self.held[count - 1][0]
            time.sleep(0.01)
        pytest.fail("only %d messages reached the silent Korvane" % len(self.held))

    def close(self):
        self.listener.close()
        with self.lock:
            for _, connection in self.held:
                connection.close()


@pytest.fixture
def silent_server(make_server):
    runtimes, hosts = [], []

    def make():
        server = make_server(start=False)
        (server.htdocs / "small.txt").write_bytes(b"ok")
        # A short runtime folder: a socket path has room for 107 bytes.
        runtime = tempfile.mkdtemp(prefix="zl")
        runtimes.append(runtime)
        server.env["XDG_RUNTIME_DIR"] = runtime
        hosts.append(SilentKorvane(runtime))
        server.start()
        return server, hosts[-1]

    yield make
    for host in hosts:
        host.close()
    for runtime in runtimes:
        shutil.rmtree(runtime, ignore_errors=True)


def sleep_until(moment):
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


@pytest.mark.timing
@posix_only
def test_a_request_that_arrives_while_the_server_quits_is_not_served(silent_server):
    """Workers held by Korvane keep the shutdown waiting for them; one that
    comes back must end the kept connection whose next request arrived
    meanwhile, not serve it: a moment later the settings it would be served
    with are gone, and the process ends while it reads them."""
    server, korvane = silent_server()
    slow = []
    try:
        for _ in range(4):
            connection = server.connect(timeout=15.0)
            connection.sendall(b"GET /api/liveCheck HTTP/1.1\r\nHost: x\r\n\r\n")
            slow.append(connection)
        # The slow requests come back about 2 s after this.
        held = korvane.held_since(4)
        kept = server.connect(timeout=15.0)
        sleep_until(held + 0.5)
        kept.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        head, body = read_response(kept)
        assert head.startswith("HTTP/1.1 200 OK") and body == b"ok", head
        # Its idle second ends about 1.5 s after `held`: after the quit
        # began, before the slow requests come back, so it is still waiting
        # with its next request when they do.
        sleep_until(held + 1.0)
        server.process.send_signal(signal.SIGTERM)
        sleep_until(held + 1.2)
        kept.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        answer = b""
        kept.settimeout(15.0)
        try:
            while True:
                chunk = kept.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        assert answer == b""
        assert server.process.wait(timeout=15) == 0
    finally:
        for connection in slow:
            connection.close()


MARKER = b"ZL-MARKER-5d1e-beyond-a-link"

# (request, what a link inside the root makes of it). Under Wine the Linux
# links of drive Z: are links to Windows as well: a program opens through
# them and the handle's final path names their target.
LINKS = [
    ("/marker-link.txt", "403 Forbidden"),          # a link to a file outside
    ("/escape/marker.txt", "403 Forbidden"),        # through a link to a folder outside
    ("/escape/htdocs2/marker.txt", "403 Forbidden"),  # and on into the root's sibling
    ("/sub/relative-link.txt", "403 Forbidden"),    # a relative link that climbs out
    ("/inside-link.html", "200 OK"),                # a link that stays inside
    ("/inside-folder/index.html", "200 OK"),        # a folder link that stays inside
]


@pytest.mark.parametrize("target,status", LINKS)
def test_a_link_under_the_root_does_not_lead_out_of_it(make_server, target, status):
    server = make_server()
    root = server.htdocs
    (root / "sub").mkdir()
    (server.workdir / "marker.txt").write_bytes(MARKER)
    (server.workdir / "htdocs2").mkdir()
    (server.workdir / "htdocs2" / "marker.txt").write_bytes(MARKER)
    os.symlink(server.workdir / "marker.txt", root / "marker-link.txt")
    os.symlink(server.workdir, root / "escape")
    os.symlink("../../marker.txt", root / "sub" / "relative-link.txt")
    os.symlink(root / "index.html", root / "inside-link.html")
    os.symlink(root, root / "inside-folder")
    answer = server.get(target)
    assert answer.startswith(("HTTP/1.1 " + status).encode()), answer[:60]
    assert MARKER not in answer
    if status == "200 OK":
        assert answer.endswith(b"\r\n\r\n" + INDEX_HTML)


def logged_download(server, timeout):
    """The access-log line of the /big.bin answer, once it is written (the
    worker writes it when the send has ended), or None."""
    lines = server.log_lines(until=lambda lines: any("/big.bin" in line for line in lines), timeout=timeout)
    found = [line for line in lines if "/big.bin" in line]
    return found[0] if found else None


@pytest.mark.timing
def test_a_client_that_stops_reading_a_large_file_is_given_up_within_the_send_limit(make_server):
    """A client that takes the head of a large file and then reads nothing
    more: once the socket has had no room for the send limit, the worker
    gives the answer up (its log line is written with fewer bytes than the
    file holds) and the connection ends, while the client still reads
    nothing; other clients are served meanwhile and after."""
    server = make_server()
    size = 32 << 20
    (server.htdocs / "big.bin").write_bytes(b"z" * size)
    (server.htdocs / "small.txt").write_bytes(b"ok")
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(10.0)
        stalled.connect(("127.0.0.1", server.port))
        stalled.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        assert stalled.recv(16).startswith(b"HTTP/1.1 200")
        began = time.monotonic()
        with server.connect(timeout=10.0) as other:
            other.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            head, body = read_response(other, timeout=10.0)
            assert head.startswith("HTTP/1.1 200 OK") and body == b"ok", head
        # The limit runs from the last send that found room; a loaded
        # machine (or Wine) adds some seconds, a send that blocks adds
        # until the client closes.
        line = logged_download(server, timeout=STATIC_SEND_LIMIT + 15.0)
        assert line is not None, "the worker still waits to send %.1f s on" % (time.monotonic() - began)
        logged_bytes = int(line.split('" ')[1].split()[1])
        assert logged_bytes < size
        # The server has ended the connection: what is on its way arrives,
        # then the end.
        received = 0
        stalled.settimeout(10.0)
        try:
            while True:
                chunk = stalled.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        except ConnectionResetError:
            pass
        assert received < size
        assert server.get("/small.txt").endswith(b"\r\n\r\nok")
    finally:
        stalled.close()
