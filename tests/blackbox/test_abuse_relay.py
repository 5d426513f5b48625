"""Relay clients that vanish: one after another they open a relay, read a
little of the stream and go away without /bdv/close, half of them with a
reset. The server survives every one (a send to a reset client raises no
SIGPIPE), Korvane's tuner pipe is given back each time, and afterwards the
server holds as many threads and descriptors as before."""

import os
import socket
import struct
import time

from conftest import posix_only
from korvane_site import answer, api_value, site  # noqa: F401 (fixture)

CYCLES = int(os.environ.get("ZL_RELAY_CYCLES", "200"))
PACKET = 188


def open_relay(server, listener):
    """Asks for a relay to `listener`; a session still winding down answers
    0 for a moment, so ask again then."""
    port = listener.getsockname()[1]
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        line, body = answer(server, "/bdv/connect?type=1&port=%d&size=7" % port)
        assert line == "HTTP/1.1 200 OK"
        if api_value(body) == 1:
            return
        time.sleep(0.1)
    raise AssertionError("the relay never became free")


def vanish(server, listener, reset):
    open_relay(server, listener)
    stream, _ = listener.accept()
    stream.settimeout(10)
    got = b""
    while len(got) < 4 * PACKET:
        chunk = stream.recv(65536)
        assert chunk, "the stream ended before any packets"
        got += chunk
    assert got[0] == 0x47  # a packet's sync byte
    if reset:
        stream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    stream.close()


def counts(server):
    """(threads, descriptors other than the access log). Each worker slot
    keeps its own handle on the log and its thread between connections, so
    which slots happened to serve decides those; a leak per client shows in
    the rest."""
    pid = server.process.pid
    folder = "/proc/%d/fd" % pid
    descriptors = 0
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if not target.endswith("access.log"):
            descriptors += 1
    return len(os.listdir("/proc/%d/task" % pid)), descriptors


@posix_only
def test_two_hundred_relay_clients_that_vanish(site):
    server, simulator, _ = site(sim_args=["--bitrate", "8"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    try:
        vanish(server, listener, reset=False)
        simulator.expect("pipe-closed", timeout=15)
        time.sleep(0.5)
        baseline = counts(server)
        for cycle in range(CYCLES):
            try:
                vanish(server, listener, reset=cycle % 2 == 1)
            except AssertionError as error:
                raise AssertionError("cycle %d: %s; %s" % (cycle, error, simulator.drain()[-6:]))
            # The tuner pipe is given back before the next client comes.
            simulator.expect("pipe-closed", timeout=15)
    finally:
        listener.close()
    assert server.process.poll() is None
    # A thread or two more than at the start is a worker slot that a
    # request happened to start; a leak per client would be hundreds.
    deadline = time.monotonic() + 10
    settled = lambda now: now[0] <= baseline[0] + 2 and now[1] <= baseline[1]
    while not settled(counts(server)) and time.monotonic() < deadline:
        time.sleep(0.2)
    now = counts(server)
    assert settled(now), (baseline, now)
    line, body = answer(server, "/api/channelList")
    assert line == "HTTP/1.1 200 OK" and api_value(body)
