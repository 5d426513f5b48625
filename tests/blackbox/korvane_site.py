"""A server over a Korvane folder written by the simulator, with the
simulator playing Korvane, for the abuse tables that need the /api/ and
/bdv/ requests. Shared by the test_abuse_*.py files and test_concurrency.py."""

import hashlib
import json
import queue
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import KORVANE_SIM, host_path, launcher

BOM = b"\xef\xbb\xbf"


class Simulator:
    """korvane-sim run; its output lines (notices, tuner events) are kept."""

    def __init__(self, env, folder, args=()):
        self.process = subprocess.Popen([*launcher(KORVANE_SIM), "run", str(folder), *args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready", timeout=30)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def drain(self, wait=0.0):
        """Every line printed so far (after waiting `wait` seconds)."""
        time.sleep(wait)
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return list(self.seen)

    def expect(self, prefix, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        pytest.fail("korvane-sim never printed %r" % prefix)

    def notices(self):
        return [line for line in self.drain() if line.startswith("notice")]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def init_folder(folder, events_per_day=12):
    subprocess.run([*launcher(KORVANE_SIM), "init", str(folder), "--events-per-day", str(events_per_day)],
                   check=True, timeout=120, stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture
def site(make_server, tmp_path):
    """Factory: site(sim_args=(), extra=(), start_sim=True) gives
    (server, simulator or None, folder)."""
    started = []
    runtimes = []

    def make(sim_args=(), extra=(), start_sim=True):
        folder = init_folder(tmp_path / ("korvane%d" % len(started)))
        server = make_server(start=False, extra=["KORVANEPATH=%s" % host_path(folder), *extra])
        # A short runtime folder: a socket path has room for 107 bytes, and
        # pipe numbers grow with every tuner open.
        runtime = tempfile.mkdtemp(prefix="zl")
        runtimes.append(runtime)
        server.env["XDG_RUNTIME_DIR"] = runtime
        simulator = Simulator(server.env, folder, sim_args) if start_sim else None
        started.append(simulator)
        server.start()
        return server, simulator, folder

    yield make
    for simulator in started:
        if simulator:
            simulator.stop()
    for server_runtime in runtimes:
        shutil.rmtree(server_runtime, ignore_errors=True)


def answer(server, target, timeout=10.0):
    """(status line, body) of one GET on a new connection, read to the close."""
    from conftest import read_response
    with server.connect(timeout) as connection:
        connection.sendall(b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = read_response(connection, timeout)
    return head.split("\r\n", 1)[0], body


def api_value(body):
    """The JSON value of an /api/ body after its byte-order mark; None for
    the mark alone (an event detail that found nothing)."""
    assert body.startswith(BOM), body[:40]
    if body == BOM:
        return None
    return json.loads(body[3:].decode("utf-8"))


def ticket(server):
    line, body = answer(server, "/api/onetimeTicket")
    assert line == "HTTP/1.1 200 OK"
    value = api_value(body)
    assert isinstance(value, str) and len(value) == 64
    return value


def database_state(folder):
    """The schema text and the row count of each table of Korvane's database."""
    with sqlite3.connect(folder / "Korvane.db") as db:
        schema = db.execute("select type, name, sql from sqlite_master order by name").fetchall()
        counts = {name: db.execute('select count(*) from "%s"' % name).fetchone()[0]
                  for kind, name, _ in schema if kind == "table"}
    return hashlib.sha256(repr(schema).encode()).hexdigest(), counts
