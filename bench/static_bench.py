#!/usr/bin/env python3
"""Static files, Zentrolink beside nginx configured alike.

Four cases, each run with wrk against both servers in the same run on the
same files, interleaved (nginx first in one round, Zentrolink first in the
next), medians of the rounds, their spread and the ratio Zentrolink / nginx.
Both servers write their access log; both close a kept connection after 11
requests; both run two ways at once (nginx two workers, Zentrolink its
worker threads on two cores); the client sends "Connection: keep-alive"
(or "Connection: close" in the second case).

Then resident memory of Zentrolink: idle after start, and after a 30-second
wrk run of the first case.

Usage: bench/static_bench.py [--rounds 5] [--seconds 5] [--memory-seconds 30]
                             [--binary build/linux/zentrolink] [--label NAME]
                             [--case N ...] [--no-memory] [--pin] [--nginx-workers N]
                             [--json FILE] [--server-cpus 0,1] [--wrk-threads N]
                             [--connections N] [--epoll]
--binary may be given more than once to compare builds side by side; each
gets its own column. --ref REVISION (or ZL_BENCH_REF in the environment, as
`make bench REF=main` sets it) builds that git revision with
bench/build-ref.sh and puts it first, beside the current build. --pin keeps
each server on the last core and wrk on the others: on a small virtual
machine the scheduler's placement of server and client threads otherwise
decides much of a single connection's rate, and one server's busy threads
can take a larger share of the cores than the other's. --nginx-workers 1
runs nginx with one worker process: with two, each tends to stay on its own
core and they take new connections in turns, so every other connection of a
single client is served on the client's own core.
--server-cpus starts every server under taskset on those cores (the pool
plans for them) and keeps wrk on the others. --wrk-threads and
--connections (at most 20, the slots) make a larger client: wrk at 2.0
cores of its own CPU (printed beside the rates) is the limit, not the
server. --epoll adds plain epoll loops (bench/plain_epoll.cpp, one per
server core), what the machine itself allows.
Needs wrk and nginx on the PATH (make bench installs them)."""

import argparse
import json
import os
import shutil
import subprocess
import statistics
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
    ("2 KiB file, keep-alive, 16 connections", "/small.html", 16, True),
    ("2 KiB, Connection: close, 16", "/small.html", 16, False),
    ("2 KiB, keep-alive, 1 connection", "/small.html", 1, True),
    ("200 KiB, keep-alive, 16", "/large.html", 16, True),
]


def check_content(server):
    """Both files come back whole before anything is measured."""
    for name, data in FILES.items():
        head, body = h.http_get(server.port, "/" + name)
        if not head.startswith(b"HTTP/1.1 200") or body != data:
            raise RuntimeError("%s does not serve /%s correctly: %r" % (server.name, name, head[:80]))


