"""HTTPS beside HTTP: the same server on a second port over TLS, with a test
certificate authority made by the openssl command. The same bytes over both
ports (curl with --digest), TLS 1.2 and 1.3 only, a renewed certificate
served after a reload, a key file others can read keeping HTTPS off, silent
TLS clients cut off within the request wait while HTTP serves on, the 20
slots and their 503 shared by both ports, the raw-request table over TLS,
plain HTTP on the HTTPS port told to use https://, and a HTTPSPORT that is
no number refused by name.

The same tests run against the Windows program under Wine (ZL_TARGET=win64;
its TLS is the same OpenSSL code, built from Debian's source). There the
reload is a save from the settings dialog, which wants a login and a
Korvane folder in the settings, and a problem is also shown in a box.
Wine gives a file's Unix group bits no entry in its access list, so a key
readable by the group alone cannot be shown refused there; a key readable
by others is, as readable by Everyone."""

import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import (INDEX_HTML, WIN64, Server, free_port, hold_busy_worker, host_path, read_all, read_response,
                      stderr_of, wait_for_port)
from korvane_site import Simulator, init_folder
import test_abuse_raw

USER = "alice"
PASSWORD = "s3cret pass"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    """A test certificate authority and server pairs signed by it, for the
    names localhost and 127.0.0.1."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = folder / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Zentrolink test CA", cwd=folder)
        (folder / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")

    def pair(self, name, kind="rsa"):
        """(certificate path, key path) of a new pair, in a folder of its
        own, whose subject's common name is `name`; the key is its owner's
        only."""
        self.made = getattr(self, "made", 0) + 1
        folder = self.folder / ("pair%d" % self.made)
        folder.mkdir()
        newkey = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt",
                                                                 "ec_paramgen_curve:P-256"]
        openssl("req", *newkey, "-nodes", "-keyout", "key.pem", "-out", "req.csr", "-subj", "/CN=%s" % name,
                cwd=folder)
        openssl("x509", "-req", "-in", "req.csr", "-CA", str(self.ca), "-CAkey", str(self.folder / "ca.key"),
                "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", str(self.folder / "san.ext"),
                cwd=folder)
        os.chmod(folder / "key.pem", 0o600)
        return folder / "cert.pem", folder / "key.pem"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def dialog_settings(pki):
    """What a save from the Windows settings dialog needs besides the pair:
    a login and a folder holding Korvane's two files. None on POSIX."""
    if not WIN64:
        return []
    folder = pki.folder / "korvane"
    if not folder.exists():
        folder.mkdir()
        (folder / "Korvane.db").write_bytes(b"")
        (folder / "channel.txt").write_bytes(b"")
    return ["USERNAME=" + USER, "PASSWORD=" + PASSWORD, "KORVANEPATH=%s" % host_path(folder)]


def reload_pair(server, problem=False):
    """The reload that re-reads the certificate and key: SIGHUP on POSIX, a
    save from the settings dialog on Windows. With `problem`, returns the
    text of the box the Windows program shows then (None on POSIX)."""
    if not WIN64:
        server.process.send_signal(signal.SIGHUP)
        return None
    from test_desktop import driver
    driver(server, "command", 105)
    driver(server, "dialog")
    driver(server, "click", 1)
    if problem:
        return notice_text(server)
    driver(server, "gone")
    return None


def notice_text(server):
    """On Windows, the text of the error box the program shows about HTTPS
    (None on POSIX, which says it on standard error alone)."""
    if not WIN64:
        return None
    from test_desktop import driver
    notice = driver(server, "notice")
    assert notice["caption"] == "エラー", notice
    return notice["text"]


def client_context(pki):
    context = ssl.create_default_context(cafile=str(pki.ca))
    return context


class OverTls:
    """A running server seen through its HTTPS port: connect, exchange and
    get speak TLS; everything else is the server's."""

    def __init__(self, server, context):
        self.server = server
        self.context = context

    def __getattr__(self, name):
        return getattr(self.server, name)

    def connect(self, timeout=5.0):
        raw = socket.create_connection(("127.0.0.1", self.server.https_port), timeout=timeout)
        return self.context.wrap_socket(raw, server_hostname="localhost")

    exchange = Server.exchange
    get = Server.get


