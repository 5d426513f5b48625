"""The standard-output trace of /api/ paths: control bytes of a path appear
as \\xHH, so a request cannot forge or garble trace lines (a raw carriage
return or escape sequence used to reach the console as it came)."""

import time

from conftest import server  # noqa: F401 (fixture)


def test_trace_escapes_control_bytes_of_api_paths(server):  # noqa: F811
    paths = [
        (b"/api/liveCheck", "[/api/liveCheck]\n"),
        (b"/api/x\x1b[2Jy", "[/api/x\\x1B[2Jy]\n"),
        (b"/api/a\rb\tc\x7f", "[/api/a\\x0Db\\x09c\\x7F]\n"),
    ]
    for path, _ in paths:
        server.exchange(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(line in server.stdout() for _, line in paths):
        time.sleep(0.05)
    out = server.stdout()
    for path, line in paths:
        assert line in out, (path, out)
    assert "\x1b" not in out and "\r" not in out.replace("\r\n", "\n")
