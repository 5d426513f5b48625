#!/usr/bin/env python3
"""Acceptance rate: how many new connections a second one Zentrolink serves,
each sending one request without keep-alive and reading the whole answer.
The main thread hands every connection to a worker and waits only until the
worker holds its copy, so this rate is bounded by the work itself, not by a
polling interval.

Usage: bench/accept_rate.py [--connections N] [--clients C]
Runs build/linux/zentrolink in a temporary folder on a free loopback port and
stops it afterwards; bounded in count and time."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BINARY = REPO / "build" / "linux" / "zentrolink"
REQUEST = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def one_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(REQUEST)
        while connection.recv(65536):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=3000)
    parser.add_argument("--clients", type=int, default=4)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "htdocs").mkdir()
        (root / "htdocs" / "index.html").write_bytes(b"x" * 2048)
        port = free_port()
        (root / "Zentrolink.ini").write_text(
            "HTTPPORT=%d\nDOCUMENTROOT=%s\nLOGPATH=%s\n" % (port, root / "htdocs", root / "logs"))
        server = subprocess.Popen([str(BINARY)], cwd=root, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(1.2)  # let the probe connection's worker end
            per_client = options.connections // options.clients
            errors = []

            def client():
                for _ in range(per_client):
                    try:
                        one_request(port)
                    except OSError as error:
                        errors.append(error)

            started = time.monotonic()
            threads = [threading.Thread(target=client) for _ in range(options.clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=120)
            elapsed = time.monotonic() - started
            done = per_client * options.clients - len(errors)
            print("%d connections in %.2f s: %.0f connections/s (%d errors)"
                  % (done, elapsed, done / elapsed, len(errors)))
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
