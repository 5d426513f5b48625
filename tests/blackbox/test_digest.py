"""Digest authentication against the real binary, with independent clients
(curl and Python's urllib) and raw requests for the refusals."""

import hashlib
import re
import subprocess
import urllib.error
import urllib.request

import pytest

from conftest import INDEX_HTML, WIN64, read_all, read_response

USER = "alice"
PASSWORD = "s3cret pass"
REALM = "Korvane Remote controller"
CHALLENGE = re.compile(
    r'\r\nWWW-Authenticate: Digest realm="Korvane Remote controller", nonce="([0-9A-F]{32})", '
    r'algorithm=MD5, qop=auth\r\n\r\n\Z')


@pytest.fixture
def guarded(make_server):
    return make_server(extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD])


def curl(server, target, user=USER, password=PASSWORD, extra=()):
    """Runs curl with digest credentials; returns (status code, body)."""
    result = subprocess.run(
        ["curl", "-s", "--digest", "-u", "%s:%s" % (user, password), "-o", "-", "-w", "\n%{http_code}",
         *extra, "http://127.0.0.1:%d%s" % (server.port, target)],
        capture_output=True, timeout=20)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code), body


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def authorization(nonce, uri, method="GET", user=USER, password=PASSWORD, upper=False):
    ha1 = md5("%s:%s:%s" % (user, REALM, password))
    ha2 = md5("%s:%s" % (method, uri))
    response = md5("%s:%s:00000001:abcdef:auth:%s" % (ha1, nonce, ha2))
    if upper:
        response = response.upper()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=MD5, '
            'qop=auth, nc=00000001, cnonce="abcdef", response="%s"\r\n' % (user, REALM, nonce, uri, response))


def ask(server, request):
    """One request on a new connection; the answer's head and body, without
    waiting for the close (a refused request keeps its connection)."""
    with server.connect() as connection:
        connection.sendall(request)
        head, body = read_response(connection)
        return head.encode("latin-1") + body


def challenge_nonce(server):
    answer = ask(server, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").decode("latin-1")
    assert answer.startswith("HTTP/1.1 401 Unauthorized\r\n")
    match = CHALLENGE.search(answer)
    assert match, answer
    return match.group(1)


def test_curl_digest_passes_and_the_log_names_the_user(guarded):
    assert curl(guarded, "/") == (200, INDEX_HTML)
    assert curl(guarded, "/index.html?x=1") == (200, INDEX_HTML)
    # The hashed method is always GET: a client that hashes POST is refused.
    assert curl(guarded, "/", extra=("-X", "POST", "-d", "a=1"))[0] == 401
    assert curl(guarded, "/api/noSuchThing?sid=1&eid=2")[0] == 404  # authenticated, then routed
    assert curl(guarded, "/api/liveCheck")[0] == 200
    lines = guarded.log_lines(until=lambda lines: any(" - alice [" in line and '" 200 ' in line for line in lines))
    assert any(" - alice [" in line and '" 200 ' in line for line in lines)
    assert all(PASSWORD not in line and "response=" not in line for line in lines)


def test_a_long_request_target_passes(guarded):
    # The hashed "GET:uri" text must not be cut: a cut text hashes to a
    # response no client sends, and a long query could never pass.
    target = "/index.html?title=" + "%E3%83%86" * 60  # 558 bytes; the request stays under 2047
    assert curl(guarded, target) == (200, INDEX_HTML)
    nonce = challenge_nonce(guarded)
    request = "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (target, authorization(nonce, target))
    assert ask(guarded, request.encode()).startswith(b"HTTP/1.1 200 OK\r\n")


def test_curl_with_a_wrong_password_or_user_gets_401(guarded):
    assert curl(guarded, "/", password="wrong")[0] == 401
    assert curl(guarded, "/", user="mallory")[0] == 401
    assert all(" - - [" in line for line in guarded.log_lines())


def test_python_urllib_digest_handler_passes(guarded):
    manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    base = "http://127.0.0.1:%d/" % guarded.port
    manager.add_password(None, base, USER, PASSWORD)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
    with opener.open(base + "index.html", timeout=10) as response:
        assert response.status == 200 and response.read() == INDEX_HTML
    wrong = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    wrong.add_password(None, base, USER, "nope")
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(wrong))
    with pytest.raises(urllib.error.HTTPError) as refused:
        opener.open(base, timeout=10)
    assert refused.value.code == 401


