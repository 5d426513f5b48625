"""Raw requests that no browser sends: NUL bytes, bare CR or LF, tabs,
lower-case methods, requests of 2047 and 2048 bytes, requests split over
sends, connections that close at once, long header lines and senders that
never finish. Each gets the answer the request reader and the connection
loop give it (or none), is logged once with its line end, and the server
keeps serving everybody else. Without a login, a head that one receive did
not hold whole (or that a NUL byte cuts short) is refused with 403, as a
foreign Host is: what was not read could have been a Host line."""

import socket
import threading
import time

import pytest

from conftest import INDEX_HTML, read_all

# Answers within a deadline: timed, so it runs in the timing group.
pytestmark = pytest.mark.timing

# Between two sends: waits until the server has read and answered the
# first part, and collects that answer before the next send (a send to a
# connection the server has closed could reset it and lose the answer).
PAUSE = object()


def parse_responses(data):
    """The responses in `data`, in order: (status line, head, body)."""
    responses = []
    while data:
        head, separator, rest = data.partition(b"\r\n\r\n")
        assert separator, data[:200]
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        responses.append((lines[0], head.decode("latin-1") + "\r\n\r\n", rest[:length]))
        data = rest[length:]
    return responses


def drain(connection, wait):
    """What has arrived within `wait` seconds of quiet; stops at the close."""
    data = b""
    connection.settimeout(wait)
    while True:
        try:
            chunk = connection.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return data
        if not chunk:
            return data
        data += chunk


def converse(server, steps, timeout=5.0):
    """Sends the byte strings of `steps` on one connection (see PAUSE) and
    reads until the server closes it. No steps: connect and close at once."""
    with server.connect(timeout) as connection:
        if not steps:
            return []
        data = b""
        for step in steps:
            if step is PAUSE:
                data += drain(connection, 0.4)
            else:
                try:
                    connection.sendall(step)
                except OSError:
                    break  # closed after an earlier part: only that part counted
        started = time.monotonic()
        data += read_all(connection, timeout)
        # Every answer ends the connection or leaves it idle, which the server
        # closes after a second: nobody waits for the read time-out.
        assert time.monotonic() - started < timeout - 0.5, steps
    return parse_responses(data)


def exactly(size, keep_alive):
    """A GET for the start page padded with a header to exactly `size` bytes,
    its blank line at the very end."""
    start = b"GET /index.html HTTP/1.1\r\nHost: x\r\n" + (b"Connection: keep-alive\r\n" if keep_alive else b"")
    fixed = len(start) + len(b"X-Pad: ") + len(b"\r\n\r\n")
    request = start + b"X-Pad: " + b"p" * (size - fixed) + b"\r\n\r\n"
    assert len(request) == size
    return request


NEXT = b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"

