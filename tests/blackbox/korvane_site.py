"""The Korvane side of the black-box tests: the one wrapper of the simulator
(korvane-sim run), Korvane folders written by `korvane-sim init` (once per
session for each set of arguments, copied per test), and the `site` fixture:
a server over such a folder with the simulator playing Korvane. Shared by
every test file that needs the /api/ and /bdv/ requests or the simulator."""

import atexit
import hashlib
import json
import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, KORVANE_SIM, WIN64, host_path, launcher

BOM = b"\xef\xbb\xbf"
PROBE = BUILD / ("korvane-probe.exe" if WIN64 else "korvane-probe")
QUERY_WPARAM = 0x4B5A0110
NOTICE = 0x9111
# A notice kind no request sends: the probe sends it straight to the
# simulator to mark a point in its output.
MARKER_KIND = 7
# Wine starting a program on a crowded machine can take most of a minute.
READY_TIMEOUT = 60 if WIN64 else 30


class Simulator:
    """korvane-sim run in the given environment (a server's, for its runtime
    folder). Every output line (notices, tuner events) is kept with the time
    it arrived; the methods below wait for lines."""

    def __init__(self, env, folder, args=()):
        self.env = env
        self.process = subprocess.Popen([*launcher(KORVANE_SIM), "run", str(folder), *map(str, args)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.expect("ready", timeout=READY_TIMEOUT)
        # "ready <window path>" on Linux.
        self.window_path = Path(ready.split(" ", 1)[1]) if " " in ready else None

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\r\n")))

    def wait_for(self, prefix, timeout=15):
        """(time, line) of the next line beginning with `prefix`; the lines
        before it are kept in `seen` too."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail("korvane-sim never printed %r; saw %s" % (prefix, self.seen[-10:]))
            try:
                when, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return when, line

    def expect(self, prefix, timeout=10):
        """The next line beginning with `prefix`, passing over others."""
        return self.wait_for(prefix, timeout)[1]

    def next_line(self, prefix, timeout=10):
        """The very next line, which must begin with `prefix`."""
        try:
            _, line = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("korvane-sim printed nothing; waited for %r" % prefix)
        self.seen.append(line)
        assert line.startswith(prefix), line
        return line

    def quiet_for(self, prefix, seconds):
        """True when no line beginning with `prefix` comes within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            try:
                _, line = self.lines.get(timeout=left)
            except queue.Empty:
                return True
            self.seen.append(line)
            if line.startswith(prefix):
                return False

    def drain(self, wait=0.0):
        """Every line printed so far (after waiting `wait` seconds)."""
        time.sleep(wait)
        while True:
            try:
                self.seen.append(self.lines.get_nowait()[1])
            except queue.Empty:
                return list(self.seen)

    def notices(self):
        """Every change notice line printed so far."""
        return [line for line in self.drain() if line.startswith("notice")]

    def notice_kinds(self):
        """The kinds of the change notices received since the last call,
        in order: a marker notice is sent past Zentrolink, and everything
        before it is what Zentrolink sent."""
        subprocess.run([*launcher(PROBE), "send", str(NOTICE), str(QUERY_WPARAM), str(MARKER_KIND)],
                       env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        kinds = []
        while True:
            line = self.expect("notice ")
            kind = int(line.split()[1])
            if kind == MARKER_KIND:
                return kinds
            kinds.append(kind)

    def stop(self):
        """Ends it with SIGTERM; its exit code, or None when it did not end
        within 10 seconds and had to be killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


# Folders `korvane-sim init` wrote this session, by their arguments. The
# simulator's times follow the broadcast day (from 05:00 local time) that
# holds the moment of the init, so a new day writes a new folder.
_initialised = {}
_init_root = []


def init_folder(folder, events_per_day=12, args=(), env=None):
    """Korvane's folder as `korvane-sim init FOLDER --events-per-day N ARGS`
    writes it (N None: no --events-per-day), at `folder`: copied from this session's first init with the
    same arguments (on the same broadcast day, in the same time zone)."""
    env = env or os.environ
    args = [*(["--events-per-day", str(events_per_day)] if events_per_day is not None else []), *map(str, args)]
    day = time.strftime("%Y-%m-%d", time.localtime(time.time() - 18000))
    key = (tuple(args), env.get("TZ"), day)
    if key not in _initialised:
        if not _init_root:
            _init_root.append(tempfile.mkdtemp(prefix="zl-korvane-"))
        template = Path(_init_root[0]) / ("init%d" % len(_initialised))
        subprocess.run([*launcher(KORVANE_SIM), "init", str(template), *args], env=env, check=True,
                       timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        _initialised[key] = template
    shutil.copytree(_initialised[key], folder)
    return folder


_schema = []


def korvane_schema():
    """The statements that make Korvane's tables (and index), as the
    simulator writes them, for a test that writes a database of its own."""
    if not _schema:
        with tempfile.TemporaryDirectory(prefix="zl-schema-") as scratch:
            folder = init_folder(Path(scratch) / "korvane", events_per_day=2)
            db = sqlite3.connect(folder / "Korvane.db")
            _schema.extend(sql for (sql,) in db.execute(
                "select sql from sqlite_master where sql is not null order by type = 'index', rowid"))
            db.close()
    return list(_schema)


@atexit.register
def _remove_initialised():
    for root in _init_root:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def site(make_server, tmp_path):
    """Factory: site(sim_args=(), extra=(), start_sim=True, folder=None,
    events_per_day=12, tz=None) gives (server, simulator or None, folder).
    The folder is `folder` when given (a test's own), else a fresh copy of
    `korvane-sim init`'s; `tz` sets the server's and the simulator's TZ."""
    started = []

    def make(sim_args=(), extra=(), start_sim=True, folder=None, events_per_day=12, tz=None):
        if folder is None:
            folder = init_folder(tmp_path / ("korvane%d" % len(started)), events_per_day)
        server = make_server(start=False, extra=["KORVANEPATH=%s" % host_path(folder), *extra])
        if tz:
            server.env["TZ"] = tz
        simulator = Simulator(server.env, folder, sim_args) if start_sim else None
        started.append(simulator)
        server.start()
        return server, simulator, folder

    yield make
    for simulator in started:
        if simulator:
            simulator.stop()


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
