"""Shared pieces of the benchmarks: starting Zentrolink and a private nginx on
loopback ports, running wrk, resident memory, medians and the result table.

Every server started here is stopped by its own process id (the `Servers`
context manager), whatever happens in between. Nothing here touches a
system service: nginx runs from a temporary prefix with its own config,
pid file and logs.

A benchmark file is any bench/*.py whose name does not start with "_";
bench/run-all runs each of them with no arguments."""

import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
ZENTROLINK = REPO / "build" / "linux" / "zentrolink"
PLAIN_EPOLL = REPO / "build" / "linux" / "plain-epoll"
# What every server is started under: ["taskset", "-c", "0,1"] keeps it (and
# so the cores it plans for) on those cores; set by the benchmarks'
# --server-cpus.
SERVER_PREFIX = []


def other_cpus(cpus):
    """The cores not in `cpus` (as taskset takes them: "0,1", "0-3"), in
    taskset's form, for the client beside servers held to `cpus`."""
    taken = set()
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        taken.update(range(int(low), int(high or low) + 1))
    rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in taken]
    return ",".join(str(c) for c in rest)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def http_get(port, path, keep_alive=False):
    """One raw GET; returns (head, body) as bytes. Reads until the announced
    length, or until the close."""
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
        path, "Connection: keep-alive\r\n" if keep_alive else "Connection: close\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        match = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
        want = int(match.group(1)) if match else None
        while want is None or len(body) < want:
            chunk = connection.recv(65536)
            if not chunk:
                break
            body += chunk
        return head, body


def resident_kib(pid):
    """VmRSS of one process in KiB, or None when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
            return [int(p) for p in children.read().split()]
    except OSError:
        return []


class Server:
    """A server process this harness started: its pid, port and folder."""

    def __init__(self, name, process, port, folder, pid_file=None):
        self.name = name
        self.process = process
        self.port = port
        self.folder = folder
        self.pid_file = pid_file

    def pids(self):
        """The server's process and, for nginx, its workers."""
        return [self.process.pid] + children_of(self.process.pid)

    def resident_kib(self):
        """The server's resident memory; for nginx master and workers added up."""
        return sum(resident_kib(pid) or 0 for pid in self.pids())

    def cpu_seconds(self):
        """User and system time the server has used so far, nginx's workers
        included: a per-request cost that other load on the machine does not
        change much, unlike the rate."""
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError, ValueError):
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def thread_sleeps(self):
        """Times a thread of the server has given up its core to wait
        (voluntary context switches), over every thread, nginx's workers
        included. On a virtual machine each sleep and wake-up costs several
        microseconds of CPU, so sleeps per request explain much of the gap
        between a thread-per-connection server and an event loop."""
        total = 0
        for pid in self.pids():
            try:
                tasks = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for task in tasks:
                try:
                    with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                        for line in status:
                            if line.startswith("voluntary_ctxt_switches:"):
                                total += int(line.split()[1])
                except (OSError, ValueError):
                    pass
        return total

    def stop(self):
        if self.process.poll() is None:
            # SIGTERM stops both: Zentrolink in order, nginx at once (the
            # master takes its workers with it).
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


