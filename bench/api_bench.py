#!/usr/bin/env python3
"""Latency of the programme-guide requests on a large guide, beside the
sqlite3 command-line shell running the same filter on the same database.

A guide of at least 100,000 events is generated with korvane-sim (29
services, eight broadcast days, --events-per-day events a service and day).
Then, in the same run:
  - /api/eventSearch with two keywords in mode 1 over all channels, and the
    shell running the same statement with instr() where the server uses
    its own like (a whole-table scan: the two words rarely meet, so the 200
    limit never cuts the scan short);
  - /api/eventList for one channel and today, and the shell running the day
    statement once per service of that channel.
The server's figure is end to end: connect, send, read the whole answer
(a new connection for each request). The shell's figure is the time per
statement inside one shell process (batches of the statement, less the
same process with no statement, so start-up does not count).

Targets: the search within 1.5 times the shell; the event list under 2 ms.

Then the server's resident memory: idle (before the first request) and
after --memory-requests requests (10,000) cycling through the reading API
(tickets, live check, both channel lists, an event list, an event's detail,
the reservation and rule lists, a search), so that a leak per request shows
as growth.

The two are measured in alternating rounds and the ratio is the median of
the rounds' ratios, so that other work on the machine weighs on both alike.

Usage: bench/api_bench.py [--events-per-day K] [--requests N] [--rounds R]
                          [--memory-requests N] [--strict] [--binary PATH]
Needs build/linux/zentrolink, build/linux/korvane-sim and the sqlite3 shell.
With --strict the exit status is 1 when a target is missed."""

import argparse
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _harness import free_port, resident_kib, wait_for_port

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "linux"
SERVER = BUILD / "zentrolink"
SIM = BUILD / "korvane-sim"

# Two words of the generated guide's texts that seldom meet in one event.
WORDS = ("横浜", "英会話")
# The channel of the event list: its two services.
LIST_SID = 1024
LIST_SERVICES = (1024, 1025)


def percent(text):
    return "".join("%%%02X" % byte for byte in text.encode("utf-8"))


def request(port, target):
    """Seconds from connect to the last byte of the answer, and the body."""
    message = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(message)
        chunks = []
        while True:
            chunk = connection.recv(262144)
            if not chunk:
                break
            chunks.append(chunk)
    elapsed = time.perf_counter() - started
    answer = b"".join(chunks)
    return elapsed, answer.partition(b"\r\n\r\n")[2]


def server_median(port, target, count):
    times = [request(port, target)[0] for _ in range(count)]
    return statistics.median(times)


