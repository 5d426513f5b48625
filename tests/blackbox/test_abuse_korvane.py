"""A Korvane that misbehaves, played by a small fake host in this file
(the Linux host link: window socket, tuner pipe socket and ring file): one
that never answers a message, one that answers garbage, one whose ring
holds random bytes and random write positions, and one that exits in the
middle of a relay. Every request still answers within the boundary's
bounded waits, the relay ends cleanly, and the server lives on."""

import os
import random
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

from conftest import posix_only
from korvane_site import answer, api_value, site  # noqa: F401 (fixture)

# Every answer within its bounded wait: timed, so it runs in the timing group.
pytestmark = pytest.mark.timing

TITLE = "Korvane 番組表".encode()
QUERY_WPARAM, QUERY_LPARAM = 0x4B5A0110, 0x0000C0DE
GUARD_WPARAM, GUARD_LPARAM = 0x4B5A0234, 0x5A5A5A5A
AREA_SIZE = 8 + 16384 * 188
RING_SIZE = 4 * AREA_SIZE
# The boundary's waits are 1 s to find the window, 2 s a message and 5 s to
# open and tune a tuner; a request makes a few of them at most.
BOUND = 16.0

REQUESTS = ["/api/liveCheck", "/api/programList", "/api/autoprogRegist?num=0&sid=1024&keyword=x&ticket=0",
            "/bdv/connect?type=1&port=9&size=1", "/bdv/devchan?space=0&channel=1", "/bdv/cnval", "/bdv/close"]


class FakeKorvane:
    """Korvane's side of the Linux host link, misbehaving as told:
    "silent" (never answers), "garbage" (random answers), "ring" (answers
    right; its ring holds random bytes and random write positions)."""

    def __init__(self, runtime, mode, seed=1):
        self.mode = mode
        self.rng = random.Random(seed)
        self.folder = Path(runtime) / "korvane"
        for sub in ("", "pipe", "shm"):
            (self.folder / sub).mkdir(mode=0o700, exist_ok=True)
        self.held = []
        self.running = True
        self.window = self._listen(self.folder / "Korvane.window")
        self.pipe = None
        self.ring = None
        threading.Thread(target=self._serve_window, daemon=True).start()

    def _listen(self, path):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(path))
        listener.listen(16)
        return listener

    def _serve_window(self):
        while self.running:
            try:
                connection, _ = self.window.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        connection.settimeout(3)
        try:
            request = b""
            while len(request) < 12:
                chunk = connection.recv(12 - len(request))
                if not chunk:
                    connection.close()  # the probe that finds the window
                    return
                request += chunk
        except OSError:
            connection.close()
            return
        message, wparam, lparam = struct.unpack("<III", request)
        if self.mode == "silent":
            self.held.append(connection)  # kept open, never answered
            return
        if self.mode == "garbage":
            reply = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(0, 24)))
            if message == 0x000D and self.rng.random() < 0.5:
                reply = struct.pack("<I", self.rng.choice([wparam, wparam + 1, 0xFFFFFFFF, 1 << 20])) + TITLE
        else:
            reply = struct.pack("<I", self._result(message, wparam, lparam))
            if message == 0x000D:
                title = TITLE[:max(wparam - 1, 0)]
                reply = struct.pack("<I", len(title)) + title
        try:
            connection.sendall(reply)
        except OSError:
            pass
        connection.close()

    def _result(self, message, wparam, lparam):
        if message in (0x9110, 0x9211) and (wparam, lparam) == (QUERY_WPARAM, QUERY_LPARAM):
            return QUERY_WPARAM if message == 0x9110 else 2
        if message == 0x9234 and (wparam, lparam) == (GUARD_WPARAM, GUARD_LPARAM):
            self._open_tuner()
            return 1
        if message == 0x9235:
            return 1
        if message == 0x9236:
            return self.rng.randrange(1 << 32)
        return 0

    def _open_tuner(self):
        if self.pipe is None:
            self.pipe = self._listen(self.folder / "pipe" / "Korvane.BonDriver.1")
            threading.Thread(target=self._hold_pipe, daemon=True).start()
        if self.ring is None:
            path = self.folder / "shm" / "Korvane-SMH"
            with open(path, "wb") as ring:
                ring.write(os.urandom(RING_SIZE))
            os.chmod(path, 0o600)
            self.ring = open(path, "r+b")
            self.ring.seek(4)
            self.ring.write(struct.pack("<I", 16384))  # area 0 must say 16384 slots to be used
            self.ring.flush()
            threading.Thread(target=self._scribble, daemon=True).start()

    def _hold_pipe(self):
        while self.running:
            try:
                connection, _ = self.pipe.accept()
            except OSError:
                return
            self.held.append(connection)

    def _scribble(self):
        """Random write positions (any 32-bit value) and random packets."""
        rng = random.Random(7)
        while self.running and self.ring:
            try:
                area = rng.randrange(4)
                self.ring.seek(area * AREA_SIZE + (0 if area == 0 else rng.choice([0, 4])))
                self.ring.write(struct.pack("<I", rng.randrange(1 << 32)))
                self.ring.seek(area * AREA_SIZE + 8 + rng.randrange(16384) * 188)
                self.ring.write(os.urandom(188))
                self.ring.flush()
            except (OSError, ValueError):
                return
            time.sleep(0.001)

    def exit(self):
        """Korvane ends: its window, pipe and ring go away at once."""
        self.running = False
        for listener in (self.window, self.pipe):
            if listener:
                listener.close()
        for connection in self.held:
            connection.close()
        if self.ring:
            self.ring.close()
            self.ring = None
        for path in (self.folder / "Korvane.window", self.folder / "pipe" / "Korvane.BonDriver.1",
                     self.folder / "shm" / "Korvane-SMH"):
            if path.exists():
                path.unlink()


