"""Worker exhaustion, again and again: twenty connections hold every worker,
the twenty-first is answered 503, service comes back when they go; after a
thousand such cycles the server has as many threads and open descriptors as
before."""

import os
import socket
import struct
import time


from conftest import posix_only, read_response, request_unread_download

BIG = 48 << 20
CYCLES = int(os.environ.get("ZL_WORKER_CYCLES", "1000"))


def hold_busy_workers(server, count, attempts=200):
    """`count` connections whose workers are stuck sending a file nobody
    reads (a worker idling between keep-alive requests would leave after a
    second). They are opened together; one answered 503 because a slot
    freed a moment ago was not free yet is opened again."""
    held = []
    for _ in range(attempts):
        pending = [request_unread_download(server) for _ in range(count - len(held))]
        for connection in pending:
            start = connection.recv(16)
            if start.startswith(b"HTTP/1.1 200"):
                held.append(connection)
            else:
                assert start.startswith(b"HTTP/1.1 503"), start
                connection.close()
        if len(held) == count:
            return held
        time.sleep(0.01)
    raise AssertionError("no worker became free")


def refused(server):
    with server.connect() as connection:
        connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _ = read_response(connection)
    return head.startswith("HTTP/1.1 503 Service Unavailable\r\n")


def cycle(server):
    busy = hold_busy_workers(server, 20)
    try:
        assert refused(server)
    finally:
        for connection in busy:
            # A reset, as a client that vanishes gives it: the worker's
            # next send fails and it ends.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()


def served(server, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with server.connect() as connection:
            connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head, _ = read_response(connection)
        if head.startswith("HTTP/1.1 200 OK"):
            return True
        time.sleep(0.05)
    return False


def counts(server):
    pid = server.process.pid
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def lowest_counts(server, seconds, target=None):
    """The lowest thread and descriptor counts seen within `seconds` (workers
    end a moment after their client goes), sampled between requests; stops
    early once both are down to `target`."""
    lowest = counts(server)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if target and lowest[0] <= target[0] and lowest[1] <= target[1]:
            break
        time.sleep(0.2)
        served(server)
        time.sleep(0.2)
        now = counts(server)
        lowest = (min(lowest[0], now[0]), min(lowest[1], now[1]))
    return lowest


@posix_only
def test_a_thousand_exhaustion_cycles_leave_threads_and_descriptors_as_they_were(make_server):
    server = make_server()
    (server.htdocs / "big.bin").write_bytes(b"z" * BIG)
    # The first cycle starts whatever the server keeps for later ones.
    cycle(server)
    assert served(server)
    baseline = lowest_counts(server, 2.0)
    started = time.monotonic()
    for _ in range(CYCLES - 1):
        cycle(server)
    elapsed = time.monotonic() - started
    assert served(server)
    after = lowest_counts(server, 10.0, target=baseline)
    assert after[0] <= baseline[0] and after[1] <= baseline[1], (baseline, after, elapsed)
    assert server.process.poll() is None
    refusals = [line for line in server.log_lines(
        until=lambda lines: sum('" 503 0 ' in line for line in lines) >= CYCLES) if '" 503 0 ' in line]
    assert len(refusals) >= CYCLES
