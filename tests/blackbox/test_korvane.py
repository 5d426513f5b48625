"""Zentrolink's Korvane boundary against the real simulator process.

korvane-probe calls the boundary functions (hostIsPresent, notifyHost, the
relay's tuner open, pipe and ring) from the command line; korvane-sim plays
Korvane. Every test has its own working directory and XDG_RUNTIME_DIR.
"""
import os
import shutil
import socket
import sqlite3
import stat
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, REPO, SYSTEM_CODEPAGE, TARGET, launcher
from korvane_site import Simulator, init_folder

# ZL_BUILD_DIR (relative to the repository) points at another build of the
# Linux target, for working on these tests in a private build folder.
if os.environ.get("ZL_BUILD_DIR"):
    BUILD = REPO / os.environ["ZL_BUILD_DIR"]
SUFFIX = ".exe" if TARGET == "win64" else ""
SIM = BUILD / ("korvane-sim" + SUFFIX)
PROBE = BUILD / ("korvane-probe" + SUFFIX)

# Tests that look into the Linux host link itself (runtime folder, sockets,
# ring file) rather than through the boundary functions.
linux_only = pytest.mark.skipif(TARGET != "linux", reason="Linux host link")

QUERY_WPARAM = 0x4B5A0110
QUERY_LPARAM = 0x0000C0DE
GUARD_WPARAM = 0x4B5A0234
GUARD_LPARAM = 0x5A5A5A5A
AREA_SIZE = 3080200

# Hang guard for each probe run: every boundary call is bounded by a few
# seconds, so reaching this means a call hung.
PROBE_TIMEOUT = 30


@pytest.fixture
def host(tmp_path):
    """Korvane's folder, a private runtime folder, and helpers to run both
    programs in them. Stops every simulator it started."""

    class Host:
        def __init__(self):
            self.work = tmp_path
            # A short runtime folder outside the test's own (whose path grows
            # with the xdist worker's name): a socket path has room for 107 bytes.
            self.xdg = Path(tempfile.mkdtemp(prefix="zl"))
            self.runtime = self.xdg / "korvane"
            self.folder = tmp_path / "korvane"
            self.env = dict(os.environ, XDG_RUNTIME_DIR=str(self.xdg))
            self.sims = []

        def init(self, *args):
            shutil.rmtree(self.folder, ignore_errors=True)
            init_folder(self.folder, None, args, env=self.env)

        def run(self, *args):
            sim = Simulator(self.env, self.folder, args)
            self.sims.append(sim)
            return sim

        def probe(self, *args):
            done = subprocess.run([*launcher(PROBE), *map(str, args)], env=self.env, cwd=self.work,
                                  capture_output=True, encoding=SYSTEM_CODEPAGE, timeout=PROBE_TIMEOUT)
            # The stream sender's own trace line ("ready=1") is not the probe's.
            lines = [line for line in done.stdout.splitlines() if not line.startswith("ready=")]
            return "\n".join(lines).strip()

    h = Host()
    h.init("--events-per-day", "6")
    yield h
    for sim in h.sims:
        sim.stop()
    shutil.rmtree(h.xdg, ignore_errors=True)


# ---- presence, title and capacity ----

@pytest.mark.parametrize("sim_args, expected", [
    ([], "present 1 capacity 2"),
    (["--capacity", "8"], "present 1 capacity 8"),
    (["--capacity", "0"], "present 1 capacity 0"),
    (["--capacity", "9"], "present 1 capacity 0"),
    (["--capacity", "4294967295"], "present 1 capacity 0"),
    (["--title", "Korvane 番組表 - 録画予約"], "present 1 capacity 2"),
    # Not Korvane's window: hostCapacity keeps its value.
    (["--title", "Korvane"], "present 0 capacity 5"),
    (["--title", "Korvane 番組"], "present 0 capacity 5"),
    (["--title", "Other 番組表"], "present 0 capacity 5"),
    (["--absent-title"], "present 0 capacity 5"),
    # The right window gives a wrong presence answer: capacity becomes 0.
    (["--presence-answer", "0"], "present 0 capacity 0"),
    (["--presence-answer", str(QUERY_WPARAM + 1)], "present 0 capacity 0"),
])
def test_presence_and_capacity(host, sim_args, expected):
    host.run(*sim_args)
    assert host.probe("present", "--initial-capacity", 5) == expected