class Servers:
    """Starts servers on demand and stops every one of them on exit."""

    def __init__(self):
        self.started = []
        self.folder = None

    def __enter__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="zl-bench-"))
        # nginx workers may run as another user: they must reach the files.
        os.chmod(self.folder, 0o755)
        return self

    def __exit__(self, *exc):
        for server in reversed(self.started):
            server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def document_root(self, files):
        """A document root holding `files` ({name: bytes}); returns its path."""
        root = self.folder / "htdocs"
        root.mkdir(exist_ok=True)
        os.chmod(root, 0o755)
        for name, data in files.items():
            (root / name).write_bytes(data)
            os.chmod(root / name, 0o644)
        return root

    def start_zentrolink(self, document_root, binary=ZENTROLINK, name="zentrolink", extra_settings=""):
        folder = self.folder / name
        folder.mkdir()
        port = free_port()
        (folder / "Zentrolink.ini").write_text(
            "HTTPPORT=%d\nDOCUMENTROOT=%s\nLOGPATH=%s\n%s"
            % (port, document_root, folder / "logs", extra_settings))
        process = subprocess.Popen(SERVER_PREFIX + [str(Path(binary).resolve())], cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server(name, process, port, folder)
        self.started.append(server)
        if not wait_for_port(port):
            raise RuntimeError("%s did not open port %d" % (binary, port))
        # The probe connection's worker ends after its idle second.
        time.sleep(1.2)
        return server

    def start_plain_epoll(self, document_root, threads, name="epoll loop"):
        """The physical limit: bench/plain_epoll.cpp, `threads` epoll loops
        answering the files from memory, no log, no checks."""
        port = free_port()
        process = subprocess.Popen(SERVER_PREFIX + [str(PLAIN_EPOLL), str(port), str(document_root), str(threads)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server(name, process, port, document_root)
        self.started.append(server)
        if not wait_for_port(port):
            raise RuntimeError("plain-epoll did not open port %d" % port)
        return server

    def start_nginx(self, document_root, name="nginx", workers=2, tls=None):
        """A private nginx configured as Zentrolink works: two workers (or
        `workers`), the access log on (one line per request, the combined
        format), at most 11 requests per kept connection, files sent with
        sendfile as Debian's own configuration does. `tls`, a pair of
        certificate and key paths, makes its port speak TLS 1.2 and 1.3 with
        session resumption, as Zentrolink's HTTPS port does."""
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        prefix = self.folder / name
        prefix.mkdir()
        for sub in ("logs", "tmp"):
            (prefix / sub).mkdir()
        port = free_port()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        config = prefix / "nginx.conf"
        config.write_text("""\
%(user)sworker_processes %(workers)d;
daemon off;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/logs/error.log warn;
events { worker_connections 1024; }
http {
    default_type text/html;
    access_log %(prefix)s/logs/access.log combined;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 11;
    keepalive_timeout 15;
    client_body_temp_path %(prefix)s/tmp/body;
    proxy_temp_path %(prefix)s/tmp/proxy;
    fastcgi_temp_path %(prefix)s/tmp/fastcgi;
    uwsgi_temp_path %(prefix)s/tmp/uwsgi;
    scgi_temp_path %(prefix)s/tmp/scgi;
%(tls_http)s    server {
        listen 127.0.0.1:%(port)d%(ssl)s;
%(tls_server)s        root %(root)s;
    }
}
""" % {"user": user, "workers": workers, "prefix": prefix, "port": port, "root": document_root,
       "ssl": " ssl" if tls else "",
       "tls_http": "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:TLS:1m;\n"
                   "    ssl_session_tickets on;\n" if tls else "",
       "tls_server": "        ssl_certificate %s;\n        ssl_certificate_key %s;\n" % tls if tls else ""})
        process = subprocess.Popen(SERVER_PREFIX + [nginx, "-p", str(prefix), "-c", str(config), "-e", str(prefix / "logs/error.log")],
                                   cwd=prefix, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server(name, process, port, prefix, prefix / "nginx.pid")
        self.started.append(server)
        if not wait_for_port(port):
            raise RuntimeError("nginx did not open port %d (see %s)" % (port, prefix / "logs/error.log"))
        return server


WRK_RATE = re.compile(r"Requests/sec:\s+([\d.]+)")
WRK_ERRORS = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
WRK_NON2XX = re.compile(r"Non-2xx or 3xx responses: (\d+)")
WRK_COUNT = re.compile(r"(\d+) requests in")


class WrkResult:
    def __init__(self, rate, requests, errors, non2xx, client_cores=0.0):
        self.rate = rate
        self.requests = requests
        self.errors = errors
        self.non2xx = non2xx
        # wrk's own CPU time over the run's length: near its thread count,
        # the client, not the server, set the rate.
        self.client_cores = client_cores


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_wrk(port, path, connections, seconds, keep_alive=True, threads=None, cpus=None, scheme="http"):
    """One wrk run: requests per second, requests done, socket errors and
    answers other than 2xx or 3xx.

    The request is written out whole by a small script rather than through
    wrk's header table: wrk orders that table as its hash falls, and a
    Connection header that comes first, right after the request line, is
    not seen by Zentrolink (a header is recognised by the line end before
    it), so some of wrk's connections would silently run without keep-alive.
    `cpus` (as taskset takes it, "0" or "0-2") keeps wrk on those cores.
    `scheme` "https" speaks TLS (wrk does not check the certificate)."""
    if threads is None:
        threads = min(2, connections)
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n\r\n" % (
        path, port, "keep-alive" if keep_alive else "close")
    with tempfile.NamedTemporaryFile("w", suffix=".lua", prefix="zl-wrk-") as script:
        lua_text = request.replace("\r", "\\r").replace("\n", "\\n")
        script.write('local raw = "%s"\nrequest = function() return raw end\n' % lua_text)
        script.flush()
        placement = ["taskset", "-c", cpus] if cpus else []
        cpu_before = children_cpu_seconds()
        completed = subprocess.run(
            placement + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
                         "-s", script.name, "%s://127.0.0.1:%d%s" % (scheme, port, path)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds + 60)
    client_cores = (children_cpu_seconds() - cpu_before) / seconds
    if completed.returncode != 0 or completed.stderr.strip():
        raise RuntimeError("wrk failed: %s" % (completed.stderr.strip() or completed.returncode))
    output = completed.stdout
    rate = WRK_RATE.search(output)
    count = WRK_COUNT.search(output)
    errors = WRK_ERRORS.search(output)
    non2xx = WRK_NON2XX.search(output)
    return WrkResult(float(rate.group(1)) if rate else 0.0,
                     int(count.group(1)) if count else 0,
                     sum(int(n) for n in errors.groups()) if errors else 0,
                     int(non2xx.group(1)) if non2xx else 0, client_cores)


def pin_to_cores(server, cpus):
    """Keeps every thread of the server's processes on `cpus`; threads they
    start later inherit it. False when taskset refused."""
    done = True
    for pid in server.pids():
        result = subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], capture_output=True, text=True)
        done = done and result.returncode == 0
    return done


def median_and_spread(values):
    """Median, and the spread as (max - min) / median in percent."""
    middle = statistics.median(values)
    spread = (max(values) - min(values)) / middle * 100 if middle else 0.0
    return middle, spread


def machine_line():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    kernel = os.uname().release
    return "%d cores (%s), Linux %s" % (os.cpu_count() or 0, model, kernel)


def nginx_version():
    try:
        result = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
        return result.stderr.strip().replace("nginx version: ", "")
    except OSError:
        return "nginx"


def format_rate(value):
    return "{:,.0f}".format(value)


def binaries_with_ref(given, ref):
    """The Zentrolink binaries to measure and their column names: `given`
    (default this build) and, with `ref`, that git revision built by
    bench/build-ref.sh and put first."""
    binaries = [Path(b).resolve() for b in (given or [str(ZENTROLINK)])]
    labels = ["this build" if ref else "Zentrolink"] if not given else [b.parent.name for b in binaries]
    if ref:
        built = subprocess.run([str(REPO / "bench" / "build-ref.sh"), ref], capture_output=True, text=True)
        if built.returncode != 0:
            raise RuntimeError("cannot build %s: %s" % (ref, built.stderr.strip()))
        binaries.insert(0, Path(built.stdout.strip().splitlines()[-1]))
        labels.insert(0, ref)
    return binaries, labels


def load_average():
    """The machine's load over the last minute, five and fifteen: other
    work on it (other builds and tests) shows in every figure."""
    try:
        with open("/proc/loadavg") as load:
            return " ".join(load.read().split()[:3])
    except OSError:
        return "unknown"
