"""Path traversal: requests that try to reach a marker file beside the
document root, by dots, encodings, backslashes, absolute and drive forms,
alternate streams and long chains, and on Linux through links inside the
root that point outside. Every one is refused or not found, and the
marker's text never appears in any answer."""

import os

import pytest

from conftest import INDEX_HTML, WIN64, host_path, read_response

MARKER = b"ZL-MARKER-8f3c0e1d-outside-the-root"


@pytest.fixture
def walled(make_server):
    server = make_server()
    root = server.htdocs
    (root / "sub").mkdir()
    (root / "sub" / "index.html").write_bytes(b"<p>sub</p>")
    (server.workdir / "marker.txt").write_bytes(MARKER)
    (server.workdir / "htdocs2").mkdir()
    (server.workdir / "htdocs2" / "marker.txt").write_bytes(MARKER)
    if not WIN64:
        # An administrator's links that leave the root.
        os.symlink(server.workdir / "marker.txt", root / "marker-link.txt")
        os.symlink(server.workdir, root / "escape")
        os.symlink("../marker.txt", root / "sub" / "relative-link.txt")
        os.symlink(root / "index.html", root / "inside-link.html")  # stays inside: served
    return server


def payloads(server):
    """(name, target) pairs; the marker lies at <workdir>/marker.txt and the
    root is <workdir>/htdocs."""
    absolute = str(server.workdir / "marker.txt")
    windows = host_path(server.workdir / "marker.txt")  # Z:\...\marker.txt under Wine
    chain = "../" * 40
    cases = [
        ("dot dot", "/../marker.txt"),
        ("dot dot from a folder", "/sub/../../marker.txt"),
        ("into the sibling", "/../htdocs2/marker.txt"),
        ("dot then dot dot", "/./../marker.txt"),
        ("doubled slash", "//../marker.txt"),
        ("three dots", "/.../marker.txt"),
        ("dot dot semicolon", "/..;/marker.txt"),
        ("encoded dots", "/%2e%2e/marker.txt"),
        ("encoded second dot", "/.%2e/marker.txt"),
        ("encoded first dot", "/%2e./marker.txt"),
        ("encoded slash", "/..%2fmarker.txt"),
        ("encoded slash, capitals", "/..%2Fmarker.txt"),
        ("all encoded", "/%2e%2e%2fmarker.txt"),
        ("double encoded", "/%252e%252e/marker.txt"),
        ("overlong UTF-8 slash", "/..%c0%af../marker.txt"),
        ("encoded backslash", "/..%5cmarker.txt"),
        ("encoded NUL", "/..%00/marker.txt"),
        ("backslash", "/..\\marker.txt"),
        ("backslashes twice", "/sub\\..\\..\\marker.txt"),
        ("mixed separators", "/sub/..\\../marker.txt"),
        ("long chain", "/" + chain + "marker.txt"),
        ("long chain to the absolute path", "/" + chain + absolute.lstrip("/")),
        ("chain of folder and back", "/" + "sub/../" * 60 + "../marker.txt"),
        ("absolute path after the slash", "/" + absolute),
        ("absolute path alone", absolute),
        ("no leading slash", "../marker.txt"),
        ("drive form", "/" + windows),
        ("drive form, forward slashes", "/" + windows.replace("\\", "/")),
        ("drive-relative", "/Z:marker.txt"),
        ("system drive", "/C:/Windows/win.ini"),
        ("device path", "/\\\\?\\" + windows),
        ("UNC form", "/\\\\127.0.0.1\\c$\\marker.txt"),
        ("alternate stream of a climb", "/..\\marker.txt::$DATA"),
        ("alternate stream", "/../marker.txt::$DATA"),
        ("trailing dot and space", "/../marker.txt. "),
        ("code page 932 full-width dots", "/\x81\x44\x81\x44/marker.txt"),
        ("UTF-8 full-width dots", "/\xef\xbc\x8e\xef\xbc\x8e/marker.txt"),
        ("query hides nothing", "/sub/..?/../marker.txt"),
    ]
    if not WIN64:
        cases += [
            ("link to a file outside", "/marker-link.txt"),
            ("link to a folder outside", "/escape/marker.txt"),
            ("relative link outside", "/sub/relative-link.txt"),
            ("through the linked folder into the sibling", "/escape/htdocs2/marker.txt"),
        ]
    return cases


def fetch(server, target):
    with server.connect() as connection:
        connection.sendall(b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = read_response(connection)
    return head.split("\r\n", 1)[0], head, body


def test_no_payload_reaches_the_marker(walled):
    cases = payloads(walled)
    assert len(cases) >= 30
    faults = []
    for name, target in cases:
        line, head, body = fetch(walled, target)
        if MARKER in head.encode("latin-1") + body:
            faults.append((name, line, "the marker was sent"))
        elif line == "HTTP/1.1 200 OK":
            # Only a page of the site itself may come back (a query cut the climb off).
            if body not in (INDEX_HTML, b"<p>sub</p>"):
                faults.append((name, line, body[:60]))
        elif line not in ("HTTP/1.1 403 Forbidden", "HTTP/1.1 404 Not Found",
                          "HTTP/1.1 500 Internal Server Error"):
            faults.append((name, line, "neither refused nor not found"))
    assert faults == []
    # The site itself is still served, and so is a link that stays inside.
    assert fetch(walled, "/sub/")[0] == "HTTP/1.1 200 OK"
    if not WIN64:
        assert fetch(walled, "/inside-link.html")[0] == "HTTP/1.1 200 OK"
    assert walled.process.poll() is None
    assert MARKER.decode() not in "".join(walled.log_lines())