def test_title_is_read_whole(host):
    host.run()
    title = "Korvane 番組表"
    assert host.probe("title") == "title %d %s" % (len(title.encode(SYSTEM_CODEPAGE)), title)


@linux_only
def test_absent_host_keeps_capacity(host):
    # No runtime folder at all, then an empty one.
    assert host.probe("present", "--initial-capacity", 5) == "present 0 capacity 5"
    host.runtime.mkdir(mode=0o700)
    assert host.probe("present", "--initial-capacity", 5) == "present 0 capacity 5"
    host.probe("notify", 0)  # nothing to notify; must simply return


@linux_only
def test_stale_socket_is_absent_and_replaced(host):
    sim = host.run()
    sim.process.kill()  # dies without removing its socket
    sim.process.wait()
    assert sim.window_path.exists()
    assert host.probe("present", "--initial-capacity", 5) == "present 0 capacity 5"
    assert host.probe("title") == "title none"
    # A new Korvane takes the place of the dead one.
    host.run()
    assert host.probe("present") == "present 1 capacity 2"


@linux_only
def test_sim_cleans_up_on_sigterm(host):
    sim = host.run("--bitrate", "5")
    assert host.probe("relay", "--packets", 100).startswith("relay pipe")
    assert sim.stop() == 0
    assert not host.runtime.exists()


# ---- hosts that answer garbage or nothing ----

