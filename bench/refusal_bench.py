#!/usr/bin/env python3
"""Refused connections: with all 20 slots held, clients that connect and
say nothing, beside a normal client's wait for its answer (200 or 503).

Each point holds the 20 slots with downloads nobody reads (their workers
wait to send), opens silent connections at the given rate for `--seconds`,
and meanwhile a normal client sends "GET /" on a new connection every
100 ms and times its answer; then everything is closed and the slots come
free. The builds are measured point by point, interleaved. "at once" opens
that many silent connections together, then times one client.

Usage: bench/refusal_bench.py [--seconds 3] [--rates 0,40,100,400]
                              [--binary build/linux/zentrolink] [--ref REVISION]
--ref (or ZL_BENCH_REF, as `make bench REF=main` sets it) builds that
revision with bench/build-ref.sh and measures it first."""

import argparse
import os
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _harness as h  # noqa: E402

BIG = 48 << 20


def hold_slots(port, count=20, attempts=400):
    held = []
    for _ in range(attempts):
        connection = socket.socket()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        connection.settimeout(5)
        connection.connect(("127.0.0.1", port))
        connection.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            start = connection.recv(16)
        except OSError:
            start = b""
        if start.startswith(b"HTTP/1.1 200"):
            held.append(connection)
            if len(held) == count:
                return held
        else:
            connection.close()
            time.sleep(0.02)
    raise RuntimeError("could not hold %d slots" % count)


def timed_get(port, timeout=10.0):
    """Seconds until the answer's status line came, or None on time-out."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
            connection.settimeout(timeout)
            connection.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            if not connection.recv(16).startswith(b"HTTP/1.1 "):
                return None
    except OSError:
        return None
    return time.monotonic() - started


def measure(port, rate, seconds, at_once):
    held = hold_slots(port)
    silent, waits = [], []
    stop = threading.Event()

    def open_silent():
        if at_once:
            for _ in range(rate):
                try:
                    silent.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    pass
            return
        started = time.monotonic()
        opened = 0
        while not stop.is_set() and rate:
            due = started + opened / rate
            if time.monotonic() < due:
                time.sleep(min(0.005, due - time.monotonic()))
                continue
            try:
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=2))
            except OSError:
                pass
            opened += 1

    opener = threading.Thread(target=open_silent)
    opener.start()
    if at_once:
        opener.join()
        waits.append(timed_get(port, timeout=30))
    else:
        deadline = time.monotonic() + seconds
        clients = []
        while time.monotonic() < deadline:
            result = []
            client = threading.Thread(target=lambda result=result: result.append(timed_get(port)))
            client.start()
            clients.append((client, result))
            time.sleep(0.1)
        for client, result in clients:
            client.join()
            waits.append(result[0])
        stop.set()
        opener.join()
    for connection in silent + held:
        connection.close()
    time.sleep(1.5)  # the refused and held connections end
    answered = sorted(w for w in waits if w is not None)
    timeouts = len(waits) - len(answered)
    if not answered:
        return None, None, timeouts, len(waits)
    p90 = answered[min(len(answered) - 1, int(len(answered) * 0.9))]
    return statistics.median(answered), p90, timeouts, len(waits)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rates", default="0,40,100,400")
    parser.add_argument("--at-once", type=int, default=400)
    parser.add_argument("--binary", action="append", default=None)
    parser.add_argument("--ref", default=os.environ.get("ZL_BENCH_REF") or None)
    options = parser.parse_args()
    binaries, labels = h.binaries_with_ref(options.binary, options.ref)
    rates = [int(r) for r in options.rates.split(",") if r]
    print("Refused connections: %s; all 20 slots held; a client every 100 ms for %.0f s"
          % (", ".join(labels), options.seconds))
    print("Machine: %s; load average %s" % (h.machine_line(), h.load_average()))
    sys.stdout.flush()
    rows = []
    with h.Servers() as servers:
        root = servers.document_root({"index.html": b"ok\n"})
        with open(root / "big.bin", "wb") as big:
            big.truncate(BIG)
        os.chmod(root / "big.bin", 0o644)
        ours = [servers.start_zentrolink(root, binary=b, name="zentrolink%d" % i) for i, b in enumerate(binaries)]
        points = [(rate, False) for rate in rates] + ([(options.at_once, True)] if options.at_once else [])
        for rate, at_once in points:
            cells = []
            for server in ours:
                median, p90, timeouts, tried = measure(server.port, rate, options.seconds, at_once)
                if median is None:
                    cells.append("- | - | %d of %d" % (timeouts, tried))
                else:
                    cells.append("%.1f ms | %.1f ms | %d of %d" % (median * 1000, p90 * 1000, timeouts, tried))
            name = "%d at once" % rate if at_once else "%d/s" % rate
            rows.append("| %s | %s |" % (name, " | ".join(cells)))
            print("  %s done" % name)
            sys.stdout.flush()
    print()
    print("| silent connections | " + " | ".join("%s median | p90 | timed out" % l for l in labels) + " |")
    print("|---" * (1 + 3 * len(labels)) + "|")
    for row in rows:
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
