"""Fixtures that start the real Zentrolink binary in a private working
directory with its own port, settings file, document root and runtime
directory, and helpers that speak raw HTTP to it.

ZL_TARGET chooses the binary: "linux" (build/linux/zentrolink, default) or
"win64" (build/win64/zentrolink.exe under Wine)."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
TARGET = os.environ.get("ZL_TARGET", "linux")
BUILD = REPO / "build" / TARGET
# ZL_BUILD_DIR (relative to the repository) runs the suite against another
# build of the Linux target: the sanitizer builds build/asan and build/tsan.
SANITIZED = bool(os.environ.get("ZL_BUILD_DIR"))
if SANITIZED:
    BUILD = REPO / os.environ["ZL_BUILD_DIR"]
ZENTROLINK = BUILD / ("zentrolink.exe" if TARGET == "win64" else "zentrolink")
KORVANE_SIM = BUILD / ("korvane-sim.exe" if TARGET == "win64" else "korvane-sim")

INDEX_HTML = b"<!DOCTYPE html><html><head><title>Zentrolink</title></head><body>ok</body></html>\n"


# Servers take their ports below the kernel's ephemeral range, so that no
# client connection of a parallel test can be holding the port a server is
# about to bind, and at random in all of 10000-32767, so that the workers of
# this run and of other runs on the machine (whose servers, under Wine, can
# take seconds between the choice and the bind) rarely meet. 17999 and 18180
# are left to the relay's default client port and the demo.
PORT_RANGE = (10000, 32768)
RESERVED_PORTS = {17999, 18180}


def free_port():
    """A TCP port that was free a moment ago on all addresses."""
    while True:
        port = random.randrange(*PORT_RANGE)
        if port in RESERVED_PORTS:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


WIN64 = TARGET == "win64"
# The system code page of the binaries under test: file names, INI files,
# the channel file and window titles are in it (code page 932 under Wine).
SYSTEM_CODEPAGE = "cp932" if WIN64 else "utf-8"

def pytest_configure(config):
    config.addinivalue_line(
        "markers", "timing: measures a timing window; with pytest-xdist (--dist loadgroup) all such "
        "tests run one after another on one worker")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.get_closest_marker("timing"):
            item.add_marker(pytest.mark.xdist_group("timing"))


# Tests that rest on POSIX signals, the console setup or standard error.
posix_only = pytest.mark.skipif(WIN64, reason="POSIX shell behaviour; the Windows shell has a window")
# Tests of the Windows desktop (tray, menu, dialog) under Wine.
win64_only = pytest.mark.skipif(not WIN64, reason="Windows desktop, run under Wine")


def host_path(path):
    """A path as the binary under test spells it in its settings file.
    Under Wine the Linux file system is drive Z:."""
    if WIN64:
        return "Z:" + str(path).replace("/", "\\")
    return str(path)


def launcher(binary):
    """The command prefix that runs one of our binaries on this target:
    under Wine (inside scripts/wine-session.sh, which provides the display,
    the prefix and the ANSI code page 932) for win64."""
    if WIN64:
        return ["wine", str(binary)]
    return [str(binary)]


def stderr_of(server):
    return server.stderr_path.read_text(errors="replace")


def wait_for_text(read, text, timeout=10.0):
    """What `read` returns once it holds `text`, or after `timeout`."""
    deadline = time.monotonic() + timeout
    while text not in read() and time.monotonic() < deadline:
        time.sleep(0.05)
    return read()


def wait_for_port(port, process, timeout=None):
    # Wine starting a program on a crowded machine can take most of a
    # minute; the wait ends as soon as the port answers.
    if timeout is None:
        timeout = 60.0 if WIN64 else 15.0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server exited with %s" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not open port %d" % port)


# The sanitizer builds' known reports that are no faults of ours (see
# lsan.supp and tsan.supp); set for every process the tests start.
if SANITIZED:
    HERE = Path(__file__).resolve().parent
    os.environ.setdefault("LSAN_OPTIONS", "suppressions=%s" % (HERE / "lsan.supp"))
    os.environ.setdefault("TSAN_OPTIONS", "suppressions=%s" % (HERE / "tsan.supp"))
    # Tests that put a shim before the C library (LD_PRELOAD) start the
    # program with the sanitizer's runtime second in line; it works there.
    os.environ.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


class Server:
    """One running Zentrolink and the folder it runs in."""

    def __init__(self, workdir, port, instance, env):
        self.workdir = Path(workdir)
        self.port = port
        self.instance = instance
        self.env = env
        self.process = None
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"

    @property
    def htdocs(self):
        return self.workdir / "htdocs"

    @property
    def settings_path(self):
        name = "Zentrolink.ini" if self.instance == 0 else "Zentrolink-%d.ini" % (self.instance + 1)
        return self.workdir / name

    @property
    def access_log(self):
        return self.workdir / "access.log"

    def start(self, wait=True):
        args = launcher(ZENTROLINK)
        if self.instance:
            args.append("-%d" % (self.instance + 1))
        self.process = subprocess.Popen(
            args, cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"))
        if wait:
            try:
                wait_for_port(self.port, self.process)
            except RuntimeError:
                if not self.ended_silently_under_wine():
                    raise
                self.start(wait=False)
                wait_for_port(self.port, self.process)
        return self

    def ended_silently_under_wine(self):
        # Wine, about once in a few thousand starts, ends a program with code
        # 1 before its port opens and without a word. The program's own code 1 comes only
        # after an error box, which waits for a click, so such an end is
        # Wine's and the start is tried once more.
        return (WIN64 and self.process.returncode == 1 and self.stdout_path.stat().st_size == 0
                and self.stderr_path.stat().st_size == 0)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None

    def account(self):
        """How the server stands, for the report of a failed test: a
        refused connection alone does not tell a server that ended from one
        that never listened on the port."""
        code = self.process.poll() if self.process else None
        state = "not started" if not self.process else "running" if code is None else "ended with %s" % code
        lines = ["server on port %d: %s" % (self.port, state)]
        for name, path in (("stdout", self.stdout_path), ("stderr", self.stderr_path)):
            text = path.read_text(errors="replace") if path.exists() else ""
            lines.append("%s (last 2000 characters): %s" % (name, text[-2000:] or "(empty)"))
        return "\n".join(lines)

    def sanitizer_reports(self):
        """Report lines a sanitizer build wrote to standard error (none
        from a plain build)."""
        if not self.stderr_path.exists():
            return []
        text = self.stderr_path.read_text(errors="replace")
        return [line for line in text.splitlines() if SANITIZER_REPORT.search(line)]

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def log_lines(self, until=None, timeout=15.0):
        """The access log's lines. With `until`, waits (up to `timeout`) for the
        lines a test expects, since a crowded machine can hold a worker back
        between its answer and its log line for longer than any settle pause."""
        lines = self._settled_log_lines()
        if until is not None:
            deadline = time.monotonic() + timeout
            while not until(lines) and time.monotonic() < deadline:
                time.sleep(0.05)
                lines = self._settled_log_lines()
        return lines

    def _settled_log_lines(self):
        if not self.access_log.exists():
            return []
        data = self.access_log.read_bytes()
        # A worker appends its line a moment after its answer has gone out
        # (longer under Wine and in the slow sanitizer builds, or on a
        # crowded machine): read once the file has settled.
        pause = 0.15 if WIN64 or SANITIZED else 0.05
        while True:
            time.sleep(pause)
            again = self.access_log.read_bytes()
            if again == data:
                break
            data = again
        if WIN64:
            # The log is written in text mode, so each line ends with CR LF on
            # disk; the tests read the lines as written, with their line feed.
            data = data.replace(b"\r\n", b"\n")
        return data.decode("utf-8", "replace").splitlines(keepends=True)

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def exchange(self, request, timeout=5.0):
        """Sends raw bytes on a new connection and reads until the server closes."""
        with self.connect(timeout) as connection:
            connection.sendall(request)
            return read_all(connection, timeout)

    def get(self, target, headers="", keep_alive=False):
        extra = "Connection: keep-alive\r\n" if keep_alive else ""
        request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s%s\r\n" % (target, extra, headers)
        return self.exchange(request.encode())


def read_all(connection, timeout=5.0):
    connection.settimeout(timeout)
    chunks = []
    while True:
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def read_response(connection, timeout=5.0):
    """Reads one response (head plus Content-Length body) from a kept connection.
    Returns (head text, body bytes); head is "" when the connection closed first."""
    connection.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return data.decode("latin-1"), b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    head_text = head.decode("latin-1") + "\r\n\r\n"
    length = 0
    for line in head_text.split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return head_text, body


def request_unread_download(server, timeout=5.0):
    """A connection that asks for /big.bin with a small receive buffer and
    reads none of it: the worker answering it waits for room to send."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.settimeout(timeout)
    connection.connect(("127.0.0.1", server.port))
    connection.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    return connection


