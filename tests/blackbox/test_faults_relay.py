"""The relay against a ring that does not stay as it was mapped, and the
owner rule across sessions.

Korvane's ring is a file under R/shm on Linux, and any process of the same
user can cut it short or replace it while a relay reads it (Korvane
restarting, or `truncate`). Reading a mapped page past a file's end raises
SIGBUS: whatever happens to the ring, the relay must end with its tuner
given back and the server must go on serving.

Here the test itself plays the ring's writer: the simulator runs at bitrate
0 (it offers the window, the pipe and the ring but writes no packets), and
the test stores packets and write positions through the file with pwrite,
which never faults, so that it decides exactly which slots the sender reads
and when the cut comes."""

import os
import queue
import re
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KORVANE_SIM, launcher, posix_only

# Relays run on the stream's own timers.
pytestmark = pytest.mark.timing

PACKET = 188
BOM = b"\xef\xbb\xbf"
SLOTS = 16384
AREA_SIZE = 8 + SLOTS * PACKET   # 3,080,200
RING_SIZE = 4 * AREA_SIZE        # 12,320,800
PAGE = 4096


class Sim:
    """A running `korvane-sim run`, its output lines kept for wait_for."""

    def __init__(self, env, folder, *args):
        self.process = subprocess.Popen([*launcher(KORVANE_SIM), "run", str(folder), *map(str, args)], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for("ready")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\r\n"))

    def wait_for(self, prefix, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        pytest.fail(f"korvane-sim did not print {prefix!r}; saw {self.seen[-10:]}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        # Whatever ended the relays, every tuner was given back.
        seen = " ".join(self.seen)
        assert seen.count("pipe-connected") == seen.count("pipe-closed"), seen


def bdv(server, target, source="127.0.0.1"):
    """The body text after the byte order mark of one /bdv/ request."""
    with socket.socket() as connection:
        connection.settimeout(30)
        connection.bind((source, 0))
        connection.connect(("127.0.0.1", server.port))
        connection.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode())
        data = b""
        while chunk := connection.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body.startswith(BOM), data
    return body[len(BOM):].decode()


def open_stream(server, source="127.0.0.1"):
    """A TCP relay to a listener of ours: (listener, accepted connection)."""
    listener = socket.socket()
    listener.bind((source, 0))
    listener.listen(1)
    listener.settimeout(15)
    assert bdv(server, "/bdv/connect?port=%d&size=1" % listener.getsockname()[1], source) == "1"
    connection, _ = listener.accept()
    return listener, connection


def read_for(connection, seconds):
    """(bytes received, whether the sender closed its end) within `seconds`."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        connection.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


class RingWriter:
    """Writes area 0 of the ring file the way Korvane does: packets first,
    then the write position, all through the descriptor."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)
        self.index = struct.unpack("<I", os.pread(self.fd, 4, 0))[0] % SLOTS

    def put(self, count):
        for _ in range(count):
            packet = bytes([0x47, 0x01, 0x00, 0x10]) + bytes([self.index & 0xFF]) * (PACKET - 4)
            os.pwrite(self.fd, packet, 8 + self.index * PACKET)
            self.index = (self.index + 1) % SLOTS
        self.move_to(self.index)

    def move_to(self, index):
        os.pwrite(self.fd, struct.pack("<I", index), 0)
        self.index = index

    def close(self):
        os.close(self.fd)


@pytest.fixture
def korvane(make_server, tmp_path):
    """(server, ring path, start_sim) with a Korvane folder of its own."""
    folder = tmp_path / "korvane"
    subprocess.run([*launcher(KORVANE_SIM), "init", str(folder), "--events-per-day", "1"], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)
    server = make_server()
    sims = []

    def start_sim(*args):
        if sims:
            sims[-1].stop()
        sims.append(Sim(server.env, folder, *args))
        return sims[-1]

    yield server, Path(server.env["XDG_RUNTIME_DIR"]) / "korvane" / "shm" / "Korvane-SMH", start_sim
    if sims:
        sims[-1].stop()


# What happens to the ring once the stream runs, and what comes after.
# Each cut leaves the pages the relay reads next wholly past the new end (a
# page that holds the end reads zeros beyond it, without a fault).
CUTS = [
    # Korvane re-creating its ring over the old one: the write position
    # itself is gone.
    ("cut to nothing", 0, None),
    # The end falls at the page of the next slot to send, and the write
    # position moves past it, as if Korvane had written more.
    ("cut at the next slot, the write position moves on", "next slot", "move"),
    # Nothing more is written: the stream idles on a header that is still
    # there, while the rest of the ring is gone.
    ("cut short, the stream idle", 1_000_000, None),
    # A channel switch reads the write position of an area that is gone.
    ("cut inside the last area, then a switch to it", 3 * AREA_SIZE - 40 * PAGE, "switch"),
    # Korvane restarting: its ring file removed (the relay's view still
    # holds the old one, which nobody writes any more).
    ("removed", None, None),
]


@posix_only  # a Windows file mapping cannot be shortened or removed under a view
@pytest.mark.parametrize("what, length, then", CUTS, ids=[case[0] for case in CUTS])
def test_ring_cut_under_a_tcp_relay_ends_it_and_the_server_serves_on(korvane, what, length, then):
    server, ring, start_sim = korvane
    sim = start_sim("--bitrate", 0)
    listener, connection = open_stream(server)
    sim.wait_for("pipe-connected")
    writer = RingWriter(ring)
    # Packets until the stream is seen to run (it starts 1.5 s after the
    # connect, from the write position of that moment).
    connection.settimeout(0.1)
    deadline = time.monotonic() + 15
    received = b""
    while len(received) < 20 * PACKET:
        assert time.monotonic() < deadline, "no stream"
        writer.put(10)
        try:
            received += connection.recv(65536)
        except socket.timeout:
            pass
    assert received[0] == 0x47

    if length is None:
        os.unlink(ring)
    elif length == "next slot":
        # Everything written so far has been sent (one packet per send).
        connection.settimeout(0.5)
        while True:
            try:
                received += connection.recv(65536)
            except socket.timeout:
                break
        assert len(received) % PACKET == 0 and received[-1] == (writer.index - 1) & 0xFF
        os.truncate(ring, (8 + writer.index * PACKET) // PAGE * PAGE)
    else:
        os.truncate(ring, length)
    if then == "move":
        writer.move_to(writer.index + 5)
    elif then == "switch":
        bdv(server, "/bdv/devchan?space=3&channel=0")
    writer.close()

    # The relay ends: the stream closes and the tuner is given back.
    assert read_for(connection, 10)[1], what
    sim.wait_for("pipe-closed", timeout=10)
    connection.close()
    listener.close()
    assert server.process.poll() is None, "the server died (%s)" % server.process.returncode
    assert re.fullmatch(r"\d+\.\d\d", bdv(server, "/bdv/cnval"))
    # Korvane restarts with a whole ring, and a new relay runs from it.
    sim = start_sim("--bitrate", 1)
    listener, connection = open_stream(server)
    # The area of the last switch stays the relay's: back to Korvane's.
    assert bdv(server, "/bdv/devchan?space=0&channel=0") == "1"
    data, ended = read_for(connection, 3.5)
    assert data[:1] == b"\x47" and not ended
    assert bdv(server, "/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    connection.close()
    listener.close()


def test_the_last_client_cannot_close_or_tune_the_next_clients_relay(korvane):
    """The owner rule follows the session: once another address has opened
    the next relay, the first client's close and tune are refused."""
    server, _, start_sim = korvane
    sim = start_sim("--bitrate", 1)
    listener, connection = open_stream(server)
    assert bdv(server, "/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    connection.close()
    listener.close()
    listener, connection = open_stream(server, source="127.0.0.2")
    sim.wait_for("pipe-connected")
    assert bdv(server, "/bdv/close") == "1"
    assert bdv(server, "/bdv/devchan?space=2&channel=1") == "0"
    assert bdv(server, "/bdv/cnval") == "0.00"
    # The stream runs on, untouched, and its own client still owns it: the
    # first tune Korvane hears of is this one.
    data, ended = read_for(connection, 3.0)
    assert data and not ended
    assert bdv(server, "/bdv/devchan?space=1&channel=0", source="127.0.0.2") == "1"
    assert sim.wait_for("tune ") == "tune 1 0 1"
    assert bdv(server, "/bdv/close", source="127.0.0.2") == "1"
    sim.wait_for("pipe-closed")
    connection.close()
    listener.close()