def fake_window(path, behaviour):
    """A window socket at `path` that misbehaves; returns the thread's stop
    function."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(16)
    listener.settimeout(0.2)
    stopping = threading.Event()
    held = []

    def serve():
        while not stopping.is_set():
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            client.settimeout(3)
            try:
                request = client.recv(12)
            except OSError:
                request = b""
            if len(request) < 12:
                client.close()
                continue
            message = struct.unpack("<I", request[:4])[0]
            try:
                if behaviour == "silent":
                    held.append(client)  # never answers, never closes
                    continue
                if behaviour == "short":
                    client.sendall(b"\x10\x01")
                elif behaviour == "long-title" and message == 0x000D:
                    client.sendall(struct.pack("<I", 1000) + b"K" * 1000)
                elif behaviour == "title-cut" and message == 0x000D:
                    client.sendall(struct.pack("<I", 10) + b"Korvane")
                elif message == 0x000D:
                    title = "Korvane 番組表".encode()
                    client.sendall(struct.pack("<I", len(title)) + title)
                else:
                    client.sendall(b"\xff" * 3)
            except OSError:
                pass
            client.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def stop():
        stopping.set()
        thread.join()
        for client in held:
            client.close()
        listener.close()

    return stop


@linux_only
@pytest.mark.parametrize("behaviour", ["silent", "short", "long-title", "title-cut", "garbage"])
def test_misbehaving_host_is_absent(host, behaviour):
    host.runtime.mkdir(mode=0o700)
    stop = fake_window(host.runtime / "Korvane.window", behaviour)
    try:
        assert host.probe("present", "--initial-capacity", 5) in (
            "present 0 capacity 5", "present 0 capacity 0")
        assert host.probe("notify", 0) == "notified"
        assert host.probe("relay", "--packets", 1).startswith("relay no-")
    finally:
        stop()


# ---- the runtime folder must be ours alone ----

def make_loose(runtime):
    runtime.chmod(0o777)


def make_group_writable(runtime):
    runtime.chmod(0o720)


def make_foreign(runtime):
    os.chown(runtime, 65534, 65534)


def make_link(runtime):
    real = runtime.parent / "elsewhere"
    runtime.rename(real)
    runtime.symlink_to(real)


@linux_only
@pytest.mark.parametrize("spoil", [make_loose, make_group_writable, make_foreign, make_link])
def test_untrusted_runtime_folder_is_refused(host, spoil):
    if spoil is make_foreign and os.geteuid() != 0:
        pytest.skip("needs root to give the folder away")
    sim = host.run()
    spoil(host.runtime)
    assert host.probe("present", "--initial-capacity", 5) == "present 0 capacity 5"
    assert host.probe("relay", "--packets", 1) == "relay no-window"
    host.probe("notify", 1)
    # Nothing reached the simulator: the next line is the notice sent once
    # the folder is trusted again.
    if spoil is make_link:
        os.unlink(host.runtime)
        (host.runtime.parent / "elsewhere").rename(host.runtime)
    else:
        os.chown(host.runtime, os.geteuid(), os.getegid())
        host.runtime.chmod(0o700)
    assert host.probe("present") == "present 1 capacity 2"
    host.probe("notify", 0)
    assert sim.next_line("notice") == "notice 0"


# ---- the tuner pipe's folder, the ring's folder and the ring file ----
# Each of them must be ours alone too: whoever can put a socket in R/pipe
# poses as Korvane's tuner, and whoever can write the ring file feeds the
# stream. Every spoiler returns the function that undoes it.

def spoil_pipe_folder(runtime):
    (runtime / "pipe").chmod(0o777)
    return lambda: (runtime / "pipe").chmod(0o700)


def spoil_shm_folder(runtime):
    (runtime / "shm").chmod(0o730)
    return lambda: (runtime / "shm").chmod(0o700)


def spoil_shm_link(runtime):
    real = runtime.parent / "shm-elsewhere"
    (runtime / "shm").rename(real)
    (runtime / "shm").symlink_to(real)

    def undo():
        (runtime / "shm").unlink()
        real.rename(runtime / "shm")
    return undo


def spoil_ring_mode(runtime):
    ring = runtime / "shm" / "Korvane-SMH"
    ring.chmod(0o622)
    return lambda: ring.chmod(0o600)


def spoil_ring_owner(runtime):
    ring = runtime / "shm" / "Korvane-SMH"
    os.chown(ring, 65534, 65534)
    return lambda: os.chown(ring, os.geteuid(), os.getegid())


def spoil_ring_link(runtime):
    ring = runtime / "shm" / "Korvane-SMH"
    real = runtime.parent / "ring-elsewhere"
    ring.rename(real)
    ring.symlink_to(real)

    def undo():
        ring.unlink()
        real.rename(ring)
    return undo


def spoil_ring_short(runtime):
    # A new, short file in its place: the simulator keeps writing to its own
    # (full-size) file, moved aside.
    ring = runtime / "shm" / "Korvane-SMH"
    real = runtime.parent / "ring-aside"
    ring.rename(real)
    with open(ring, "wb") as short:
        short.truncate(4 * AREA_SIZE - 1)
    ring.chmod(0o600)

    def undo():
        ring.unlink()
        real.rename(ring)
    return undo


@linux_only
@pytest.mark.parametrize("spoil, refusal", [
    (spoil_pipe_folder, "relay no-pipe"),
    (spoil_shm_folder, "relay no-ring"),
    (spoil_shm_link, "relay no-ring"),
    (spoil_ring_mode, "relay no-ring"),
    (spoil_ring_owner, "relay no-ring"),
    (spoil_ring_link, "relay no-ring"),
    (spoil_ring_short, "relay no-ring"),
])
def test_untrusted_pipe_or_ring_is_refused(host, spoil, refusal):
    if spoil is spoil_ring_owner and os.geteuid() != 0:
        pytest.skip("needs root to give the file away")
    sim = host.run("--bitrate", "5")
    # The first tuner open creates the ring; nobody takes that pipe.
    assert host.probe("send", 0x9234, GUARD_WPARAM, GUARD_LPARAM) == "result 1"
    assert sim.next_line("tuner-open") == "tuner-open 1"
    undo = spoil(host.runtime)
    assert host.probe("relay", "--packets", 10).startswith(refusal)
    assert sim.next_line("tuner-open") == "tuner-open 2"
    if refusal == "relay no-ring":
        # The pipe was taken and given back: nothing stays held.
        assert sim.next_line("pipe-connected") == "pipe-connected 2"
        assert sim.next_line("pipe-closed") == "pipe-closed 2"
    undo()
    out = host.probe("relay", "--packets", 100)
    assert out.startswith("relay pipe 3 packets 100") and "errors 0" in out, out


# ---- change notices ----

def test_change_notices_arrive(host):
    sim = host.run()
    assert host.probe("notify", 0) == "notified"
    assert sim.next_line("notice") == "notice 0"
    host.probe("notify", 1)
    assert sim.next_line("notice") == "notice 1"


def test_no_notice_to_a_window_with_another_title(host):
    sim = host.run("--title", "Korvane")
    host.probe("notify", 0)
    # Sent directly, past the title check, as a marker.
    host.probe("send", 0x9111, QUERY_WPARAM, 7)
    assert sim.next_line("notice") == "notice 7"


# ---- tuner pipe and packet ring ----

def write_index(runtime, ring_name, area):
    with open(runtime / "shm" / ring_name, "rb") as ring:
        ring.seek(area * AREA_SIZE)
        return struct.unpack("<I", ring.read(4))[0]


@pytest.mark.timing
@linux_only
def test_relay_reads_packets_in_order_across_the_wrap(host):
    sim = host.run("--bitrate", "40")
    out = host.probe("relay", "--packets", 40000, "--space", 1, "--channel", 2)
    # 40000 packets pass slot 16383 at least twice; every one in order and intact.
    assert out == "relay pipe 1 packets 40000 errors 0 signal 2445", out
    assert sim.next_line("tuner-open") == "tuner-open 1"
    assert sim.next_line("pipe-connected") == "pipe-connected 1"
    assert sim.next_line("tune") == "tune 1 2 1"
    assert sim.next_line("pipe-closed") == "pipe-closed 1"
    # Closing the pipe gave the tuner back: Korvane stops writing.
    first = write_index(host.runtime, "Korvane-SMH", 1)
    time.sleep(0.3)
    assert write_index(host.runtime, "Korvane-SMH", 1) == first


@pytest.mark.timing
def test_relay_in_default_area_and_second_open(host):
    host.run("--bitrate", "20")
    assert host.probe("relay", "--packets", 3000) == "relay pipe 1 packets 3000 errors 0 signal 2345"
    # Each open offers a new pipe; the ring persists.
    out = host.probe("relay", "--packets", 20000, "--size", 7)
    assert out == "relay pipe 2 packets 20000 errors 0 signal 2345", out


@pytest.mark.parametrize("space, channel, asked", [(1, 99, True), (4, 0, False), (0xFFFFFFFF, 0, False)])
def test_tune_to_unknown_channel_is_refused(host, space, channel, asked):
    sim = host.run()
    out = host.probe("relay", "--packets", 10, "--space", space, "--channel", channel)
    assert out == f"relay tune-refused {space} {channel}"
    sim.next_line("tuner-open")
    sim.next_line("pipe-connected")
    # A space that is no ring area never reaches Korvane.
    if asked:
        assert sim.next_line("tune") == f"tune {space} {channel} 0"
    assert sim.next_line("pipe-closed").startswith("pipe-closed")


def test_busy_tuner_offers_no_pipe(host):
    sim = host.run("--bitrate", "1")
    holder = subprocess.Popen([*launcher(PROBE), "relay", "--packets", "100000"], env=host.env,
                              stdout=subprocess.PIPE, text=True)
    try:
        sim.next_line("tuner-open")
        sim.next_line("pipe-connected")
        # The open waits out its 16 pipe attempts and gives up.
        assert host.probe("relay", "--packets", 10) == "relay no-pipe 2"
        assert sim.next_line("tuner-busy") == "tuner-busy 2"
    finally:
        holder.kill()
        holder.wait()


def test_tuner_open_needs_the_guard_values(host):
    host.run()
    assert host.probe("send", 0x9234, GUARD_WPARAM, GUARD_LPARAM ^ 1) == "result 0"
    assert host.probe("send", 0x9236, GUARD_WPARAM, 3 ^ GUARD_LPARAM) == "result 2645"
    assert host.probe("send", 0x9236, QUERY_WPARAM, 3 ^ GUARD_LPARAM) == "result 0"
    assert host.probe("send", 0x9211, QUERY_WPARAM, 0) == "result 0"


# ---- instance index 2 ----

@pytest.mark.timing
@linux_only
def test_instance_index_2_names(host):
    host.folder = host.work / "korvane3"
    host.init("-3")
    names = sorted(p.name for p in host.folder.iterdir())
    assert names == ["Korvane-3.db", "Korvane-3.ini", "channel-3.txt"]
    sim = host.run("-3", "--bitrate", "20")
    assert (host.runtime / "Korvane(3).window").is_socket()
    assert host.probe("present", "-3") == "present 1 capacity 2"
    assert host.probe("present", "--initial-capacity", 5) == "present 0 capacity 5"
    pipe = host.probe("send", 0x9234, GUARD_WPARAM, GUARD_LPARAM, "-3")
    assert pipe == "result 1"
    assert sorted(p.name for p in (host.runtime / "pipe").iterdir()) == ["Korvane-3.BonDriver.1"]
    assert sorted(p.name for p in (host.runtime / "shm").iterdir()) == ["Korvane-SMH-3"]
    sim.next_line("tuner-open")
    out = host.probe("relay", "-3", "--packets", 2000)
    assert out.startswith("relay pipe 2 packets 2000"), out
    assert "errors 0" in out


# ---- korvane-sim init ----

def columns(db, table):
    return [row[1] for row in db.execute(f"pragma table_info({table})")]


def test_init_writes_korvane_folder(host):
    db = sqlite3.connect(host.folder / "Korvane.db")
    assert columns(db, "t_event") == ["sid", "eid", "stime", "length", "title", "texts",
                                      "items", "gen1"]
    assert columns(db, "t_program") == ["id", "sid", "eid", "stime", "length", "title",
                                        "repeat", "flg1", "flg2", "flg3"]
    assert columns(db, "t_autoprog") == ["id", "sid", "keyword", "genre", "zone", "flag"]
    now = time.time()
    first, last = db.execute("select min(stime), max(stime+length) from t_event").fetchone()
    # Eight broadcast days, from 05:00 of the day under way.
    assert first <= now < first + 86400
    assert time.localtime(first).tm_hour == 5 and time.localtime(first).tm_min == 0
    assert last == first + 8 * 86400
    # Every service is covered without gaps or overlaps.
    for (sid,) in db.execute("select distinct sid from t_event"):
        rows = db.execute("select stime, length from t_event where sid=? order by stime",
                          (sid,)).fetchall()
        assert len(rows) == 8 * 6
        for (start, length), (next_start, _) in zip(rows, rows[1:]):
            assert start + length == next_start
    titles = [t for (t,) in db.execute("select title from t_event")]
    for mark in ("[字]", "[デ]", "[再]"):
        assert any(mark in t for t in titles), mark
    assert any(any(0xFF10 <= ord(c) <= 0xFF5A for c in t) for t in titles)  # full-width
    genres = {g >> 4 for (g,) in db.execute("select gen1 from t_event")}
    assert len(genres) >= 6
    assert db.execute("select count(*) from t_event where texts='' or items=''").fetchone()[0] == 0
    assert db.execute("select count(distinct sid||'/'||eid) = count(*) from t_event").fetchone()[0]
    db.close()

    lines = (host.folder / "channel.txt").read_bytes().decode(SYSTEM_CODEPAGE).split("\r\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert sum(line.startswith("#") for line in lines) == 1
    records = [line.split(",") for line in lines if not line.startswith("#")]
    assert all(len(r) == 11 for r in records)
    groups = {}
    for r in records:
        groups.setdefault((int(r[0]), int(r[1], 16)), []).append(r)
    terrestrial = [g for g in groups.values() if g[0][8] == "1"]
    bs = [k for k, g in groups.items() if g[0][7] == "1" and k[0] <= 11]
    cs = [k for k, g in groups.items() if g[0][7] == "1" and k[0] > 11]
    assert sum(len(g) > 1 for g in terrestrial) >= 2
    assert bs and cs and all(tsid < 0x7800 for _, tsid in cs)
    assert sum(r[4] != "0" for r in records) == 1  # one hidden entry
    assert sum(g[0][3] == "0" for g in groups.values()) == 1  # one disabled group

    settings = (host.folder / "Korvane.ini").read_bytes().decode(SYSTEM_CODEPAGE).split("\r\n")
    keys = [line.split("=", 1)[0] for line in settings if "=" in line]
    assert "EPGDISPMODE" in keys and "FINDCHOICEONLY" in keys and len(keys) > 2


def guide(folder):
    db = sqlite3.connect(folder / "Korvane.db")
    rows = db.execute("select sid, eid, stime, length, title, texts, items, gen1 from t_event"
                      " order by sid, stime").fetchall()
    db.close()
    return rows


def test_init_is_deterministic_per_seed(host):
    other = host.work / "other"
    for seed, folder in (("5", host.folder), ("5", other)):
        subprocess.run([*launcher(SIM), "init", str(folder), "--seed", seed], check=True, timeout=60)
    assert guide(host.folder) == guide(other)
    subprocess.run([*launcher(SIM), "init", str(other), "--seed", "6"], check=True, timeout=60)
    assert guide(host.folder) != guide(other)


@pytest.mark.parametrize("args", [["frob", "x"], ["init"], ["run", "x", "--capacity", "-1"],
                                  ["init", "x", "--events-per-day", "0"],
                                  ["run", "x", "--bitrate", "fast"]])
def test_bad_command_lines_are_refused(tmp_path, args):
    done = subprocess.run([*launcher(SIM), *args], cwd=tmp_path, capture_output=True, timeout=10)
    assert done.returncode == 2
