#!/usr/bin/env python3
"""The players' stream (/iptv/stream) beside the tuner relay, in one run on
one server and one simulator.

The simulator writes a two-programme transport stream made by ffmpeg
(MPEG-2 video and MP2 audio each) into its ring at 25 Mbit/s; a viewer
reads one programme of it over HTTP, about half the multiplex.

1. CPU of the whole Zentrolink process, as a share of one core, over the
   streaming part: the relay (zentrolink-recv, size=7), then 1 viewer, then
   4 viewers of the same transport stream (the per-viewer figure is the
   4-viewer share over 4). Target: at most 3 % per viewer.
2. Idle viewers: 4 viewers while Korvane writes nothing. Target: nothing
   (the figure of the process with no viewer beside it).
3. Request to first byte with the simulator at the file's own rate: the
   time from sending the request to the head, and to the first packet (the
   PAT); each request borrows and tunes the tuner afresh.

Usage: bench/iptv_stream_bench.py [--runs N] [--seconds S] [--quick]
Needs `make build` and ffmpeg."""

import argparse
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import relay_bench  # noqa: E402  (its Bench: server, simulator, receiver, CPU counter)

SERVICE = 1024


def make_stream_file(path):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=720x480:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-f", "lavfi", "-i", "smptebars=size=720x480:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000",
                    "-t", "20", "-map", "0:v", "-map", "1:a", "-map", "2:v", "-map", "3:a",
                    "-c:v", "mpeg2video", "-b:v", "4M", "-g", "15", "-c:a", "mp2", "-b:a", "192k",
                    "-program", "program_num=1024:title=First:st=0:st=1",
                    "-program", "program_num=1025:title=Second:st=2:st=3",
                    "-mpegts_transport_stream_id", "0x7FE0", "-f", "mpegts", str(path)],
                   check=True, timeout=300, capture_output=True)


class StreamBench(relay_bench.Bench):
    def __init__(self, folder):
        super().__init__(folder)
        # The channel file names the services: Korvane's folder, re-read.
        with open(self.root / "Zentrolink.ini", "a") as settings:
            settings.write("KORVANEPATH=%s\n" % self.korvane)
        self.server.send_signal(signal.SIGHUP)
        time.sleep(0.5)

    def start_sim_with(self, args):
        self.stop_sim()
        self.sim = subprocess.Popen([str(relay_bench.SIM), "run", str(self.korvane), *map(str, args)],
                                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.sim.stdout.readline().startswith("ready"):
            raise RuntimeError("the simulator did not start")
        # The simulator's lines are read so that its pipe never fills.
        threading.Thread(target=lambda: [None for _ in self.sim.stdout], daemon=True).start()

    def open_viewer(self):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        connection.sendall(b"GET /iptv/stream?sid=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % SERVICE)
        return connection


class Viewer:
    """A player that reads and drops the stream on its own thread."""

    def __init__(self, bench):
        self.connection = bench.open_viewer()
        self.received = 0
        self.stop = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stop:
            try:
                data = self.connection.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            self.received += len(data)

    def close(self):
        self.stop = True
        self.connection.close()
        self.thread.join(timeout=5)


def cpu_share(bench, seconds):
    t0, c0 = time.monotonic(), relay_bench.cpu_seconds(bench.server.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), relay_bench.cpu_seconds(bench.server.pid)
    return (c1 - c0) / (t1 - t0)


def viewers_share(bench, count, seconds):
    viewers = [Viewer(bench) for _ in range(count)]
    time.sleep(2.0)  # the tuner open and the start
    share = cpu_share(bench, seconds)
    mbps = [v.received * 8 / 1e6 for v in viewers]
    for viewer in viewers:
        viewer.close()
    time.sleep(1.5)  # the tuner goes back
    return share, mbps


def first_byte(bench):
    started = time.monotonic()
    connection = bench.open_viewer()
    data = b""
    head_at = None
    with connection:
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                raise RuntimeError("the stream ended before its first packet")
            data += chunk
            if head_at is None and b"\r\n\r\n" in data:
                head_at = time.monotonic()
                data = data.split(b"\r\n\r\n", 1)[1]
            if head_at is not None and len(data) >= 188:
                packet_at = time.monotonic()
                assert data[0] == 0x47 and data[1] & 0x1F == 0 and data[2] == 0, "the stream did not start on the PAT"
                return (head_at - started) * 1000, (packet_at - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    if options.quick:
        options.runs, options.seconds = 1, 4
    if shutil.which("ffmpeg") is None:
        sys.exit("ffmpeg is needed")
    print("load average before: %s" % " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    with tempfile.TemporaryDirectory() as folder:
        stream_file = Path(folder) / "two.ts"
        make_stream_file(stream_file)
        (Path(folder) / "run").mkdir()
        bench = StreamBench(Path(folder) / "run")
        failed = False
        try:
            bench.start_sim_with(["--ts", stream_file, "--bitrate", "25"])
            relay, one, four = [], [], []
            for _ in range(options.runs):
                _, share = bench.receive(options.seconds + 4, cpu_window=(3.0, options.seconds + 3.5))
                relay.append(share)
                time.sleep(1.0)
                one.append(viewers_share(bench, 1, options.seconds)[0])
                share, mbps = viewers_share(bench, 4, options.seconds)
                four.append(share)
            per_viewer = statistics.median(four) / 4
            print("25 Mbit/s multiplex, CPU of one core (median of %d runs):" % options.runs)
            print("  relay (size=7):  %.1f %%  (%s)" % (100 * statistics.median(relay),
                                                       " ".join("%.1f" % (100 * s) for s in relay)))
            print("  1 viewer:        %.1f %%  (%s)" % (100 * statistics.median(one),
                                                       " ".join("%.1f" % (100 * s) for s in one)))
            print("  4 viewers:       %.1f %%  (%s), %.1f %% per viewer (target 3 %%); each received %s Mbit/s"
                  % (100 * statistics.median(four), " ".join("%.1f" % (100 * s) for s in four),
                     100 * per_viewer, "/".join("%.1f" % (m / (options.seconds + 2)) for m in mbps)))
            failed |= per_viewer > 0.03

            bench.start_sim_with(["--bitrate", "0"])
            none = cpu_share(bench, options.seconds)
            idle, _ = viewers_share(bench, 4, options.seconds)
            print("idle: 4 viewers, Korvane writing nothing: %.2f %%; no viewer: %.2f %%" % (100 * idle, 100 * none))

            bench.start_sim_with(["--ts", stream_file])
            heads, packets = [], []
            for _ in range(5 * options.runs):
                head_ms, packet_ms = first_byte(bench)
                heads.append(head_ms)
                packets.append(packet_ms)
                time.sleep(1.2)
            print("request to first byte, a fresh tuner each time (%d requests): head median %.0f ms "
                  "(max %.0f), first packet (PAT) median %.0f ms (max %.0f)"
                  % (len(heads), statistics.median(heads), max(heads), statistics.median(packets), max(packets)))
        finally:
            bench.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