def https_server(make_server, pki, pair=None, extra=(), start=True, module=False):
    """A server with HTTPS on a port of its own; `pair` (certificate, key)
    defaults to a new RSA pair."""
    cert, key = pair or pki.pair("server")
    port = free_port()
    server = make_server(start=False, extra=["HTTPSPORT=%d" % port, "TLSCERT=%s" % host_path(cert),
                                            "TLSKEY=%s" % host_path(key), *extra])
    server.https_port = port
    if start:
        server.start()
        wait_for_port(port, server.process)
    return server


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def curl(url, pki, *extra):
    result = subprocess.run(["curl", "-s", "--cacert", str(pki.ca), "-o", "-", "-w", "\n%{http_code}", *extra, url],
                            capture_output=True, timeout=30)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body


def peer_subject(pki, port, *options):
    """The common name of the certificate the port serves, or None when no
    TLS session came about; `options` go to openssl s_client."""
    result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", str(pki.ca),
                             "-verify_return_error", *options], input=b"", capture_output=True, timeout=30)
    match = re.search(rb"subject=.*CN ?= ?([\w.-]+)", result.stdout)
    return match.group(1).decode() if result.returncode == 0 and match else None


# ---- the same server over both ports ----

def test_curl_with_digest_gets_the_same_bytes_over_https_as_over_http(make_server, pki, tmp_path):
    folder = init_folder(tmp_path / "korvane")
    server = https_server(make_server, pki, extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD,
                                                   "KORVANEPATH=%s" % host_path(folder)])
    # Large enough to leave in many TLS records, and odd-sized.
    (server.htdocs / "big.bin").write_bytes(os.urandom(300001))
    auth = ("--digest", "-u", "%s:%s" % (USER, PASSWORD))
    for target in ["/index.html", "/big.bin", "/api/channelList2?mode=0", "/api/channelList2?mode=2"]:
        plain = curl("http://127.0.0.1:%d%s" % (server.port, target), pki, *auth)
        for host in ["127.0.0.1", "localhost"]:
            secure = curl("https://%s:%d%s" % (host, server.https_port, target), pki, *auth)
            assert secure == plain and plain[0] == 200, target
    assert curl("https://localhost:%d/" % server.https_port, pki)[0] == 401
    assert curl("https://localhost:%d/" % server.https_port, pki, "--digest", "-u", USER + ":wrong")[0] == 401
    # A client that does not trust the test authority gets no session at all.
    assert subprocess.run(["curl", "-s", "https://localhost:%d/" % server.https_port], timeout=30).returncode != 0


def test_log_lines_and_keep_alive_budget_are_those_of_http(make_server, pki):
    server = https_server(make_server, pki)
    tls = OverTls(server, client_context(pki))
    with tls.connect() as connection:
        for count in range(11):
            connection.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                               b"User-Agent: probe\r\n\r\n")
            head, body = read_response(connection)
            assert head.startswith("HTTP/1.1 200 OK\r\n") and body == INDEX_HTML
            expected = "Connection: Close" if count == 10 else "Keep-Alive: timeout=15, max=%d" % (10 - count)
            assert expected in head, (count, head)
        assert connection.recv(100) == b""  # closed after the eleventh
    assert server.get("/index.html", headers="User-Agent: probe\r\n").startswith(b"HTTP/1.1 200 OK")
    lines = server.log_lines(until=lambda lines: len(lines) == 12)
    shape = re.compile(r'127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] "GET /index\.html HTTP/1\.1" 200 '
                       r'\d+ "-" "probe"\n\Z')
    assert len(lines) == 12 and all(shape.match(line) for line in lines), lines
    assert len({line.split('" 200 ')[1] for line in lines}) == 1  # the same byte count over both ports


def test_the_host_guard_and_relay_paths_answer_over_https(make_server, pki):
    server = https_server(make_server, pki)
    tls = OverTls(server, client_context(pki))
    assert tls.get("/", headers="X: y\r\n").startswith(b"HTTP/1.1 200 OK\r\n")
    forbidden = tls.exchange(b"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", timeout=3)
    assert forbidden.startswith(b"HTTP/1.1 403 Forbidden\r\n") and b'"attacker.example"' in forbidden
    # A URL long enough to push Host out of the one read hides it no better
    # than over HTTP.
    import test_host_guard
    for host in ["attacker.example", "localhost"]:
        with tls.connect() as connection:
            connection.sendall(test_host_guard.cut_head("/api/onetimeTicket", host).encode())
            assert test_host_guard.refused_as_cut(read_response(connection)), host
    # A relay request is answered and closes, as over HTTP (the stream
    # itself would go to the client's own TCP or UDP port).
    for target in ["/bdv/noSuchThing", "/bdv/stop"]:
        plain = server.get(target).split(b"\r\n")[0]
        assert tls.get(target).split(b"\r\n")[0] == plain, target


