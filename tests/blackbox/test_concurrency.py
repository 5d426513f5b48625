"""Twenty clients at once against one server with digest authentication and
the simulated Korvane, each mixing static files, /api/ reads, ticket
changes and relay opens and closes, while the settings are reloaded under
them. Every answer is whole and well formed, the /api/ answers parse, and
the server lives on. `make check-deep` runs this against the ThreadSanitizer
build, where any report fails it."""

import hashlib
import json
import os
import random
import signal
import threading
import time

import pytest

from conftest import WIN64, read_response
from korvane_site import site  # noqa: F401 (fixture)

USER = "alice"
PASSWORD = "pw"
REALM = "Korvane Remote controller"
CLIENTS = 20
ROUNDS = int(os.environ.get("ZL_CONCURRENCY_ROUNDS", "25"))
BOM = b"\xef\xbb\xbf"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Client:
    """One client: digest answers computed here, a challenge taken again
    whenever the server says 401 (the nonce may change)."""

    def __init__(self, server):
        self.server = server
        self.nonce = None
        self.count = 0

    def authorization(self, target):
        self.count += 1
        nc = "%08x" % self.count
        ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5("GET:" + target)
        response = md5("%s:%s:%s:c0ffee:auth:%s" % (ha1, self.nonce, nc, ha2))
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
                'cnonce="c0ffee", response="%s"\r\n' % (USER, REALM, self.nonce, target, nc, response))

    def get(self, target):
        """(status line, head, body) of one request, authenticated."""
        # Each reload draws a new nonce: a slow client may meet several.
        for _ in range(10):
            request = "GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (target, self.authorization(target) if self.nonce
                                                                 else "")
            with self.server.connect(timeout=15) as connection:
                connection.sendall(request.encode("latin-1"))
                head, body = read_response(connection, timeout=15)
            line = head.split("\r\n", 1)[0]
            if line == "HTTP/1.1 401 Unauthorized":
                self.nonce = head.split('nonce="', 1)[1].split('"', 1)[0]
                continue
            return line, head, body
        raise AssertionError("refused ten times: " + target)


def check_api(line, head, body, target):
    assert line == "HTTP/1.1 200 OK", (target, line)
    assert "Content-Length: %d\r\n" % len(body) in head, target
    assert body.startswith(BOM), (target, body[:40])
    # The mark alone is an event detail's empty answer; anything else parses.
    if body != BOM:
        try:
            json.loads(body[3:].decode("utf-8"))
        except ValueError:
            raise AssertionError("%s answered %r" % (target, body[:200]))


def static_files(client, rng):
    target = rng.choice(["/", "/index.html", "/big.js", "/sub/page.css"])
    line, head, body = client.get(target)
    # A worker busy with another client's file may be the 21st: 503.
    assert line in ("HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable"), (target, line)
    if line.endswith("200 OK"):
        assert "Content-Length: %d\r\n" % len(body) in head


def api_reads(client, rng):
    target = rng.choice([
        "/api/channelList", "/api/channelList2?mode=3", "/api/eventList?sid=1024&day=%d" % rng.randint(-1, 7),
        "/api/eventSearch?sid=65535&keyword=%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9", "/api/programList",
        "/api/eventDetail?sid=1024&eid=%d" % rng.randint(1, 50), "/api/liveCheck", "/api/autoprogList",
    ])
    line, head, body = client.get(target)
    if line != "HTTP/1.1 503 Service Unavailable":
        check_api(line, head, body, target)


def ticket_changes(client, rng):
    line, head, ticket = client.get("/api/onetimeTicket")
    if line == "HTTP/1.1 503 Service Unavailable":
        return
    check_api(line, head, ticket, "/api/onetimeTicket")
    try:
        ticket = json.loads(ticket[3:].decode())
    except ValueError:
        raise AssertionError("onetimeTicket answered %r" % ticket[:200])
    target = rng.choice([
        "/api/autoprogRegist?num=0&sid=1024&keyword=%%E3%%83%%86%%E3%%82%%B9%%E3%%83%%88%d&genre=-1&ticket=%s",
        "/api/programDelete?num=%d&sid=1024&eid=1&ticket=%s",
    ])
    target = target % (rng.randint(1, 9), ticket)
    line, head, body = client.get(target)
    if line != "HTTP/1.1 503 Service Unavailable":
        check_api(line, head, body, target)


def relay_open_close(client, rng):
    # A client address of this host that nobody listens on: the sender
    # fails its connect and gives the session back by itself as well.
    target = rng.choice(["/bdv/connect?type=1&port=9&size=8", "/bdv/cnval", "/bdv/close",
                         "/bdv/devchan?space=0&channel=0"])
    line, head, body = client.get(target)
    assert line in ("HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable"), (target, line)
    assert "Connection: Close\r\n" in head
    if line.endswith("200 OK") and target.startswith("/bdv/connect") and body == BOM + b"1":
        RELAYS_OPENED.append(target)


RELAYS_OPENED = []
MIX = [static_files, api_reads, ticket_changes, relay_open_close]


@pytest.fixture
def busy_site(site):
    server, simulator, _ = site(start_sim=True, extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD])
    (server.htdocs / "big.js").write_bytes(b"//" + b"x" * (600 << 10))
    (server.htdocs / "sub").mkdir()
    (server.htdocs / "sub" / "page.css").write_bytes(b"p{}")
    return server, simulator


def test_twenty_clients_mixing_everything_while_the_settings_reload(busy_site):
    busy_site, simulator = busy_site
    faults = []

    def run(index):
        rng = random.Random(index)
        client = Client(busy_site)
        try:
            for _ in range(ROUNDS):
                rng.choice(MIX)(client, rng)
        except Exception as error:  # reported below with the client's number
            faults.append((index, repr(error)))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    if not WIN64:
        # Reloads swap the settings snapshot under the running requests.
        for _ in range(5):
            time.sleep(0.3)
            busy_site.process.send_signal(signal.SIGHUP)
    for thread in threads:
        thread.join(300)
    assert faults == []
    assert RELAYS_OPENED, "no relay was opened"
    assert busy_site.process.poll() is None
    assert Client(busy_site).get("/")[0] == "HTTP/1.1 200 OK"