def test_the_challenge_line_and_a_kept_connection_after_401(guarded):
    nonce = challenge_nonce(guarded)
    assert challenge_nonce(guarded) == nonce  # one nonce for all until the timer renews it
    with guarded.connect() as connection:
        # With a user configured the check comes before the method is looked at.
        connection.sendall(b"PUT / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        head, _ = read_response(connection)
        assert head.startswith("HTTP/1.1 401 Unauthorized\r\n")
        assert "Keep-Alive: timeout=15, max=10\r\nConnection: Keep-Alive\r\nWWW-Authenticate: " in head
        request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" + authorization(nonce, "/") + "\r\n"
        connection.sendall(request.encode())
        head, body = read_response(connection)
        assert head.startswith("HTTP/1.1 200 OK\r\n") and "max=9" in head and body == INDEX_HTML


@pytest.mark.parametrize("uri, target, status", [
    ("/api/x?a=1", "/api/x?a=1", 404),          # the full target
    ("/api/x", "/api/x?a=1", 404),              # the path alone
    ("http://127.0.0.1/api/x?a=1", "/api/x?a=1", 404),
    ("http://127.0.0.1/api/y", "/api/x", 400),
    ("http://127.0.0.1", "/api/x", 400),
    ("/other", "/api/x", 400),
    ("/api/x?a=2", "/api/x?a=1", 400),
])
def test_uri_field_rules(guarded, uri, target, status):
    nonce = challenge_nonce(guarded)
    request = "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (target, authorization(nonce, uri))
    answer = ask(guarded, request.encode())
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer


def test_refusals_without_uri_with_upper_case_hex_or_an_old_nonce(guarded):
    nonce = challenge_nonce(guarded)
    no_uri = re.sub(r'uri="[^"]*", ', "", authorization(nonce, "/"))
    answers = {
        "no uri": ask(guarded, ("GET / HTTP/1.1\r\nHost: x\r\n%s\r\n" % no_uri).encode()),
        "upper": ask(guarded, ("GET / HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                   % authorization(nonce, "/", upper=True)).encode()),
        "old nonce": ask(guarded, ("GET / HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                       % authorization("0" * 32, "/")).encode()),
        "first line": ask(guarded, ("GET / HTTP/1.1\r\n%sHost: x\r\n\r\n" % authorization(nonce, "/")).encode()),
    }
    assert answers["no uri"].startswith(b"HTTP/1.1 400 Bad Request\r\n")
    for name in ("upper", "old nonce", "first line"):
        assert answers[name].startswith(b"HTTP/1.1 401 Unauthorized\r\n"), name


def test_a_refused_request_without_keep_alive_closes_after_the_401(guarded):
    with guarded.connect() as connection:
        connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        assert "max=10" in read_response(connection)[0]
        # The refused request is answered with the budget as it stood.
        connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert "max=9" in read_response(connection)[0]
    with guarded.connect() as connection:
        for _ in range(11):
            connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head, _ = read_response(connection)
            if "Connection: Close" in head:
                break
        assert read_all(connection, timeout=3) == b""


def test_without_a_user_name_nothing_is_challenged(server):
    assert server.get("/").startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("stored", ["aesgcm:00112233445566778899aabbccddeeff00112233445566778899",
                                    "aescbc:00112233445566778899aabbccddeeff"])
def test_a_sealed_password_that_does_not_open_lets_nobody_in(make_server, stored):
    # No key file beside the settings: the sealed text is all anyone has, and
    # anyone who can read the settings file has it. It must not be the password.
    server = make_server(extra=["USERNAME=" + USER, "PASSWORD=" + stored])
    for password in (stored, stored[:63], ""):
        nonce = challenge_nonce(server)
        request = "GET / HTTP/1.1\r\nHost: x\r\n%s\r\n" % authorization(nonce, "/", password=password)
        answer = ask(server, request.encode())
        assert answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), password
    if not WIN64:
        message = server.stderr_path.read_text()
        assert "cannot be opened" in message and "zentrolink --setup" in message
