"""Static files of the document root against the real binary: start pages,
containment, content types, 304 answers and simultaneous readers."""

import os
import re
import socket
import threading

import pytest

from conftest import INDEX_HTML, WIN64, read_all, read_response


def lay_out(server):
    root = server.htdocs
    (root / "sub").mkdir()
    (root / "sub" / "index.html").write_bytes(b"<p>sub</p>")
    (root / "dot.folder").mkdir()
    (root / "dot.folder" / "plain").write_bytes(b"plain")
    (root / "a%20b.txt").write_bytes(b"percent")
    (root / "space name.txt").write_bytes(b"space")
    (root / "empty.txt").write_bytes(b"")
    for name in ("s.CSS", "s.css", "a.js", "a.txt", "p.png", "p.gif", "p.jpg", "p.jpeg", "d.json", "f.ico",
                 "l.m3u8", "m.mp3"):
        (root / name).write_bytes(b"x" * 10)
    sibling = server.workdir / "htdocs2"
    sibling.mkdir()
    (sibling / "secret.txt").write_bytes(b"secret")
    (server.workdir / "outside.txt").write_bytes(b"outside")
    return server


@pytest.fixture
def site(server):
    return lay_out(server)


@pytest.fixture(scope="module")
def shared_site(make_module_server):
    """One laid-out server for the tables that only read and look at no log."""
    return lay_out(make_module_server())


def get(server, target, headers=b"", keep=False):
    """One raw GET; returns (status line, head text, body)."""
    with server.connect() as connection:
        connection.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n"
                           + (b"Connection: keep-alive\r\n" if keep else b"") + headers + b"\r\n")
        head, body = read_response(connection)
    return head.split("\r\n", 1)[0], head, body


@pytest.mark.parametrize("target, status, body", [
    (b"/", "200 OK", INDEX_HTML),
    (b"/sub/", "200 OK", b"<p>sub</p>"),
    (b"/sub/../index.html", "200 OK", INDEX_HTML),
    (b"/./sub/./index.html", "200 OK", b"<p>sub</p>"),
    (b"/sub", "404 Not Found", b""),                  # no redirect for a folder
    (b"/missing.html", "404 Not Found", b""),
    (b"/a%20b.txt", "200 OK", b"percent"),           # taken literally
    (b"/space%20name.txt", "404 Not Found", b""),
    (b"/../outside.txt", "403 Forbidden", b""),
    (b"/sub/../../outside.txt", "403 Forbidden", b""),
    (b"/../htdocs2/secret.txt", "403 Forbidden", b""),  # a sibling that begins with the root's name
    (b"/../../../../../../../../etc/passwd", "403 Forbidden", b""),
    (b"/" + b"d/" * 200 + b"x", "500 Internal Server Error", b""),  # full path too long
])
def test_paths(shared_site, target, status, body):
    line, head, got = get(shared_site, target)
    assert line == "HTTP/1.1 " + status, target
    assert got == body


@pytest.mark.parametrize("name, content_type", [
    ("s.CSS", "text/css"), ("s.css", "text/css"), ("a.js", "text/javascript"), ("a.txt", "text/plain"),
    ("p.png", "image/png"), ("p.gif", "image/gif"), ("p.jpg", "image/jpeg"),
    ("l.m3u8", "application/vnd.apple.mpegurl"), ("m.mp3", "audio/mp3"),
    ("p.jpeg", "text/html; charset=utf-8"), ("d.json", "text/html; charset=utf-8"),
    ("f.ico", "text/html; charset=utf-8"), ("dot.folder/plain", "text/html; charset=utf-8"),
    ("index.html", "text/html; charset=utf-8"),
])
def test_content_types(shared_site, name, content_type):
    line, head, _ = get(shared_site, b"/" + name.encode())
    assert line == "HTTP/1.1 200 OK"
    assert "\r\nContent-Type: %s\r\n" % content_type in head


