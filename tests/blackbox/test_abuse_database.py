"""Korvane's database locked by another connection (BEGIN EXCLUSIVE): every
/api/ request answers at once with its empty answer or "0", no change
notice goes out for a change that failed, and once the lock is gone the
next requests succeed. The file rewritten in place under reads ends no
request's process."""

import sqlite3
import threading
import time

import pytest

from conftest import posix_only
from korvane_site import answer, api_value, site, ticket  # noqa: F401 (fixture)

# Every answer must come at once: timed, so it runs in the timing group.
pytestmark = pytest.mark.timing

READS = ["/api/eventSearch?sid=65535&mode=1&keyword=%E3%83%8B", "/api/eventList?sid=1024&day=0",
         "/api/eventDetail?sid=1024&eid=1", "/api/programList", "/api/autoprogList"]
CHANGES = ["/api/programRegist?sid=1024&eid=0&begin=2000000000&length=600&title=x&repeat=0&selected=1",
           "/api/autoprogRegist?num=0&sid=1024&keyword=x&genre=-1",
           "/api/programDelete?num=1&sid=1024&eid=1", "/api/autoprogDelete?num=1"]
AT_ONCE = 1.5  # seconds: the lock is never waited for


def timed(server, target):
    started = time.monotonic()
    line, body = answer(server, target)
    return line, api_value(body), time.monotonic() - started


def test_a_locked_database_gets_empty_answers_at_once_and_no_notices(site):
    server, simulator, folder = site()
    holder = sqlite3.connect(folder / "Korvane.db", isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        before = len(simulator.notices())
        for target in READS:
            line, value, took = timed(server, target)
            assert line == "HTTP/1.1 200 OK" and value in ([], {}, None), (target, value)
            assert took < AT_ONCE, (target, took)
        for target in CHANGES:
            line, value, took = timed(server, target + "&ticket=" + ticket(server))
            assert line == "HTTP/1.1 200 OK" and value == 0, (target, value)
            assert took < AT_ONCE, (target, took)
            assert len(simulator.notices()) == before, target
        simulator.drain(0.5)  # a notice sent late would show by now
        assert len(simulator.notices()) == before
        # Requests that need no database are served as ever meanwhile.
        line, value, _ = timed(server, "/api/channelList")
        assert value
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    line, value, _ = timed(server, "/api/eventList?sid=1024&day=0")
    assert value, "the guide reads again"
    line, value, _ = timed(server, CHANGES[1] + "&ticket=" + ticket(server))
    assert value == 1
    simulator.expect("notice 1")
    assert server.process.poll() is None


@posix_only
def test_a_database_rewritten_in_place_under_reads_never_ends_the_server(site):
    """`cp backup.db Korvane.db`, a restore or `rsync --inplace` cut the
    file and write it back while searches read it: a read may fail or find
    nothing, but the server lives and serves the file once it is whole."""
    server, _, folder = site(start_sim=False, events_per_day=200)
    database = folder / "Korvane.db"
    whole = database.read_bytes()
    stop = threading.Event()
    failures = []

    def search():
        while not stop.is_set():
            try:
                answer(server, READS[0], timeout=20)
            except OSError as error:
                failures.append(error)

    readers = [threading.Thread(target=search) for _ in range(6)]
    for reader in readers:
        reader.start()
    try:
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and server.process.poll() is None:
            with open(database, "r+b") as file:  # in place, as cp does: same inode
                file.truncate(0)
                file.flush()
                time.sleep(0.01)
                file.write(whole)
            time.sleep(0.02)
    finally:
        stop.set()
        for reader in readers:
            reader.join(30)
    assert server.process.poll() is None, "server ended with %s" % server.process.returncode
    line, body = answer(server, READS[0])
    assert line == "HTTP/1.1 200 OK" and isinstance(api_value(body), list)