def test_a_relay_opened_over_https_streams_to_the_clients_own_port(make_server, pki, tmp_path):
    import test_relay
    server = https_server(make_server, pki)
    simulator = Simulator(server.env, init_folder(tmp_path / "korvane", events_per_day=2),
                          ("--bitrate", test_relay.packets_per_second_to_mbps(20)))
    tls = OverTls(server, client_context(pki))

    def bdv(target):
        answer = tls.exchange(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode(), timeout=30)
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: Close" in head, head
        return body.decode("utf-8-sig")

    try:
        listener = test_relay.tcp_listener()
        assert bdv("/bdv/connect?type=1&port=%d&size=7" % listener.getsockname()[1]) == "1"
        connection, _ = listener.accept()
        # The stream itself comes over plain TCP, to the port the client named.
        packets = test_relay.parse_packets(test_relay.read_for(connection, 3.0))
        assert packets and test_relay.consecutive([sequence for _, sequence in packets])
        assert bdv("/bdv/close") == "1"
        simulator.wait_for("pipe-closed")
        connection.close()
    finally:
        simulator.stop()


# ---- TLS versions, resumption ----

def test_only_tls_1_2_and_1_3_and_sessions_resume(make_server, pki, tmp_path):
    server = https_server(make_server, pki)
    port = server.https_port
    assert peer_subject(pki, port, "-tls1_3") is not None
    assert peer_subject(pki, port, "-tls1_2") is not None
    # The client is allowed the old versions (security level 0), so the
    # refusal is the server's.
    for old in ["-tls1_1", "-tls1"]:
        result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, old, "-cipher",
                                 "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=30)
        assert result.returncode != 0
        assert b"alert protocol version" in result.stderr, result.stderr[-500:]
    session = tmp_path / "session.pem"
    for version in ["-tls1_2", "-tls1_3"]:
        # It reads until the server closes: a TLS 1.3 ticket comes after the handshake.
        first = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, version, "-ign_eof",
                                "-CAfile", str(pki.ca), "-sess_out", str(session)],
                               input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=30)
        assert b"Compression: NONE" in first.stdout or b"Compression" not in first.stdout
        again = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, version,
                                "-CAfile", str(pki.ca), "-sess_in", str(session)],
                               input=b"", capture_output=True, timeout=30)
        assert b"\nReused, " in again.stdout, (version, again.stdout[-800:])


# ---- certificate and key: loading, refusal, reload ----

# What a request for "/" gets from a server made with dialog_settings: the
# Windows one has a login.
FRONT_PAGE = "HTTP/1.1 401 " if WIN64 else "HTTP/1.1 200 OK"


# Timed: the kept connection must send its second request within the
# server's one-second wait for it, across the reload (on POSIX only: a save
# from the Windows dialog under Wine takes longer than that wait).
@pytest.mark.timing
def test_a_renewed_pair_is_served_after_a_reload_and_a_bad_one_keeps_the_running_one(make_server, pki):
    cert, key = pki.pair("first")
    renewed_cert, renewed_key = pki.pair("renewed", kind="ec")
    served_cert, served_key = cert.parent / "served-cert.pem", cert.parent / "served-key.pem"
    served_cert.write_bytes(cert.read_bytes())
    served_key.write_bytes(key.read_bytes())
    os.chmod(served_key, 0o600)
    server = https_server(make_server, pki, pair=(served_cert, served_key), extra=dialog_settings(pki))
    assert peer_subject(pki, server.https_port) == "first"
    # A client in the middle of a kept connection keeps its session.
    tls = OverTls(server, client_context(pki))
    kept = None
    if not WIN64:
        kept = tls.connect()
        kept.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        assert read_response(kept)[0].startswith("HTTP/1.1 200 OK")

    served_cert.write_bytes(renewed_cert.read_bytes())
    served_key.write_bytes(renewed_key.read_bytes())
    reload_pair(server)
    assert wait_for(lambda: "certificate and key reloaded" in server.stdout())
    if kept:
        kept.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        assert read_response(kept)[0].startswith("HTTP/1.1 200 OK")
        kept.close()
    assert peer_subject(pki, server.https_port) == "renewed"

    # A key that belongs to another certificate: the running pair stays.
    served_key.write_bytes(key.read_bytes())
    box = reload_pair(server, problem=True)
    assert wait_for(lambda: "goes on with the certificate and key loaded before" in stderr_of(server))
    assert "the key does not belong to the certificate" in stderr_of(server)
    if WIN64:
        assert "これまでの証明書と鍵で続けます" in box and "the key does not belong to the certificate" in box, box
    assert peer_subject(pki, server.https_port) == "renewed"
    assert tls.get("/").decode("latin-1").startswith(FRONT_PAGE)