def measure_memory(server, seconds):
    idle = server.resident_kib()
    h.run_wrk(server.port, CASES[0][1], CASES[0][2], seconds, keep_alive=True)
    time.sleep(1.5)  # kept connections end after their idle second
    after = server.resident_kib()
    return idle, after


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--memory-seconds", type=int, default=30)
    parser.add_argument("--binary", action="append", default=None,
                        help="Zentrolink binary (repeat to compare builds)")
    parser.add_argument("--label", action="append", default=None, help="column name of each --binary")
    parser.add_argument("--ref", default=os.environ.get("ZL_BENCH_REF") or None,
                        help="also build and measure this git revision (e.g. main)")
    parser.add_argument("--case", type=int, action="append", default=None, help="1 to 4; default all")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--pin", action="store_true",
                        help="each server on the last core, wrk on the others (a fixed placement)")
    parser.add_argument("--nginx-workers", type=int, default=2,
                        help="nginx's worker processes (2, as configured alike; 1 shows what the"
                             " second one is worth to a single connection)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--server-cpus", help="run the servers under taskset -c on these cores, wrk on the rest")
    parser.add_argument("--wrk-threads", type=int, default=None, help="wrk's threads (default 2)")
    parser.add_argument("--connections", type=int, default=None,
                        help="connections of the many-connection cases (default 16, at most 20)")
    parser.add_argument("--epoll", action="store_true", help="also plain epoll loops, the physical limit")
    options = parser.parse_args()
    if options.connections is not None and not 1 <= options.connections <= 20:
        print("static_bench: --connections must be 1 to 20 (Zentrolink has 20 slots)", file=sys.stderr)
        return 2

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not Path("/usr/sbin/" + tool).exists():
            print("static_bench: %s is missing (make bench installs it)" % tool, file=sys.stderr)
            return 2
    binaries = [Path(b).resolve() for b in (options.binary or [str(h.ZENTROLINK)])]
    labels = options.label or []
    if options.ref:
        built = subprocess.run([str(Path(__file__).resolve().parent / "build-ref.sh"), options.ref],
                               capture_output=True, text=True)
        if built.returncode != 0:
            print("static_bench: cannot build %s: %s" % (options.ref, built.stderr.strip()), file=sys.stderr)
            return 2
        labels = [options.ref] + (labels or (["this build"] if len(binaries) == 1 else []))
        binaries = [Path(built.stdout.strip().splitlines()[-1])] + binaries
    labels += ["Zentrolink" if len(binaries) == 1 else binary.parent.name + "/" + binary.name
               for binary in binaries[len(labels):]]
    for binary in binaries:
        if not binary.exists():
            print("static_bench: %s is missing (make build)" % binary, file=sys.stderr)
            return 2
    cases = [CASES[n - 1] for n in options.case] if options.case else CASES
    if options.connections:
        cases = [(title.replace("16", str(options.connections)), path,
                  options.connections if connections > 1 else 1, keep_alive)
                 for title, path, connections, keep_alive in cases]
    server_cpus = client_cpus = None
    server_cores = len(os.sched_getaffinity(0))
    if options.server_cpus:
        h.SERVER_PREFIX[:] = ["taskset", "-c", options.server_cpus]
        client_cpus = h.other_cpus(options.server_cpus)
        server_cores = len(client_cpus and h.other_cpus(client_cpus).split(",")) if client_cpus else server_cores
    if options.pin:
        cores = os.cpu_count() or 1
        if cores < 2 or not shutil.which("taskset"):
            print("static_bench: --pin needs two cores and taskset", file=sys.stderr)
            return 2
        server_cpus = str(cores - 1)
        client_cpus = "0" if cores == 2 else "0-%d" % (cores - 2)

    print("Static files: %s vs %s, %d rounds of %d s, interleaved"
          % (", ".join(labels), h.nginx_version(), options.rounds, options.seconds))
    print("Machine: %s" % h.machine_line())
    if options.nginx_workers != 2:
        print("nginx with %d worker processes" % options.nginx_workers)
    if options.pin:
        print("Placement: each server on core %s, wrk on core %s" % (server_cpus, client_cpus))
    if options.server_cpus:
        print("Placement: servers under taskset -c %s, wrk on cores %s" % (options.server_cpus, client_cpus))
    print("wrk: %d threads; load average %s" % (options.wrk_threads or 2, h.load_average()))
    sys.stdout.flush()

    results = {"machine": h.machine_line(), "nginx": h.nginx_version(), "rounds": options.rounds,
               "seconds": options.seconds, "pinned": bool(options.pin),
               "nginx_workers": options.nginx_workers, "cases": [], "memory": {}}
    with h.Servers() as servers:
        root = servers.document_root(FILES)
        nginx = servers.start_nginx(root, workers=options.nginx_workers)
        ours = [servers.start_zentrolink(root, binary=binary, name="zentrolink%d" % i)
                for i, binary in enumerate(binaries)]
        loops = [servers.start_plain_epoll(root, server_cores)] if options.epoll else []
        for server in [nginx] + loops + ours:
            check_content(server)
            if options.pin and not h.pin_to_cores(server, server_cpus):
                print("static_bench: cannot keep %s on core %s" % (server.name, server_cpus), file=sys.stderr)
                return 2

        if not options.no_memory:
            for label, server in zip(labels, ours):
                idle, after = measure_memory(server, options.memory_seconds)
                results["memory"][label] = {"idle_kib": idle, "after_kib": after}
                print("Resident memory %s: idle %.1f MB, after a %d-second wrk run %.1f MB (growth %+.1f MB)"
                      % (label, idle / 1024, options.memory_seconds, after / 1024, (after - idle) / 1024))
                sys.stdout.flush()

        everyone = [("nginx", nginx)] + [("epoll loop", loop) for loop in loops] + list(zip(labels, ours))
        rates = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        clients = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        costs = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        sleeps = {(c, name): [] for c in range(len(cases)) for name, _ in everyone}
        errors = {(c, name): 0 for c in range(len(cases)) for name, _ in everyone}
        for round_number in range(options.rounds):
            for c, (title, path, connections, keep_alive) in enumerate(cases):
                order = everyone if (round_number + c) % 2 == 0 else list(reversed(everyone))
                for name, server in order:
                    before = server.cpu_seconds()
                    slept_before = server.thread_sleeps()
                    result = h.run_wrk(server.port, path, connections, options.seconds, keep_alive,
                                       cpus=client_cpus,
                                       threads=min(options.wrk_threads, connections) if options.wrk_threads else None)
                    clients[(c, name)].append(result.client_cores)
                    used = server.cpu_seconds() - before
                    slept = server.thread_sleeps() - slept_before
                    rates[(c, name)].append(result.rate)
                    if result.requests:
                        costs[(c, name)].append(used / result.requests * 1e6)
                        sleeps[(c, name)].append(slept / result.requests)
                    errors[(c, name)] += result.errors + result.non2xx
            print("  round %d of %d done" % (round_number + 1, options.rounds))
            sys.stdout.flush()

        if not options.no_memory:
            for label, server in zip(labels, ours):
                results["memory"][label]["end_kib"] = server.resident_kib()
            results["memory"]["nginx"] = {"end_kib": nginx.resident_kib()}

    print()
    columns = [name for name, _ in everyone if name != "nginx"]
    print("| case | nginx req/s | " + " | ".join("%s req/s | ratio" % label for label in columns) + " |")
    print("|---" * (2 + 2 * len(columns)) + "|")
    for c, (title, _, _, _) in enumerate(cases):
        base, base_spread = h.median_and_spread(rates[(c, "nginx")])
        cells = ["%s (±%.0f%%)" % (h.format_rate(base), base_spread / 2)]
        entry = {"case": title}
        for name, _ in everyone:
            value, spread = h.median_and_spread(rates[(c, name)])
            entry[name] = {"median": value, "runs": rates[(c, name)], "errors": errors[(c, name)],
                           "cpu_us_per_request": statistics.median(costs[(c, name)]) if costs[(c, name)] else None,
                           "sleeps_per_request": statistics.median(sleeps[(c, name)]) if sleeps[(c, name)] else None,
                           "wrk_cores": statistics.median(clients[(c, name)]) if clients[(c, name)] else None}
            if name != "nginx":
                ratio = value / base if base else 0.0
                entry[name]["ratio"] = ratio
                cells.append("%s (±%.0f%%)" % (h.format_rate(value), spread / 2))
                cells.append("%.2f" % ratio)
        results["cases"].append(entry)
        print("| %s | %s |" % (title, " | ".join(cells)))
    print()
    print("± is half the spread (max - min) of the %d rounds, as a share of the median." % options.rounds)
    print()
    print("Server CPU time per request (user + system, median of the rounds; less load-dependent than the rate),")
    print("the times a server thread went to sleep per request (voluntary context switches, median), and wrk's")
    print("own CPU in cores (at its thread count, the client is the limit):")
    print()
    print("| case | " + " | ".join("%s µs | sleeps | wrk cores" % name for name, _ in everyone) + " |")
    print("|---" * (1 + 3 * len(everyone)) + "|")
    for c, (title, _, _, _) in enumerate(cases):
        cells = []
        for name, _ in everyone:
            cost = results["cases"][c][name]["cpu_us_per_request"]
            cells.append("%.1f" % cost if cost is not None else "-")
            slept = results["cases"][c][name]["sleeps_per_request"]
            cells.append("%.2f" % slept if slept is not None else "-")
            client = results["cases"][c][name]["wrk_cores"]
            cells.append("%.2f" % client if client is not None else "-")
        print("| %s | %s |" % (title, " | ".join(cells)))
    print()
    for c, (title, _, _, _) in enumerate(cases):
        for name, _ in everyone:
            if errors[(c, name)]:
                print("note: %s, %s: %d socket errors or answers other than 2xx/3xx"
                      % (title, name, errors[(c, name)]))
            low, high = min(rates[(c, name)]), max(rates[(c, name)])
            if low and high / low >= 2:
                print("note: %s, %s swings %.1fx between rounds" % (title, name, high / low))
    if not options.no_memory:
        for label in labels:
            memory = results["memory"][label]
            print("Resident memory %s: idle %.1f MB, after %d s of wrk %.1f MB (growth %+.1f MB), at the end %.1f MB"
                  % (label, memory["idle_kib"] / 1024, options.memory_seconds, memory["after_kib"] / 1024,
                     (memory["after_kib"] - memory["idle_kib"]) / 1024, memory["end_kib"] / 1024))
        print("Resident memory nginx (master and workers) at the end: %.1f MB"
              % (results["memory"]["nginx"]["end_kib"] / 1024))
    if options.json:
        Path(options.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
