"""The guard against DNS rebinding: with authentication off, a request whose
Host names a foreign site is refused before it reaches any route (no
guide, no ticket, no change); the names of the home network and those in
ALLOWEDHOSTS pass. With a user name set the digest check alone decides."""

import re
import subprocess

import pytest

from conftest import INDEX_HTML, read_response

TICKET = re.compile(rb'\r\n\r\n\xef\xbb\xbf"[0-9A-F]{64}"\Z')
FOREIGN = ["attacker.example", "attacker.example:%(port)d", "ATTACKER.example.", "127.0.0.1.attacker.example",
           "tv.local.attacker.example", "[::1].attacker.example", ""]
ALLOWED = ["127.0.0.1", "127.0.0.1:%(port)d", "[::1]:%(port)d", "localhost", "LocalHost.:%(port)d", "recorder",
           "recorder.local", "recorder.lan", "recorder.home.arpa", "recorder.internal", "192.168.10.7"]


@pytest.fixture(scope="module")
def open_server(make_module_server):
    return make_module_server(extra=["ALLOWEDHOSTS=tv.example.net, Other.Example.org:8443"])


def ask(server, request, keep=False):
    """One request on a new connection: (head, body)."""
    with server.connect() as connection:
        connection.sendall(request.encode("latin-1"))
        return read_response(connection)


def ticket_request(host):
    return "GET /api/onetimeTicket HTTP/1.1\r\nHost: %s\r\nUser-Agent: t\r\n\r\n" % host


@pytest.mark.parametrize("host", FOREIGN)
def test_a_foreign_host_gets_403_and_no_ticket(open_server, host):
    host = host % {"port": open_server.port}
    head, body = ask(open_server, ticket_request(host))
    assert head.startswith("HTTP/1.1 403 Forbidden\r\n"), head
    assert "\r\nContent-Type: text/plain; charset=utf-8\r\n" in head
    assert "\r\nContent-Length: %d\r\n" % len(body) in head and not TICKET.search(body)
    # The administrator who meets it is told which name and how to allow it.
    text = body.decode("ascii")
    assert ('the host name "%s" is not one this server knows' % host) in text, text
    assert ("ALLOWEDHOSTS=%s)" % (host or "tv.example.net")) in text, text


def cut_head(target, host):
    """A request whose Host line lies past the 2047 bytes read in one
    receive, as a browser sends a long URL (Host right after the line)."""
    return "GET %s?%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: t\r\n\r\n" % (target, "A" * 2100, host)


def refused_as_cut(response):
    head, body = response
    return head.startswith("HTTP/1.1 403 Forbidden\r\n") and b"did not arrive whole" in body


def test_a_long_url_cannot_hide_a_foreign_host(open_server):
    # Cut before its Host the head proves nothing: refused whatever Host it had.
    for host in ["attacker.example", "localhost"]:
        response = ask(open_server, cut_head("/api/onetimeTicket", host))
        assert refused_as_cut(response) and not TICKET.search(response[1]), host
    change = "POST /api/programRegist?%s HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 3\r\n\r\na=1"
    assert refused_as_cut(ask(open_server, change % ("A" * 2100)))
    # A long URL whose head still arrives whole is served as before.
    head, body = ask(open_server, "GET /api/onetimeTicket?%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % ("A" * 1900))
    assert head.startswith("HTTP/1.1 200 OK\r\n") and TICKET.search(head.encode("latin-1") + body)
    # A NUL byte ends what the guard can read just as well.
    head, body = ask(open_server, "GET /api/onetimeTicket HTTP/1.1\r\nX: \0\r\nHost: attacker.example\r\n\r\n")
    assert head.startswith("HTTP/1.1 403 Forbidden\r\n") and not TICKET.search(body)
    # A request line alone, cut or not ended by its blank line, is no HTTP/1.0 pass.
    assert refused_as_cut(ask(open_server, "GET /api/onetimeTicket?%s HTTP/1.0" % ("A" * 2100)))


@pytest.mark.parametrize("host", ALLOWED + ["tv.example.net", "TV.EXAMPLE.NET:80", "other.example.org"])
def test_home_names_addresses_and_listed_names_get_the_ticket(open_server, host):
    head, body = ask(open_server, ticket_request(host % {"port": open_server.port}))
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    assert TICKET.search(head.encode("latin-1") + body)


def test_the_guard_reads_every_host_line_and_spares_http_1_0(open_server):
    for request in ["GET / HTTP/1.1\r\nUser-Agent: t\r\nhost:attacker.example\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n",
                    "GET /api/onetimeTicket?x HTTP/1.1\r\nHOST: attacker.example\r\n\r\n",
                    "POST /api/programRegist HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 3\r\n\r\na=1"]:
        assert ask(open_server, request)[0].startswith("HTTP/1.1 403 Forbidden\r\n"), request
    # A request without Host comes from no browser, so from no rebinding page.
    head, body = ask(open_server, "GET / HTTP/1.0\r\n\r\n")
    assert head.startswith("HTTP/1.1 200 OK\r\n") and body == INDEX_HTML


def test_403_keeps_the_connection_and_is_logged_like_other_refusals(make_server):
    server = make_server()
    with server.connect() as connection:
        connection.sendall(b"GET /index.html HTTP/1.1\r\nHost: attacker.example\r\nConnection: keep-alive\r\n"
                           b"Referer: http://attacker.example/\r\n\r\n")
        head, _ = read_response(connection)
        assert head.startswith("HTTP/1.1 403 Forbidden\r\n")
        assert "Keep-Alive: timeout=15, max=10\r\nConnection: Keep-Alive\r\n" in head
        connection.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        head, body = read_response(connection)
        assert head.startswith("HTTP/1.1 200 OK\r\n") and "max=9" in head and body == INDEX_HTML
    lines = server.log_lines(until=lambda lines: len(lines) >= 2)
    assert len(lines) == 2
    assert re.match(r'127\.0\.0\.1 - - \[[^]]+\] "GET /index\.html HTTP/1\.1" 403 \d+ "-" "-"\n\Z', lines[0]), lines
    assert '" 200 ' in lines[1]
    # No trace line: the refused request reached no /api/ route.
    ask(server, ticket_request("attacker.example"))
    assert "[/api/onetimeTicket]" not in server.stdout()


def test_with_a_user_name_the_host_is_not_looked_at(make_server):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=pw"])
    head, _ = ask(server, ticket_request("attacker.example"))
    assert head.startswith("HTTP/1.1 401 Unauthorized\r\n"), head
    result = subprocess.run(
        ["curl", "-s", "--digest", "-u", "alice:pw", "-H", "Host: attacker.example", "-o", "-", "-w", "\n%{http_code}",
         "http://127.0.0.1:%d/api/onetimeTicket" % server.port], capture_output=True, timeout=20)
    body, _, code = result.stdout.rpartition(b"\n")
    assert code == b"200" and re.match(rb'\A\xef\xbb\xbf"[0-9A-F]{64}"\Z', body), result.stdout