def others_may_read(mode):
    """How the program names a key file that others may read, with `mode`."""
    if WIN64:
        return "the key file can be read by other users (its access list lets Everyone read it)"
    return "the key file can be read by group or others (mode %04o)" % mode


# Wine gives the group bits no entry in a file's access list.
@pytest.mark.parametrize("name, spoil, message", [
    pytest.param("readable by group", lambda cert, key: os.chmod(key, 0o640), others_may_read(0o640),
                 marks=pytest.mark.skipif(WIN64, reason="Wine maps no Unix group bits to the access list")),
    ("readable by others", lambda cert, key: os.chmod(key, 0o604), others_may_read(0o604)),
    ("missing key", lambda cert, key: key.unlink(), "the key file is missing"),
    ("garbage key", lambda cert, key: key.write_bytes(b"not a key\n"), "holds no usable private key"),
    ("encrypted key", None, "holds no usable private key"),
    ("missing certificate", lambda cert, key: cert.unlink(), "the certificate file is missing"),
    ("garbage certificate", lambda cert, key: cert.write_bytes(b"-----BEGIN CERTIFICATE-----\nAAAA\n"),
     "holds no usable certificate chain"),
    ("a key for a certificate", lambda cert, key: cert.write_bytes(key.read_bytes()),
     "holds no usable certificate chain"),
    ("a folder for a key", lambda cert, key: (key.unlink(), key.mkdir()), "is not a key file"),
])
def test_a_pair_that_does_not_load_keeps_https_off_and_http_serving(make_server, pki, tmp_path, name, spoil,
                                                                      message):
    cert, key = pki.pair("spoiled")
    if spoil:
        spoil(cert, key)
    else:
        sealed = key.parent / "sealed.pem"
        subprocess.run(["openssl", "pkey", "-in", str(key), "-out", str(sealed), "-aes256", "-passout", "pass:pw"],
                       check=True, timeout=30)
        os.chmod(sealed, 0o600)
        key = sealed
    server = https_server(make_server, pki, pair=(cert, key), start=False)
    server.start()
    assert wait_for(lambda: "HTTPS is off" in stderr_of(server))
    assert message in stderr_of(server), stderr_of(server)
    if WIN64:
        box = notice_text(server)
        assert "HTTPS を開始できませんでした" in box and message in box, box
    assert server.get("/").startswith(b"HTTP/1.1 200 OK")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.https_port), timeout=2).close()
    assert "HTTPS listening" not in server.stdout()


def test_https_comes_up_at_the_reload_after_the_key_is_mended(make_server, pki):
    cert, key = pki.pair("mended")
    os.chmod(key, 0o644)
    server = https_server(make_server, pki, pair=(cert, key), start=False, extra=dialog_settings(pki))
    server.start()
    assert wait_for(lambda: "HTTPS is off" in stderr_of(server))
    notice_text(server)
    os.chmod(key, 0o600)
    reload_pair(server)
    wait_for_port(server.https_port, server.process)
    assert peer_subject(pki, server.https_port) == "mended"


# ---- what a newcomer gets wrong: the port's number, plain HTTP ----

@pytest.mark.parametrize("value, refused", [("abc", True), ("-443", True), ("0", False), ("", False)])
def test_an_httpsport_that_is_no_port_is_refused_by_name(make_server, value, refused):
    server = make_server(extra=["HTTPSPORT=" + value])
    assert server.get("/").startswith(b"HTTP/1.1 200 OK")
    said = "HTTPSPORT=%s in Zentrolink.ini is not a port from 1 to 65535 other than HTTPPORT; HTTPS is off" % value
    if refused:
        assert wait_for(lambda: said in stderr_of(server)), stderr_of(server)
        if WIN64:
            assert said in notice_text(server)
    else:
        time.sleep(0.5)
        assert "HTTPS" not in stderr_of(server), stderr_of(server)