def hold_busy_worker(server, timeout=5.0):
    """request_unread_download once its answer has begun: its worker stays
    busy for the send's 5-second limit, however slow the machine is (a
    worker idling between keep-alive requests leaves after 1 second)."""
    connection = request_unread_download(server, timeout)
    assert connection.recv(16).startswith(b"HTTP/1.1 200")
    return connection


def write_settings(path, lines):
    path.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))


class ServerMaker:
    """Makes servers in folders under `base`; `finish` stops them all and
    gives the sanitizer reports they wrote."""

    def __init__(self, base):
        self.base = Path(base)
        self.servers = []
        self.runtimes = []

    def __call__(self, settings=None, instance=0, start=True, extra=None, index_html=INDEX_HTML):
        workdir = self.base / ("server%d" % len(self.servers))
        workdir.mkdir()
        (workdir / "htdocs").mkdir()
        (workdir / "htdocs" / "index.html").write_bytes(index_html)
        # A short runtime folder outside the test's own (whose path grows with
        # the xdist worker's name): a socket path has room for 107 bytes, and
        # pipe numbers grow with every tuner open.
        runtime = tempfile.mkdtemp(prefix="zl")
        self.runtimes.append(runtime)
        env = dict(os.environ)
        env["XDG_RUNTIME_DIR"] = runtime
        port = free_port()
        server = Server(workdir, port, instance, env)
        if settings is None:
            settings = ["HTTPPORT=%d" % port, "DOCUMENTROOT=%s" % host_path(workdir / "htdocs")]
        if settings is not False:
            write_settings(server.settings_path, list(settings) + list(extra or []))
        self.servers.append(server)
        if start:
            server.start()
        return server

    def finish(self):
        reports = []
        for server in self.servers:
            server.stop()
            reports += server.sanitizer_reports()
        for runtime in self.runtimes:
            shutil.rmtree(runtime, ignore_errors=True)
        return reports


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.call_failed = report.failed


@pytest.fixture
def make_server(tmp_path, request):
    """Factory: make_server(settings=None, instance=0, start=True, extra=[]).
    `settings` replaces the default settings lines; None writes the defaults
    (port, document root); False writes no settings file."""
    maker = ServerMaker(tmp_path)
    yield maker
    if getattr(request.node, "call_failed", False):
        for server in maker.servers:
            print(server.account())
    # A sanitizer build reports memory and thread faults on standard error;
    # any report fails the test that caused it.
    assert maker.finish() == []


@pytest.fixture(scope="module")
def make_module_server(tmp_path_factory):
    """make_server for servers a whole module shares: tests that only read,
    or tables whose point is that one server survives them all."""
    maker = ServerMaker(tmp_path_factory.mktemp("module"))
    yield maker
    assert maker.finish() == []


@pytest.fixture
def server(make_server):
    return make_server()
