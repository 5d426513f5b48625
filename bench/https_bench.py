#!/usr/bin/env python3
"""HTTPS: Zentrolink's TLS port beside nginx serving the same files with the
same certificate and key (TLS on both).

Three cases, each run with wrk over TLS against both servers in the same
run, interleaved (nginx first in one round, Zentrolink first in the next),
medians of the rounds and the ratio Zentrolink / nginx:
  1. 2 KiB, keep-alive, 16 connections (target: at least 0.8x nginx)
  2. 2 KiB, Connection: close, 16 connections: every request a new
     connection with a full handshake (wrk resumes no session)
  3. 200 KiB, keep-alive, 16 connections
The handshake cost per new connection is the server's CPU time per request
of case 2 less that of case 1. Both servers log every request and close a
kept connection after 11 requests; nginx has two workers, TLS 1.2 and 1.3,
its session cache and tickets, as Zentrolink has. The certificate is an EC
P-256 one (--rsa: RSA 2048) from a test authority made here by openssl.

Usage: bench/https_bench.py [--rounds 5] [--seconds 5] [--binary PATH ...] [--ref REVISION] [--rsa]
                            [--case N ...] [--json FILE] [--server-cpus 0,1] [--wrk-threads N]
                            [--target win64]
--ref (or ZL_BENCH_REF, as `make bench REF=main` sets it) builds that
revision with bench/build-ref.sh and measures it first, beside this build.
--server-cpus starts the servers under taskset on those cores, wrk on the
others. wrk's own CPU (in cores) is printed beside the rates.
Needs wrk, nginx and openssl (make bench installs wrk and nginx).

--target win64 adds the Windows build (build/win64/zentrolink.exe, the same
OpenSSL code built from Debian's source) under Wine as one more server in
the same run, with a table of its own after the first. Its figures are
Wine's, no goal is set for them; its CPU time is that of the program's own
process (wineserver's share is not in it). The whole run then goes on in a
Wine session of its own (scripts/wine-session.sh)."""

import argparse
import json
import os
import shutil
import ssl
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _harness as h  # noqa: E402

SMALL = bytes((i * 7 + 13) % 251 for i in range(2 * 1024))
LARGE = bytes((i * 11 + 5) % 253 for i in range(200 * 1024))
FILES = {"small.html": SMALL, "large.html": LARGE}

# (title, path, connections, keep-alive)
CASES = [
    ("2 KiB, keep-alive, 16 connections", "/small.html", 16, True),
    ("2 KiB, Connection: close, 16 (new TLS connection each)", "/small.html", 16, False),
    ("200 KiB, keep-alive, 16", "/large.html", 16, True),
]