def test_plain_http_on_the_https_port_is_told_to_use_https(make_server, pki):
    server = https_server(make_server, pki)
    for method in [b"GET", b"HEAD", b"POST"]:
        with socket.create_connection(("127.0.0.1", server.https_port), timeout=5) as raw:
            raw.sendall(method + b" /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
            head, body = read_response(raw)
            assert head.startswith("HTTP/1.1 400 Bad Request\r\n") and "Connection: close\r\n" in head, head
            assert b"https://" in body and "HTTPS".encode() in body, body
            assert raw.recv(100) == b""
    # What a browser user sees, through a client no one here wrote.
    code, body = curl("http://localhost:%d/index.html" % server.https_port, pki)
    assert code == 400 and b"use https:// in the address" in body, body
    # A client that is neither (a stray byte) gets no such answer.
    with socket.create_connection(("127.0.0.1", server.https_port), timeout=5) as raw:
        raw.sendall(b"\x00" * 64)
        assert b"HTTP/1.1" not in read_all(raw)
    # The port serves TLS as before.
    assert OverTls(server, client_context(pki)).get("/index.html").startswith(b"HTTP/1.1 200 OK")


# ---- stalled handshakes, shared slots ----

@pytest.mark.timing
def test_silent_tls_clients_are_cut_off_within_the_wait_and_take_no_slot_longer(make_server, pki):
    server = https_server(make_server, pki)
    hello = bytes.fromhex("16030100")  # the start of a ClientHello record, never finished
    silent = [socket.create_connection(("127.0.0.1", server.https_port), timeout=5) for _ in range(20)]
    for index, connection in enumerate(silent):
        if index % 2:
            connection.sendall(hello)
    started = time.monotonic()
    # Meanwhile HTTP serves: the connection lands in a slot freed in time.
    answer = server.get("/index.html")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") or answer.startswith(b"HTTP/1.1 503"), answer[:40]
    for connection in silent:
        connection.settimeout(3)
        try:
            assert connection.recv(100) == b""
        except ConnectionResetError:
            pass
        connection.close()
    elapsed = time.monotonic() - started
    assert elapsed < 1.8, elapsed
    assert server.get("/index.html").startswith(b"HTTP/1.1 200 OK\r\n")
    assert OverTls(server, client_context(pki)).get("/index.html").startswith(b"HTTP/1.1 200 OK\r\n")
    # No handshake is a request: only the three requests are logged, and
    # no refusal was traced.
    lines = server.log_lines(until=lambda lines: len(lines) >= 3)
    assert len(lines) <= 3 and all('"GET /index.html HTTP/1.1"' in line for line in lines), lines


@pytest.mark.timing
def test_the_twenty_slots_and_their_503_are_shared_by_both_ports(make_server, pki):
    server = https_server(make_server, pki)
    (server.htdocs / "big.bin").write_bytes(b"x" * 8_000_000)
    tls = OverTls(server, client_context(pki))
    held = [hold_busy_worker(server) for _ in range(19)]
    # The twentieth over TLS: a download it does not read.
    connection = tls.connect()
    connection.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    assert connection.recv(16).startswith(b"HTTP/1.1 200")
    held.append(connection)
    for port_of in [tls, server]:
        answer = port_of.exchange(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer[:60]
    assert server.stdout().count("503\n") == 2
    for connection in held:
        connection.close()
    assert wait_for(lambda: tls.get("/index.html").startswith(b"HTTP/1.1 200 OK"), timeout=15)


# ---- the raw-request table over TLS ----

@pytest.fixture(scope="module")
def shared_tls_server(make_module_server, pki):
    server = https_server(make_module_server, pki)
    return OverTls(server, client_context(pki))


@pytest.mark.timing
@pytest.mark.parametrize("name, steps, statuses, connection", test_abuse_raw.CASES,
                         ids=[case[0] for case in test_abuse_raw.CASES])
def test_raw_request_over_tls(shared_tls_server, name, steps, statuses, connection):
    test_abuse_raw.test_raw_request(shared_tls_server, name, steps, statuses, connection)


@pytest.mark.timing
def test_tls_senders_that_never_finish_hold_no_worker(shared_tls_server):
    test_abuse_raw.test_senders_that_never_finish_hold_no_worker(shared_tls_server)