def shell_run(database, statements):
    started = time.perf_counter()
    subprocess.run(["sqlite3", str(database)], input=statements.encode("utf-8"), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def shell_per_statement(database, statement, batch, empty):
    """Time per statement in one shell process running it `batch` times,
    less `empty`, the time of the same process running nothing."""
    script = ".output /dev/null\n" + (statement + "\n") * batch
    return max(shell_run(database, script) - empty, 0.0) / batch


def compare(port, target, database, statement, requests, batch, rounds):
    """Server and shell measured in alternating rounds, so that a busy
    machine slows both alike: the medians of both and of the per-round
    ratios, and the answer's body."""
    request(port, target)  # the first request warms the page cache
    server, shell, ratios = [], [], []
    for _ in range(rounds):
        empty = statistics.median(shell_run(database, ".output /dev/null\n") for _ in range(3))
        one_server = server_median(port, target, requests)
        one_shell = shell_per_statement(database, statement, batch, empty)
        server.append(one_server)
        shell.append(one_shell)
        ratios.append(one_server / one_shell if one_shell else float("inf"))
    return statistics.median(server), statistics.median(shell), statistics.median(ratios), request(port, target)[1]


def search_statement(now):
    conditions = "".join(
        " and (instr(title,'%s')>0 or instr(texts,'%s')>0 or instr(items,'%s')>0)" % (w, w, w) for w in WORDS)
    return ("select sid,eid,stime,length,title,(select count(sid) from t_program where t_event.sid=t_program.sid"
            " and t_event.eid=t_program.eid) from t_event where sid!=131071 and stime>%d%s order by stime;"
            % (now + 60, conditions))


def day_statements(day_start):
    # The statement the server runs for an event list without outline and
    # detail (the unary plus only steers SQLite's choice of index).
    return "".join(
        "select a.sid,a.eid,a.stime,a.length,a.title,null,null,a.gen1,b.flg1 from t_event a left outer join"
        " t_program b on a.sid=b.sid and a.eid=b.eid where a.sid=%d and a.stime+a.length>%d and +a.stime<%d"
        " order by +a.stime;\n" % (sid, day_start, day_start + 86400) for sid in LIST_SERVICES).rstrip("\n")


def local_day_start(now):
    local = time.localtime(now - 18000)
    return int(time.mktime((local.tm_year, local.tm_mon, local.tm_mday, 5, 0, 0, 0, 0, -1)))


def memory_targets(database):
    """One of each reading request, on rows the generated guide has."""
    with sqlite3.connect(database) as db:
        sid, eid = db.execute("select sid, eid from t_event where sid=%d order by stime limit 1 offset 100"
                              % LIST_SID).fetchone()
    return ["/api/onetimeTicket", "/api/liveCheck", "/api/channelList", "/api/channelList2",
            "/api/eventList?sid=%d" % LIST_SID, "/api/eventDetail?sid=%d&eid=%d" % (sid, eid),
            "/api/programList", "/api/autoprogList",
            "/api/eventSearch?sid=%d&mode=1&keyword=%s" % (LIST_SID, percent(WORDS[0]))]


def memory_after_requests(port, pid, targets, count):
    """Resident KiB after `count` requests through `targets`, with progress."""
    started = time.monotonic()
    for done in range(count):
        request(port, targets[done % len(targets)])
        if (done + 1) % 2500 == 0:
            print("  %d of %d API requests (%.0f s), resident %.1f MB" % (
                done + 1, count, time.monotonic() - started, (resident_kib(pid) or 0) / 1024),
                  file=sys.stderr, flush=True)
    return resident_kib(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events-per-day", type=int, default=432)
    parser.add_argument("--requests", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--memory-requests", type=int, default=10000)
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--binary", type=Path, default=SERVER,
                        help="the zentrolink to measure (a copy of the build before a change, say)")
    options = parser.parse_args()
    options.binary = options.binary.resolve()  # the server runs in a folder of its own
    for needed in (options.binary, SIM):
        if not needed.exists():
            sys.exit("%s is missing: run make build first" % needed)
    if not shutil.which("sqlite3"):
        sys.exit("the sqlite3 command-line shell is missing (Debian package sqlite3)")

    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        korvane = root / "korvane"
        subprocess.run([str(SIM), "init", str(korvane), "--events-per-day", str(options.events_per_day)],
                       check=True, stdout=subprocess.DEVNULL)
        database = korvane / "Korvane.db"
        with sqlite3.connect(database) as db:
            events = db.execute("select count(*) from t_event").fetchone()[0]
        (root / "htdocs").mkdir()
        port = free_port()
        (root / "Zentrolink.ini").write_text("HTTPPORT=%d\nDOCUMENTROOT=%s\nKORVANEPATH=%s\nLOGPATH=%s\n" % (
            port, root / "htdocs", korvane, root / "logs"))
        runtime = root / "run"
        runtime.mkdir(mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
        server = subprocess.Popen([str(options.binary)], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            time.sleep(1.2)  # the probe connection's worker ends
            idle_kib = resident_kib(server.pid)

            now = int(time.time())
            search_target = "/api/eventSearch?sid=131071&mode=1&keyword=" + "+".join(percent(w) for w in WORDS)
            search_server, search_shell, search_ratio, body = compare(
                port, search_target, database, search_statement(now), options.requests // 4, 5, options.rounds)
            found = body.count(b"],[") + (1 if len(body) > 5 else 0)

            list_target = "/api/eventList?sid=%d" % LIST_SID
            list_server, list_shell, list_ratio, body = compare(
                port, list_target, database, day_statements(local_day_start(now)), options.requests * 2, 100,
                options.rounds)
            listed = body.count(b"],[") + (1 if len(body) > 5 else 0)

            after_kib = memory_after_requests(port, server.pid, memory_targets(database), options.memory_requests)
        finally:
            server.terminate()
            server.wait(timeout=10)

    print("guide: %d events (%d a service and day)" % (events, options.events_per_day))
    print("%-44s %10s %10s %7s" % ("", "server ms", "shell ms", "ratio"))
    print("%-44s %10.2f %10.2f %7.2f" % ("eventSearch, 2 words, mode 1 (%d rows)" % found,
                                         search_server * 1000, search_shell * 1000, search_ratio))
    print("%-44s %10.2f %10.2f %7.2f" % ("eventList, one channel and day (%d rows)" % listed,
                                         list_server * 1000, list_shell * 1000, list_ratio))
    if idle_kib and after_kib:
        print("resident memory: idle %.1f MB, after the timings and %d more API requests %.1f MB (growth %+.1f MB)" % (
            idle_kib / 1024, options.memory_requests, after_kib / 1024, (after_kib - idle_kib) / 1024))
    search_ok = search_ratio <= 1.5
    list_ok = list_server < 0.002
    print("targets: search within 1.5x the shell: %s; event list under 2 ms: %s" % (
        "met" if search_ok else "MISSED", "met" if list_ok else "MISSED"))
    if options.strict and not (search_ok and list_ok):
        sys.exit(1)


if __name__ == "__main__":
    main()