# (name, steps, status lines of the answers in order, the connection header
# of the first answer or None when there is no answer to check)
CASES = [
    ("NUL ends the request line", [b"GET /index.html\x00 junk HTTP/1.1\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("NUL before the method", [b"\x00GET / HTTP/1.1\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("NUL hides the headers after it",
     [b"GET / HTTP/1.1\r\nHost: x\x00\r\nConnection: keep-alive\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("NUL escaped", [b"GET /index.html%00.txt HTTP/1.1\r\n\r\n"], ["404 Not Found"], "Close"),
    ("bare LF line ends", [b"GET / HTTP/1.1\nHost: x\nConnection: keep-alive\n\n"], ["200 OK"], "Close"),
    ("bare LF after the request line only",
     [b"GET / HTTP/1.1\nHost: x\r\nConnection: keep-alive\r\n\r\n"], ["200 OK"], "Keep-Alive"),
    ("bare CR line ends", [b"GET /index.html HTTP/1.1\rHost: x\r\r"], ["403 Forbidden"], "Close"),
    ("CR LF before the request", [b"\r\nGET / HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("only blank lines", [b"\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("tab after the method", [b"GET\t/ HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("tab in the target", [b"GET /index.html\t HTTP/1.1\r\n\r\n"], ["404 Not Found"], "Close"),
    ("tab before the header value", [b"GET / HTTP/1.1\r\nConnection:\tkeep-alive\r\n\r\n"], ["200 OK"], "Close"),
    ("lower-case get", [b"get / HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("lower-case post", [b"post / HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("mixed-case Get", [b"Get / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("HEAD", [b"HEAD / HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("OPTIONS *", [b"OPTIONS * HTTP/1.1\r\n\r\n"], ["405 Method Not Allowed"], "Close"),
    ("POST with a body", [b"POST /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"], ["200 OK"], "Close"),
    ("no protocol version", [b"GET /\r\n"], ["403 Forbidden"], "Close"),
    ("no line end at all", [b"GET /index.html"], ["403 Forbidden"], "Close"),
    # The target is glued to the root without a separator: a sibling name.
    ("absolute-form target", [b"GET http://127.0.0.1/index.html HTTP/1.1\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("bytes above 0x7F in the path", [b"GET /\xff\xfe\x80 HTTP/1.1\r\n\r\n"], ["404 Not Found"], "Close"),
    ("a header line of 2000 bytes",
     [b"GET /index.html HTTP/1.1\r\nX-Long: " + b"a" * 2000 + b"\r\n\r\n"], ["200 OK"], "Close"),
    ("2047 bytes, then a second request on the kept connection",
     [exactly(2047, True), PAUSE, NEXT], ["200 OK", "200 OK"], "Keep-Alive"),
    # The 2048th byte (the last line feed) stays in the socket: the head was
    # not read whole, and the connection ends with the refusal.
    ("2048 bytes on a kept connection", [exactly(2048, True)], ["403 Forbidden"], "Close"),
    ("2048 bytes without keep-alive", [exactly(2048, False)], ["403 Forbidden"], "Close"),
    ("4000 bytes on a kept connection",
     [b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nX: " + b"x" * 3900 + b"\r\n\r\n"],
     ["403 Forbidden"], "Close"),
    ("split inside the request line", [b"GET /ind", PAUSE, b"ex.html HTTP/1.1\r\n\r\n"], ["403 Forbidden"],
     "Close"),
    ("split before the keep-alive line",
     [b"GET /index.html HTTP/1.1\r\n", PAUSE, b"Connection: keep-alive\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("one byte, then the rest", [b"G", PAUSE, b"ET / HTTP/1.1\r\n\r\n"], ["403 Forbidden"], "Close"),
    ("two requests in one send: the second is dropped",
     [b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"],
     ["200 OK"], "Keep-Alive"),
    ("connect, then close", [], [], None),
]


@pytest.fixture(scope="module")
def shared_server(make_module_server):
    """One server for the whole table: the point is that it survives all of it."""
    return make_module_server()


def log_line_count(server):
    return server.access_log.read_bytes().count(b"\n") if server.access_log.exists() else 0


@pytest.mark.parametrize("name, steps, statuses, connection", CASES, ids=[case[0] for case in CASES])
def test_raw_request(shared_server, name, steps, statuses, connection):
    before = log_line_count(shared_server)
    answers = converse(shared_server, steps)
    assert [line for line, _, _ in answers] == ["HTTP/1.1 " + status for status in statuses], name
    if connection:
        head = answers[0][1]
        assert ("\r\nConnection: %s\r\n" % connection) in head, head
    for line, head, body in answers:
        if line == "HTTP/1.1 200 OK":
            assert body == INDEX_HTML
    # One line per answer, each with its line end (written just after it).
    deadline = time.monotonic() + 15
    while log_line_count(shared_server) < before + len(answers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert log_line_count(shared_server) == before + len(answers)
    assert shared_server.access_log.read_bytes().endswith(b"\n") or not answers
    assert shared_server.process.poll() is None
    assert parse_responses(shared_server.get("/"))[0][0] == "HTTP/1.1 200 OK"


def test_senders_that_never_finish_hold_no_worker(shared_server):
    """Twenty-five clients each send a request line and then trickle header
    bytes for three seconds: each is refused for the head its first receive
    did not hold whole, the server closes on them, and a plain client is
    served meanwhile."""
    answers = {}

    def trickle(index):
        try:
            with shared_server.connect(timeout=8) as connection:
                connection.sendall(b"GET /index.html HTTP/1.1\r\n")
                started = time.monotonic()
                received = b""
                connection.settimeout(0.3)
                while time.monotonic() - started < 3:
                    # Listen first, then send the next byte: a byte that
                    # reaches a closed connection would reset it.
                    try:
                        chunk = connection.recv(65536)
                    except socket.timeout:
                        try:
                            connection.sendall(b"X")
                        except OSError:
                            break
                        continue
                    except OSError:
                        break
                    if not chunk:
                        break
                    received += chunk
                answers[index] = (received, time.monotonic() - started)
        except OSError as error:
            answers[index] = (repr(error).encode(), 0)

    threads = [threading.Thread(target=trickle, args=(i,)) for i in range(25)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    assert parse_responses(shared_server.get("/"))[0][0] in ("HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable")
    for thread in threads:
        thread.join(15)
    for received, elapsed in answers.values():
        # Refused (403 for the cut head, or 503 while all 20 were busy), and
        # the connection ended before the sender gave up.
        assert received.startswith(b"HTTP/1.1 403 Forbidden\r\n") or received.startswith(b"HTTP/1.1 503 "), received
        assert elapsed < 2.9
    assert shared_server.process.poll() is None
    assert parse_responses(shared_server.get("/"))[0][0] == "HTTP/1.1 200 OK"