def make_pair(folder, rsa):
    """A test authority and a certificate for 127.0.0.1 signed by it; the
    key is its owner's only, as Zentrolink demands."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)
    newkey = ["-newkey", "rsa:2048"] if rsa else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    run("req", "-x509", *newkey, "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=bench CA")
    run("req", *newkey, "-nodes", "-keyout", "key.pem", "-out", "req.csr", "-subj", "/CN=127.0.0.1")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "req.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "cert.pem", "-days", "2", "-extfile", "san.ext")
    os.chmod(folder / "key.pem", 0o600)
    return folder / "ca.pem", folder / "cert.pem", folder / "key.pem"


WINDOWS_BINARY = h.REPO / "build" / "win64" / "zentrolink.exe"
WINDOWS_NAME = "Zentrolink win64 (Wine)"


def windows_path(path):
    """A path as the Windows build spells it under Wine (drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def start_windows_build(servers, root, cert, key):
    """The Windows build under Wine with its HTTPS port, set up as the Linux
    one is; the Server's port is the HTTPS port."""
    folder = servers.folder / "zentrolink-win64"
    folder.mkdir()
    port, https_port = h.free_port(), h.free_port()
    logs = folder / "logs"
    logs.mkdir()
    lines = ["HTTPPORT=%d" % port, "DOCUMENTROOT=%s" % windows_path(root), "LOGPATH=%s" % windows_path(logs),
             "HTTPSPORT=%d" % https_port, "TLSCERT=%s" % windows_path(cert), "TLSKEY=%s" % windows_path(key)]
    (folder / "Zentrolink.ini").write_bytes(("\r\n".join(lines) + "\r\n").encode())
    process = subprocess.Popen(["wine", str(WINDOWS_BINARY)], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = h.Server(WINDOWS_NAME, process, https_port, folder)
    servers.started.append(server)
    # Wine takes a while to start a program.
    if not h.wait_for_port(https_port, seconds=60):
        raise RuntimeError("the Windows build opened no HTTPS port %d under Wine" % https_port)
    time.sleep(1.2)
    return server


def print_windows_table(cases, rates, costs, linux_label):
    """The Windows build's rates and CPU per request beside the Linux
    build's and nginx's of the same run."""
    names = ["nginx", linux_label, WINDOWS_NAME]
    print()
    print("The Windows build under Wine, in the same run:")
    print()
    print("| case | " + " | ".join("%s req/s" % name for name in names) + " | win64 / Linux | "
          + " | ".join("%s µs CPU/req" % name for name in names) + " |")
    print("|---|" + "---|" * (2 * len(names) + 1))
    for c, (title, _, _, _) in enumerate(cases):
        medians = [statistics.median(rates[(c, name)]) for name in names]
        cpu = ["%.1f" % statistics.median(costs[(c, name)]) if costs[(c, name)] else "-" for name in names]
        share = medians[2] / medians[1] if medians[1] else 0.0
        print("| %s | %s | %.2f | %s |" % (title, " | ".join(h.format_rate(m) for m in medians), share,
                                            " | ".join(cpu)))


def https_get(port, path, ca):
    """One GET over TLS, the certificate checked against the test authority;
    (TLS version, head, body)."""
    context = ssl.create_default_context(cafile=str(ca))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
            connection.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
            data = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            return connection.version(), head, body


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--binary", action="append", default=None)
    parser.add_argument("--ref", default=os.environ.get("ZL_BENCH_REF") or None)
    parser.add_argument("--server-cpus", help="run the servers under taskset -c on these cores, wrk on the rest")
    parser.add_argument("--wrk-threads", type=int, default=None, help="wrk's threads (default 2)")
    parser.add_argument("--target", choices=("linux", "win64"), default="linux",
                        help="win64: the Windows build under Wine as well, in the same run")
    parser.add_argument("--rsa", action="store_true", help="an RSA 2048 certificate instead of EC P-256")
    parser.add_argument("--case", type=int, action="append", default=None, help="1 to 3; default all")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()

    for tool in ("wrk", "nginx", "openssl"):
        if not shutil.which(tool) and not Path("/usr/sbin/" + tool).exists():
            print("https_bench: %s is missing (make bench installs it)" % tool, file=sys.stderr)
            return 2
    binaries, labels = h.binaries_with_ref(options.binary, options.ref)
    for binary in binaries:
        if not binary.exists():
            print("https_bench: %s is missing (make build)" % binary, file=sys.stderr)
            return 2
    client_cpus = None
    if options.server_cpus:
        h.SERVER_PREFIX[:] = ["taskset", "-c", options.server_cpus]
        client_cpus = h.other_cpus(options.server_cpus)
    windows = options.target == "win64"
    if windows and not WINDOWS_BINARY.exists():
        print("https_bench: %s is missing (make build-win64)" % WINDOWS_BINARY, file=sys.stderr)
        return 2
    if windows and not os.environ.get("ZL_WINE_SESSION"):
        # A Wine session of its own: display, prefix and wineserver.
        session = h.REPO / "scripts" / "wine-session.sh"
        os.execv(str(session), [str(session), sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]])
    cases = [CASES[n - 1] for n in options.case] if options.case else CASES
    kind = "RSA 2048" if options.rsa else "EC P-256"
    print("HTTPS: %s vs %s, the same %s certificate, %d rounds of %d s, interleaved"
          % (", ".join(labels), h.nginx_version(), kind, options.rounds, options.seconds))
    print("Machine: %s; load average %s; wrk %d threads" % (h.machine_line(), h.load_average(),
                                                             options.wrk_threads or 2))
    if options.server_cpus:
        print("Placement: servers under taskset -c %s, wrk on cores %s" % (options.server_cpus, client_cpus))
    sys.stdout.flush()

    results = {"machine": h.machine_line(), "nginx": h.nginx_version(), "certificate": kind,
               "rounds": options.rounds, "seconds": options.seconds, "cases": []}
    with h.Servers() as servers:
        root = servers.document_root(FILES)
        ca, cert, key = make_pair(servers.folder, options.rsa)
        nginx = servers.start_nginx(root, tls=(cert, key))
        ours = []
        for i, binary in enumerate(binaries):
            server = servers.start_zentrolink(root, binary=binary, name="zentrolink%d" % i,
                                              extra_settings="HTTPSPORT=%d\nTLSCERT=%s\nTLSKEY=%s\n"
                                              % (h.free_port(), cert, key))
            # The HTTPS port is the second one Zentrolink opened.
            server.port = int((server.folder / "Zentrolink.ini").read_text().split("HTTPSPORT=")[1].split()[0])
            if not h.wait_for_port(server.port):
                print("https_bench: %s opened no HTTPS port" % binary, file=sys.stderr)
                return 2
            ours.append(server)
        for server in [nginx] + ours:
            for name, data in FILES.items():
                version, head, body = https_get(server.port, "/" + name, ca)
                if not head.startswith(b"HTTP/1.1 200") or body != data:
                    raise RuntimeError("%s does not serve /%s over TLS: %r" % (server.name, name, head[:80]))
            print("%s speaks %s" % (server.name, version))
        extra = [(WINDOWS_NAME, start_windows_build(servers, root, cert, key))] if windows else []
        for name, server in extra:
            version, head, body = https_get(server.port, "/small.html", ca)
            if not head.startswith(b"HTTP/1.1 200") or body != SMALL:
                raise RuntimeError("%s does not serve /small.html over TLS: %r" % (name, head[:80]))
            print("%s speaks %s" % (name, version))

        linux_servers = [("nginx", nginx)] + list(zip(labels, ours))
        everyone = linux_servers + extra
        rates = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        clients = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        costs = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        errors = {(c, name): 0 for c in range(len(cases)) for name, _ in everyone}
        for round_number in range(options.rounds):
            for c, (title, path, connections, keep_alive) in enumerate(cases):
                order = everyone if (round_number + c) % 2 == 0 else list(reversed(everyone))
                for name, server in order:
                    before = server.cpu_seconds()
                    result = h.run_wrk(server.port, path, connections, options.seconds, keep_alive, scheme="https",
                                       cpus=client_cpus, threads=options.wrk_threads)
                    clients[(c, name)].append(result.client_cores)
                    used = server.cpu_seconds() - before
                    rates[(c, name)].append(result.rate)
                    if result.requests:
                        costs[(c, name)].append(used / result.requests * 1e6)
                    errors[(c, name)] += result.errors + result.non2xx
            print("  round %d of %d done" % (round_number + 1, options.rounds))
            sys.stdout.flush()

    print()
    print("| case | nginx req/s | µs CPU/req | wrk cores | "
          + " | ".join("%s req/s | ratio | µs CPU/req | wrk cores" % label for label in labels) + " |")
    print("|---" * (4 + 4 * len(labels)) + "|")
    for c, (title, _, _, _) in enumerate(cases):
        base, _ = h.median_and_spread(rates[(c, "nginx")])
        entry = {"case": title}
        cells = []
        for name, _ in linux_servers:
            value, spread = h.median_and_spread(rates[(c, name)])
            cost = statistics.median(costs[(c, name)]) if costs[(c, name)] else None
            entry[name] = {"median": value, "runs": rates[(c, name)], "errors": errors[(c, name)],
                           "cpu_us_per_request": cost,
                           "wrk_cores": statistics.median(clients[(c, name)]) if clients[(c, name)] else None}
            cells.append("%s (±%.0f%%)" % (h.format_rate(value), spread / 2))
            if name != "nginx":
                entry[name]["ratio"] = value / base if base else 0.0
                cells.append("%.2f" % entry[name]["ratio"])
            cells.append("%.1f" % cost if cost is not None else "-")
            cells.append("%.2f" % entry[name]["wrk_cores"] if entry[name]["wrk_cores"] is not None else "-")
        results["cases"].append(entry)
        print("| %s | %s |" % (title, " | ".join(cells)))
    print()
    print("± is half the spread (max - min) of the %d rounds, as a share of the median." % options.rounds)
    if windows:
        print_windows_table(cases, rates, costs, labels[-1])
        results["target"] = "win64"
    titles = [case[0] for case in cases]
    if CASES[0][0] in titles and CASES[1][0] in titles:
        kept, fresh = titles.index(CASES[0][0]), titles.index(CASES[1][0])
        results["handshake_us"] = {}
        for name, _ in everyone:
            a = results["cases"][kept][name]["cpu_us_per_request"]
            b = results["cases"][fresh][name]["cpu_us_per_request"]
            if a is not None and b is not None:
                results["handshake_us"][name] = b - a
                print("Handshake cost per new connection, %s: %.0f µs of server CPU (new-connection case less"
                      " keep-alive case, per request)" % (name, b - a))
    for c, (title, _, _, _) in enumerate(cases):
        for name, _ in everyone:
            if errors[(c, name)]:
                print("note: %s, %s: %d socket errors or answers other than 2xx/3xx" % (title, name, errors[(c, name)]))
    if options.json:
        Path(options.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
