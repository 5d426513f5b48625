"""The HTTP connection loop against the real binary: exact response heads,
the keep-alive budget, refused methods, routing of /api/ and /bdv/ paths,
the access-log line, and malformed requests."""

import re
import socket
import time

import pytest

from conftest import read_all, read_response

DATE = (rb"Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d "
        rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n")


def head_pattern(status, *lines):
    return re.compile(rb"\AHTTP/1\.1 " + status + rb"\r\n" + DATE + rb"Server: Zentrolink\r\n"
                      + b"".join(lines) + rb"\r\n\Z")


def keep_alive(target, extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" + extra + b"\r\n"


def read_head(connection, timeout=5.0):
    head, body = read_response(connection, timeout)
    assert body == b""
    return head.encode("latin-1")


def closed_by_server(connection, timeout=3.0):
    connection.settimeout(timeout)
    try:
        return connection.recv(4096) == b""
    except ConnectionResetError:
        return True


def test_404_with_budget_0_is_exactly_five_lines_and_closes(server):
    answer = server.exchange(b"GET /api/noSuchThing HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head_pattern(rb"404 Not Found", rb"Connection: Close\r\n").match(answer), answer


def test_404_with_budget_7_announces_keep_alive(server):
    with server.connect() as connection:
        for budget in (10, 9, 8):
            connection.sendall(keep_alive(b"/api/noSuchThing"))
            assert b"max=%d\r\n" % budget in read_head(connection)
        connection.sendall(keep_alive(b"/api/noSuchThing"))
        answer = read_head(connection)
        # The empty body is marked, or a client would wait for the close.
        assert head_pattern(rb"404 Not Found", rb"Content-Length: 0\r\n", rb"Keep-Alive: timeout=15, max=7\r\n",
                            rb"Connection: Keep-Alive\r\n").match(answer), answer


def test_eleven_requests_count_down_then_close_and_the_twelfth_is_never_read(server):
    with server.connect() as connection:
        for budget in range(10, 0, -1):
            connection.sendall(keep_alive(b"/"))
            head, body = read_response(connection)
            assert head.startswith("HTTP/1.1 200 OK\r\n")
            assert "Keep-Alive: timeout=15, max=%d\r\nConnection: Keep-Alive\r\n" % budget in head
            assert body.startswith(b"<!DOCTYPE html>")
        connection.sendall(keep_alive(b"/"))
        head, _ = read_response(connection)
        assert "Connection: Close\r\n" in head and "Keep-Alive" not in head
        try:
            connection.sendall(keep_alive(b"/"))
        except OSError:
            pass
        assert closed_by_server(connection)
    assert len(server.log_lines(until=lambda lines: len(lines) >= 11)) == 11


@pytest.mark.timing
def test_a_clients_kept_connections_one_after_another_are_each_answered(server):
    # Each ends with no other connection open, where the thread that served
    # it leaves the next one to a thread waiting aside: four connections at
    # once start four threads, which go aside once they are idle.
    together = [server.connect() for _ in range(4)]
    for connection in together:
        connection.sendall(keep_alive(b"/"))
    for connection in together:
        assert read_response(connection)[0].startswith("HTTP/1.1 200 OK\r\n")
        connection.close()
    time.sleep(1.5)
    for _ in range(25):
        with server.connect() as connection:
            for request in (keep_alive(b"/"), keep_alive(b"/"), b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"):
                connection.sendall(request)
                head, body = read_response(connection)
                assert head.startswith("HTTP/1.1 200 OK\r\n") and body.startswith(b"<!DOCTYPE html>")
            assert closed_by_server(connection)
    assert len(server.log_lines(until=lambda lines: len(lines) >= 79)) == 79


def test_requests_without_a_plain_keep_alive_header_close_the_connection(server):
    for extra in (b"", b"Connection: keep-alive, Upgrade\r\n", b"Connection: KEEP-ALIVE\r\n",
                  b"connection: keep-alive\r\n"):
        with server.connect() as connection:
            connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
            head, _ = read_response(connection)
            assert "Connection: Close\r\n" in head, extra
            assert closed_by_server(connection)


def test_other_methods_get_405_and_the_connection_closes(server):
    for request in (b"PUT / HTTP/1.1\r\n", b"get / HTTP/1.1\r\n", b"DELETE /api/x HTTP/1.1\r\n",
                    b"OPTIONS * HTTP/1.1\r\n"):
        with server.connect() as connection:
            connection.sendall(request + b"Host: x\r\nConnection: keep-alive\r\n\r\n")
            answer = read_all(connection)
            assert head_pattern(rb"405 Method Not Allowed", rb"Connection: Close\r\n").match(answer), answer


def test_routing_of_api_bdv_and_static_paths(server):
    cases = [
        (b"/api/eventLists", b"404 Not Found", True),    # not in the table
        (b"/api/eventlist", b"404 Not Found", True),
        (b"/api/eventList/", b"404 Not Found", True),
        (b"/api", b"404 Not Found", True),               # a static path: no such file
        (b"/bdv/unknown", b"404 Not Found", False),      # always closes
        (b"/bdv/Connect", b"404 Not Found", False),      # compared byte for byte
    ]
    for target, status, stays_open in cases:
        with server.connect() as connection:
            connection.sendall(keep_alive(target))
            answer = read_head(connection)
            assert answer.startswith(b"HTTP/1.1 " + status + b"\r\n"), target
            assert b"Keep-Alive: timeout=15, max=10\r\n" in answer, target
            if stays_open:
                connection.sendall(keep_alive(b"/"))
                assert read_response(connection)[0].startswith("HTTP/1.1 200 OK"), target
            else:
                assert closed_by_server(connection), target
    deadline = time.monotonic() + 2
    while "[/api/eventList/]\n" not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    trace = server.stdout()
    assert "[/api/eventLists]\n" in trace and "[/api/eventlist]\n" in trace
    assert "[/api]" not in trace and "[/bdv/" not in trace


def test_the_query_string_never_reaches_the_static_file_name(server):
    assert server.get("/index.html?x=1").startswith(b"HTTP/1.1 200 OK\r\n")
    assert server.get("/?a=b c").startswith(b"HTTP/1.1 200 OK\r\n")


LOG_LINE = re.compile(
    r'\A127\.0\.0\.1 - - \[\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d\d:\d\d:\d\d\] '
    r'"(?P<request>.*)" (?P<status>\d+) (?P<bytes>\d+) "(?P<referer>.*)" "(?P<agent>.*)"\n\Z')


def test_access_log_lines_in_the_exact_format(server):
    server.exchange(b"GET /api/x?a=1 HTTP/1.1\r\nHost: x\r\nReferer: http://r/\"q\"\r\n"
                    b"User-Agent: agent/1.0 (test)\r\n\r\n")
    server.exchange(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    server.exchange(b"GET /index.html HTTP/1.1\r\nReferer: first-line\r\nHost: x\r\n\r\n")
    server.exchange(b"GET /a HTTP/1.1\r\nHost: x\r\nUser-Agent: evil\nforged line\r\n\r\n")
    lines = server.log_lines(until=lambda lines: len(lines) >= 4)
    assert len(lines) == 4
    matches = [LOG_LINE.match(line) for line in lines]
    assert all(matches), lines
    first, second, third, fourth = (m.groupdict() for m in matches)
    assert first == {"request": "GET /api/x?a=1 HTTP/1.1", "status": "404", "bytes": "0",
                     "referer": 'http://r/"q"', "agent": "agent/1.0 (test)"}
    assert second["status"] == "200" and second["bytes"] == str(len(server.htdocs.joinpath("index.html").read_bytes()))
    assert second["referer"] == "-" and second["agent"] == "-"
    assert third["referer"] == "-"  # a first header line is not found
    assert fourth["agent"] == "evil\\x0Aforged line"


def _wait_for_lines(path, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes().count(b"\n") >= count:
            return path.read_bytes().replace(b"\r\n", b"\n").decode().splitlines()
        time.sleep(0.02)
    return path.read_bytes().decode().splitlines() if path.exists() else []


def test_a_log_moved_or_deleted_meanwhile_is_followed_by_a_new_file(server):
    log = server.access_log
    moved = log.with_name("access.log.1")
    for number, then in ((1, lambda: log.rename(moved)), (2, log.unlink), (3, None)):
        with server.connect() as connection:
            connection.sendall(keep_alive(b"/index.html?n=%d" % number))
            head, _ = read_response(connection)
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        lines = _wait_for_lines(log, 1)
        assert len(lines) == 1 and "GET /index.html?n=%d " % number in lines[0], lines
        if then:
            then()
            # A worker looks the name of the log it keeps open up again once
            # a second.
            time.sleep(1.1)
    assert len(_wait_for_lines(moved, 1)) == 1


def test_an_overlong_request_line_is_logged_shortened_with_its_line_end(server):
    target = b"/" + b"p" * 1500
    server.exchange(b"GET " + target + b" HTTP/1.1\r\n\r\n")
    (line,) = server.log_lines(until=lambda lines: len(lines) >= 1)
    assert len(line.encode()) <= 1023 and line.endswith("\n") and line.count("\n") == 1


@pytest.mark.timing
def test_an_idle_connection_is_closed_after_a_second_without_a_log_line(server):
    with server.connect() as connection:
        started = time.monotonic()
        assert closed_by_server(connection, timeout=5)
        assert 0.8 < time.monotonic() - started < 4
    assert server.log_lines() == []


@pytest.mark.timing
def test_a_first_request_late_in_its_second_is_served_whole_even_when_split(server):
    # A new connection waits for its first bytes before a worker takes it;
    # the request still has its whole second, and is read as it stands then.
    (server.htdocs / "late.txt").write_bytes(b"late")
    with server.connect() as connection:
        time.sleep(0.6)
        connection.sendall(b"GET /late.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = read_response(connection)
    assert head.startswith("HTTP/1.1 200 OK") and body == b"late", head


@pytest.mark.timing
def test_a_request_behind_one_that_fills_a_whole_receive_is_answered_at_once(server):
    # The first request takes all of one receive (2047 bytes); the one sent
    # with it is still in the socket, with nothing more to arrive for it.
    (server.htdocs / "tiny.txt").write_bytes(b"t")
    start = b"GET /tiny.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nX-Pad: "
    first = start + b"p" * (2047 - len(start) - 4) + b"\r\n\r\n"
    assert len(first) == 2047
    with server.connect() as connection:
        connection.sendall(first + keep_alive(b"/tiny.txt"))
        started = time.monotonic()
        connection.settimeout(5)
        data = b""
        while data.count(b"HTTP/1.1 200 OK\r\n") < 2 and time.monotonic() - started < 5:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
        assert data.count(b"HTTP/1.1 200 OK\r\n") == 2, data
        # Not left for the idle check a second later.
        assert time.monotonic() - started < 0.5


MALFORMED = [
    b"\r\n\r\n",
    b"\x00\x01\x02\x03\xff\xfe",
    b"GET",
    b"GET ",
    b"GET  HTTP/1.1\r\n\r\n",
    b"POST",
    b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n",
    b"GET /?" + b"&" * 3000 + b"\r\n\r\n",
    b"GET /\x00/../../etc/passwd HTTP/1.1\r\n\r\n",
    b"GET /%00%ff%2e%2e/ HTTP/1.1\r\n\r\n",
    b"GET /api/\xff\xfe HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nReferer: no carriage return\nUser-Agent:",
    b"GET / HTTP/1.1\r\nAuthorization: Digest uri=\"\r\n\r\n",
    b"\n\n\n\n",
    b" " * 2047,
    b"GET /../../../../../../../../etc/passwd HTTP/1.1\r\n\r\n",
]


@pytest.mark.timing
def test_malformed_requests_never_crash_or_hang_the_server(server):
    for payload in MALFORMED:
        with server.connect() as connection:
            connection.sendall(payload)
            connection.settimeout(5)
            started = time.monotonic()
            answer = read_all(connection, timeout=5)
            assert time.monotonic() - started < 4, payload
            assert answer == b"" or answer.startswith(b"HTTP/1.1 "), payload
            assert b"root:" not in answer
    assert server.process.poll() is None
    assert server.get("/").startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.timing
def test_a_request_split_over_two_sends_is_judged_on_its_first_part(server):
    with server.connect() as connection:
        connection.sendall(b"GET /index.html HTTP/1.1\r\n")
        time.sleep(0.3)
        connection.sendall(b"Connection: keep-alive\r\n\r\n")
        head, _ = read_response(connection)
        # Only the first receive counts: the rest of the head came too late,
        # and without a login a head not read whole is refused.
        assert head.startswith("HTTP/1.1 403 Forbidden\r\n") and "Connection: Close\r\n" in head
