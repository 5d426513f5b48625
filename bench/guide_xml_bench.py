#!/usr/bin/env python3
"""The XMLTV guide (/iptv/guide.xml) on guides of growing size: the time
for a week of it, end to end (connect, send, read to the close), and the
server's resident memory, which must not grow with the guide since the
file is sent while it is read from the database.

For each size (--events-per-day, a list; 432 is the real-sized guide of
api_bench.py, some 100,000 events in eight days) a Korvane folder is made
with korvane-sim, a server started on it, and /iptv/guide.xml?days=7
fetched --requests times. Printed: the file's size and programmes, the
median and spread of the times, and the server's resident memory, sampled
every 2 ms while the guides are sent: its own (anonymous) memory idle and
at its peak, and the peak of the database's pages it reads through its
memory map (the database is mapped, PRAGMA mmap_size: those pages are the
file's in the page cache, shared and given back whenever the system needs
them, and they follow the database read, not the answer).

Target: a week of the real-sized guide in well under a second (below
0.5 s); the server's own memory at its peak within 2 MB across the sizes.

Usage: bench/guide_xml_bench.py [--events-per-day K,K,...] [--requests N] [--strict]"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from _harness import free_port, wait_for_port

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "linux"
SERVER = BUILD / "zentrolink"
SIM = BUILD / "korvane-sim"


def memory_kib(pid):
    """(anonymous, file-backed) resident KiB of a process."""
    found = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(("RssAnon:", "RssFile:")):
                found[line.split(":")[0]] = int(line.split()[1])
    return found.get("RssAnon", 0), found.get("RssFile", 0)


class Sampler(threading.Thread):
    """The highest resident memory of `pid` while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.anon = self.file = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            anon, file = memory_kib(self.pid)
            self.anon, self.file = max(self.anon, anon), max(self.file, file)
            time.sleep(0.002)


def fetch(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
        data = bytearray()
        while True:
            chunk = connection.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head[:80]
    return body


def measure(root, events_per_day, requests):
    korvane = root / ("korvane%d" % events_per_day)
    subprocess.run([str(SIM), "init", str(korvane), "--events-per-day", str(events_per_day)], check=True,
                   stdout=subprocess.DEVNULL)
    work = root / ("server%d" % events_per_day)
    (work / "htdocs").mkdir(parents=True)
    port = free_port()
    (work / "Zentrolink.ini").write_text("HTTPPORT=%d\nDOCUMENTROOT=%s\nKORVANEPATH=%s\nLOGPATH=%s\n" % (
        port, work / "htdocs", korvane, work / "logs"))
    runtime = work / "run"
    runtime.mkdir(mode=0o700)
    server = subprocess.Popen([str(SERVER)], cwd=work, env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        time.sleep(1.2)  # the probe connection's worker ends
        idle = memory_kib(server.pid)[0]
        sampler = Sampler(server.pid)
        sampler.start()
        times = []
        body = b""
        for _ in range(requests):
            started = time.perf_counter()
            body = fetch(port, "/iptv/guide.xml?days=7")
            times.append(time.perf_counter() - started)
        sampler.stopping.set()
        sampler.join()
    finally:
        server.terminate()
        server.wait(timeout=10)
    return {"events_per_day": events_per_day, "bytes": len(body), "programmes": body.count(b"<programme "),
            "median": statistics.median(times), "spread": max(times) - min(times), "idle": idle,
            "peak": sampler.anon, "mapped": sampler.file}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events-per-day", default="54,432,1440")
    parser.add_argument("--requests", type=int, default=9)
    parser.add_argument("--strict", action="store_true")
    options = parser.parse_args()
    for needed in (SERVER, SIM):
        if not needed.exists():
            sys.exit("%s is missing: run make build first" % needed)
    sizes = [int(size) for size in options.events_per_day.split(",")]
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for size in sizes:
            print("guide of %d events a service and day..." % size, file=sys.stderr, flush=True)
            results.append(measure(Path(folder), size, options.requests))
    print("/iptv/guide.xml?days=7, %d requests each, one after another" % options.requests)
    print("%-11s %8s %11s %9s %9s %9s %9s %10s" % ("events/day", "file MB", "programmes", "median s", "spread s",
                                                  "own MB", "own peak", "mapped MB"))
    for r in results:
        print("%-11d %8.1f %11d %9.3f %9.3f %9.1f %9.1f %10.1f" % (
            r["events_per_day"], r["bytes"] / 1e6, r["programmes"], r["median"], r["spread"], r["idle"] / 1024,
            r["peak"] / 1024, r["mapped"] / 1024))
    peaks = [r["peak"] / 1024 for r in results]
    real = next((r for r in results if r["events_per_day"] == 432), results[-1])
    time_ok = real["median"] < 0.5
    memory_ok = max(peaks) - min(peaks) < 2
    print("targets: a week of the %d-a-day guide under 0.5 s: %s; own memory flat across sizes (within 2 MB): %s" % (
        real["events_per_day"], "met" if time_ok else "MISSED", "met" if memory_ok else "MISSED"))
    if options.strict and not (time_ok and memory_ok):
        sys.exit(1)


if __name__ == "__main__":
    main()