def test_file_head_in_order_and_an_empty_file(site):
    _, head, body = get(site, b"/a.txt", keep=True)
    assert re.match(
        r"\AHTTP/1\.1 200 OK\r\nDate: [^\r]+ GMT\r\nServer: Zentrolink\r\nLast-Modified: [^\r]+ GMT\r\n"
        r"Content-Length: 10\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=15, max=10\r\n"
        r"Connection: Keep-Alive\r\n\r\n\Z", head), head
    assert "Cache-Control" not in head and body == b"x" * 10
    line, head, body = get(site, b"/empty.txt")
    assert line == "HTTP/1.1 200 OK" and "Content-Length: 0\r\n" in head and body == b""
    # The kept connection's worker logs /a.txt after its answer has gone out, so
    # on a busy machine that line may land after the one for /empty.txt.
    (logged,) = [line for line in site.log_lines(until=lambda lines: any("GET /empty.txt " in line for line in lines))
                 if "GET /empty.txt " in line]
    assert logged.endswith('" 200 0 "-" "-"\n')


def test_304_with_and_without_length_on_a_kept_connection(site):
    _, head, _ = get(site, b"/index.html")
    date = re.search(r"\r\nLast-Modified: ([^\r]+)\r\n", head).group(1)
    size = len(INDEX_HTML)
    with site.connect() as connection:
        for probe, status in ((date, "304 Not Modified"), ("%s; length=%d" % (date, size), "304 Not Modified"),
                              ("%s; length=%d" % (date, size + 1), "200 OK")):
            connection.sendall(("GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
                                "If-Modified-Since: %s\r\n\r\n" % probe).encode())
            answer, body = read_response(connection)
            assert answer.startswith("HTTP/1.1 " + status + "\r\n"), probe
            assert "Connection: Keep-Alive\r\n" in answer  # the connection stays open after a 304
            assert "Content-Length: 0" not in answer or status == "200 OK"
    # A probe on the first header line is not found, and the file is sent.
    with site.connect() as connection:
        connection.sendall(("GET /index.html HTTP/1.1\r\nIf-Modified-Since: %s\r\nHost: x\r\n\r\n" % date).encode())
        assert read_all(connection).startswith(b"HTTP/1.1 200 OK\r\n")
    assert any('" 304 0 ' in line for line in site.log_lines(until=lambda lines: any('" 304 0 ' in line for line in lines)))


@pytest.mark.timing
def test_two_simultaneous_requests_for_the_same_file_are_both_served(site):
    big = os.urandom(1 << 20) * 24  # more than loopback buffers hold, so the first send blocks
    (site.htdocs / "big.txt").write_bytes(big)
    request = b"GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    with site.connect(timeout=20) as slow, site.connect(timeout=20) as second:
        slow.sendall(request)
        first = slow.recv(64)  # the first worker now holds the file open, blocked in its send
        assert first.startswith(b"HTTP/1.1 200 OK\r\n")
        second.sendall(request)
        # Read quickly: the first worker gives up a send that waits 5 seconds.
        answer = bytearray()
        while True:
            chunk = second.recv(1 << 20)
            if not chunk:
                break
            answer += chunk
        head, _, body = bytes(answer).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body == big
        rest = first + read_all(slow, timeout=20)  # what the first worker had left to send
        assert rest.partition(b"\r\n\r\n")[2] == big
    logged = [re.search(r'" (\d+ \d+) "', line).group(1) for line in site.log_lines(
        until=lambda lines: sum("GET /big.txt " in line for line in lines) >= 2)[-2:]]
    assert logged == ["200 %d" % len(big)] * 2


# Other spellings of a.txt: on Windows the system folds a trailing dot or
# space, a ":" stream and "\." into the file's own name; on Linux they are
# names of their own, or ("/." at the end) fold the same way. None of them
# may send the text file as a page of this site.
@pytest.mark.parametrize("target, posix, win64", [
    (b"/a.txt/.", "200 OK", "200 OK"),
    (b"/a.txt.", "404 Not Found", "404 Not Found"),
    (b"/a.txt::$DATA", "404 Not Found", "404 Not Found"),
    (b"/a.js::$DATA", "404 Not Found", "404 Not Found"),
    (b"/a.txt\\.", "404 Not Found", "200 OK"),
    (b"/A.TXT", "404 Not Found", "200 OK"),
    (b"/..\\outside.txt", "404 Not Found", "403 Forbidden"),
    (b"/CON", "404 Not Found", "403 Forbidden"),
])
def test_other_spellings_of_a_file_are_refused_or_keep_its_type(shared_site, target, posix, win64):
    line, head, body = get(shared_site, target)
    assert line == "HTTP/1.1 " + (win64 if WIN64 else posix), target
    if line == "HTTP/1.1 200 OK":
        assert "\r\nContent-Type: text/plain\r\n" in head and body == b"x" * 10
