"""Digest authentication against more independent clients (wget, and
python3-requests reusing one nonce with nc 2 and 3; curl and urllib are in
test_digest.py), digests of other algorithms, and stored passwords that do
not open: with those nobody gets in, whatever they send."""

import hashlib
import os
import re
import subprocess

import pytest

from conftest import INDEX_HTML, posix_only, read_response

USER = "alice"
PASSWORD = "s3cret pass"
REALM = "Korvane Remote controller"
NONCE = re.compile(r'nonce="([0-9A-F]{32})"')


@pytest.fixture
def guarded(make_server):
    return make_server(extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD])


def wget(server, target, password=PASSWORD):
    result = subprocess.run(
        ["wget", "-q", "-O", "-", "--no-proxy", "--tries=1", "--timeout=10", "--user=" + USER,
         "--password=" + password, "http://127.0.0.1:%d%s" % (server.port, target)],
        capture_output=True, timeout=30)
    return result.returncode, result.stdout


def test_wget_passes_and_a_wrong_password_does_not(guarded):
    assert wget(guarded, "/") == (0, INDEX_HTML)
    assert wget(guarded, "/index.html?x=1") == (0, INDEX_HTML)
    code, body = wget(guarded, "/", password="wrong")
    assert code == 6 and body == b""  # wget's exit status for refused credentials


def test_requests_reuses_the_nonce_with_counts_2_and_3_on_one_connection(guarded):
    requests = pytest.importorskip("requests")
    from requests.auth import HTTPDigestAuth
    auth = HTTPDigestAuth(USER, PASSWORD)
    with requests.Session() as session:
        answers = [session.get("http://127.0.0.1:%d/index.html?n=%d" % (guarded.port, n), auth=auth, timeout=10)
                   for n in range(3)]
    assert [answer.status_code for answer in answers] == [200, 200, 200]
    assert all(answer.content == INDEX_HTML for answer in answers)
    # One challenge, then the same nonce with nc 00000001 to 00000003.
    assert auth._thread_local.nonce_count == 3
    refused = [line for line in guarded.log_lines() if '" 401 ' in line]
    assert len(refused) == 1
    assert requests.get("http://127.0.0.1:%d/" % guarded.port, auth=HTTPDigestAuth(USER, "wrong"),
                        timeout=10).status_code == 401


def challenge(server):
    with server.connect() as connection:
        connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _ = read_response(connection)
    assert head.startswith("HTTP/1.1 401 ")
    return NONCE.search(head).group(1)


def hashed(algorithm, text):
    name = {"MD5": "md5", "MD5-sess": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512"}[algorithm]
    return hashlib.new(name, text.encode()).hexdigest()


def answer(server, nonce, algorithm, password=PASSWORD, uri="/"):
    """A request whose response is computed correctly for `algorithm`."""
    ha1 = hashed(algorithm, "%s:%s:%s" % (USER, REALM, password))
    if algorithm == "MD5-sess":
        ha1 = hashed(algorithm, "%s:%s:%s" % (ha1, nonce, "c0ffee"))
    ha2 = hashed(algorithm, "GET:" + uri)
    response = hashed(algorithm, "%s:%s:00000001:c0ffee:auth:%s" % (ha1, nonce, ha2))
    request = ('GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username="%s", realm="%s", nonce="%s", '
               'uri="%s", algorithm=%s, qop=auth, nc=00000001, cnonce="c0ffee", response="%s"\r\n\r\n'
               % (uri, USER, REALM, nonce, uri, algorithm, response))
    with server.connect() as connection:
        connection.sendall(request.encode())
        head, body = read_response(connection)
    return head.split("\r\n", 1)[0], body


@pytest.mark.parametrize("algorithm, status", [
    ("MD5", "200 OK"),
    ("SHA-256", "401 Unauthorized"),
    ("SHA-512-256", "401 Unauthorized"),
    ("MD5-sess", "401 Unauthorized"),
])
def test_only_md5_digests_pass(guarded, algorithm, status):
    assert answer(guarded, challenge(guarded), algorithm) == ("HTTP/1.1 " + status,
                                                              INDEX_HTML if status == "200 OK" else b"")
    assert guarded.process.poll() is None


def sealed(password, key):
    """The password as the Linux build stores it under `key`."""
    aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
    iv = os.urandom(12)
    return "aesgcm:" + (iv + aead.AESGCM(key).encrypt(iv, password.encode(), None)).hex()


def nobody_passes(server):
    """Neither the password nor an empty one, by a client or by hand."""
    for password in (PASSWORD, "", "aesgcm"):
        assert answer(server, challenge(server), "MD5", password=password)[0] == "HTTP/1.1 401 Unauthorized"
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                             "%s:%s" % (USER, PASSWORD), "http://127.0.0.1:%d/" % server.port],
                            capture_output=True, timeout=20)
    assert result.stdout == b"401"
    return True


@pytest.mark.parametrize("stored", [
    "aesgcm:00112233",                        # damaged
    "aesgcm:" + "ab" * 40,                    # well-formed, no key beside it
    "aescbc:" + "cd" * 48,                    # the other system's form
])
def test_a_sealed_password_that_does_not_open_lets_nobody_in(make_server, stored):
    server = make_server(extra=["USERNAME=" + USER, "PASSWORD=" + stored])
    assert nobody_passes(server)


@posix_only
def test_a_key_file_others_can_read_is_not_used_and_lets_nobody_in(make_server):
    key = os.urandom(32)
    server = make_server(start=False)
    key_path = server.workdir / "Zentrolink.ini.key"
    key_path.write_bytes(key)
    with open(server.settings_path, "a") as settings:
        settings.write("USERNAME=%s\nPASSWORD=%s\n" % (USER, sealed(PASSWORD, key)))
    # With the key as it must be, the sealed password opens...
    key_path.chmod(0o600)
    server.start()
    assert answer(server, challenge(server), "MD5")[0] == "HTTP/1.1 200 OK"
    server.stop()
    # ...and with the key readable by others it is not used.
    key_path.chmod(0o644)
    server.start()
    assert nobody_passes(server)
    assert "key file not used" in server.stderr_path.read_text()
