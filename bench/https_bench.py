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
--ref (or ZL_BENCH_REF, as `make bench REF=main` sets it) builds that
revision with bench/build-ref.sh and measures it first, beside this build.
--server-cpus starts the servers under taskset on those cores, wrk on the
others. wrk's own CPU (in cores) is printed beside the rates.
Needs wrk, nginx and openssl (make bench installs wrk and nginx)."""

import argparse
import json
import os
import shutil
import ssl
import socket
import statistics
import subprocess
import sys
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

        everyone = [("nginx", nginx)] + list(zip(labels, ours))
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
        for name, _ in everyone:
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