@pytest.fixture
def fake_site(site):
    fakes = []

    def make(mode):
        server, _, folder = site(start_sim=False)
        fake = FakeKorvane(server.env["XDG_RUNTIME_DIR"], mode)
        fakes.append(fake)
        return server, fake

    yield make
    for fake in fakes:
        fake.exit()


def timed(server, target):
    started = time.monotonic()
    line, body = answer(server, target, timeout=BOUND + 5)
    return line, body, time.monotonic() - started


@posix_only
@pytest.mark.parametrize("mode", ["silent", "garbage"])
def test_every_request_answers_within_its_bounded_wait(fake_site, mode):
    server, fake = fake_site(mode)
    for _ in range(2 if mode == "garbage" else 1):
        for target in REQUESTS:
            line, body, took = timed(server, target)
            assert line == "HTTP/1.1 200 OK", (target, line)
            assert took < BOUND, (target, took)
            if target.startswith("/bdv/connect"):
                assert api_value(body) == 0  # no relay with such a Korvane
    assert server.process.poll() is None
    assert answer(server, "/api/channelList")[0] == "HTTP/1.1 200 OK"


@posix_only
def test_requests_waiting_on_korvane_in_every_slot_leave_the_next_client_refused_at_once(fake_site):
    """Twenty requests each wait for a Korvane that never answers (their
    threads neither send nor receive meanwhile): a twenty-first client is
    still answered 503 at once, not left waiting until they give up."""
    server, fake = fake_site("silent")
    held = []
    try:
        for _ in range(20):
            connection = server.connect(BOUND + 5)
            connection.sendall(b"GET /api/liveCheck HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(connection)
        deadline = time.monotonic() + 1.5
        while len(fake.held) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(fake.held) == 20
        started = time.monotonic()
        line, _ = answer(server, "/", timeout=5)
        # A message waits 2 s: a 200 or a late answer means a held request
        # had to end before the client was looked at.
        assert line == "HTTP/1.1 503 Service Unavailable"
        assert time.monotonic() - started < 1.0
    finally:
        for connection in held:
            connection.close()
    assert server.process.poll() is None


def relay_to(server, listener):
    port = listener.getsockname()[1]
    line, body, took = timed(server, "/bdv/connect?type=1&port=%d&size=7" % port)
    assert line == "HTTP/1.1 200 OK" and took < BOUND
    return api_value(body)


@posix_only
def test_a_ring_of_random_bytes_and_positions_is_relayed_without_harm(fake_site):
    server, fake = fake_site("ring")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        assert relay_to(server, listener) == 1
        stream, _ = listener.accept()
        with stream:
            stream.settimeout(10)
            got = b""
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                try:
                    chunk = stream.recv(1 << 20)
                except socket.timeout:
                    break
                if not chunk:
                    break
                got += chunk
            # Whatever the packets hold, they flow.
            assert len(got) >= 188
            assert timed(server, "/bdv/cnval")[0] == "HTTP/1.1 200 OK"
            assert timed(server, "/bdv/devchan?space=3&channel=1")[0] == "HTTP/1.1 200 OK"
            line, body, _ = timed(server, "/bdv/close")
            assert api_value(body) == 1
    assert server.process.poll() is None


@posix_only
def test_korvane_exiting_mid_relay_leaves_a_relay_that_closes_cleanly(fake_site):
    server, fake = fake_site("ring")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        assert relay_to(server, listener) == 1
        stream, _ = listener.accept()
        with stream:
            stream.settimeout(5)
            assert stream.recv(188)
            fake.exit()
            time.sleep(0.5)
            for target in ("/bdv/cnval", "/bdv/devchan?space=1&channel=1"):
                line, _, took = timed(server, target)
                assert line == "HTTP/1.1 200 OK" and took < BOUND
            line, body, _ = timed(server, "/bdv/close")
            assert api_value(body) == 1
        # Korvane is gone: a new relay is refused at once, not hung.
        assert relay_to(server, listener) == 0
    assert server.process.poll() is None
    assert answer(server, "/api/channelList")[0] == "HTTP/1.1 200 OK"
