#!/usr/bin/env python3
"""Tuner relay benchmark: Zentrolink relaying the Korvane simulator's ring to
zentrolink-recv over loopback TCP (size=7, 1316-byte sends).

1. Broadcast rate: with the simulator writing 25 Mbit/s, the whole Zentrolink
   process's CPU use (median over runs) and the packets lost (must be 0).
2. Idle relay: a session whose Korvane writes nothing (the sender polls), and
   for comparison the process with no session.
3. Highest sustained rate without loss: the simulator's rate is raised until
   the receiver sees a gap, a repeat or a damaged packet; the rate reported is
   what the receiver measured. Target: 2400 Mbit/s (100 x 24 Mbit/s).
4. The loopback limit in the same run: the same receiver reading the same
   packets from a plain sender (bench/plain_sender.cpp), and the ratio.

Usage: bench/relay_bench.py [--runs N] [--seconds S] [--quick] [--binary PATH]
(--binary: another build of zentrolink, e.g. a copy of the build before a
change, against the same simulator and receiver)
Needs `make build` (build/linux: zentrolink, korvane-sim, zentrolink-recv,
plain-sender). Everything runs on 127.0.0.1 in a temporary folder and is
stopped afterwards; every step is bounded in time. Exit status 1 when a
packet is lost at broadcast rate or the target is missed."""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = REPO / "build" / "linux"
ZENTROLINK = BUILD / "zentrolink"
SIM = BUILD / "korvane-sim"
RECV = BUILD / "zentrolink-recv"
PLAIN = BUILD / "plain-sender"
TARGET_MBPS = 2400.0
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    """User plus system time of the whole process so far."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def summary_of(text):
    for line in text.splitlines():
        if line.startswith("summary "):
            return dict(field.split("=", 1) for field in line.split()[1:])
    raise RuntimeError("no summary from the receiver:\n" + text[-2000:])


def losses(summary):
    return sum(int(summary[key]) for key in ("lost", "reordered", "discontinuities", "corrupt"))


class Bench:
    def __init__(self, folder, binary=ZENTROLINK):
        self.root = Path(folder)
        self.env = dict(os.environ)
        runtime = self.root / "xdg"
        runtime.mkdir(mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = str(runtime)
        self.korvane = self.root / "korvane"
        subprocess.run([str(SIM), "init", str(self.korvane), "--events-per-day", "2"], env=self.env,
                       check=True, timeout=120, stdout=subprocess.DEVNULL)
        (self.root / "htdocs").mkdir()
        self.port = free_port()
        (self.root / "Zentrolink.ini").write_text(
            "HTTPPORT=%d\nDOCUMENTROOT=%s\nLOGPATH=%s\n" % (self.port, self.root / "htdocs", self.root / "logs"))
        self.server = subprocess.Popen([str(binary)], cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("zentrolink did not start")
                time.sleep(0.05)
        self.sim = None

    def start_sim(self, mbps):
        self.stop_sim()
        self.sim = subprocess.Popen([str(SIM), "run", str(self.korvane), "--bitrate", str(mbps)], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.sim.stdout.readline().startswith("ready"):
            raise RuntimeError("the simulator did not start")

    def stop_sim(self):
        if self.sim is not None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
            self.sim = None

    def close(self):
        self.stop_sim()
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def receive(self, seconds, cpu_window=None):
        """One relay of `seconds` to zentrolink-recv with --check. Returns
        (summary, CPU share of one core used by Zentrolink within
        cpu_window = (start, end) seconds after the receiver started)."""
        args = [str(RECV), "--server", "127.0.0.1:%d" % self.port, "--port", str(free_port()), "--size", "7",
                "--check", "--discard", "--quiet", "--duration", str(seconds)]
        started = time.monotonic()
        receiver = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
        share = None
        if cpu_window:
            time.sleep(max(0.0, started + cpu_window[0] - time.monotonic()))
            t0, c0 = time.monotonic(), cpu_seconds(self.server.pid)
            time.sleep(max(0.0, started + cpu_window[1] - time.monotonic()))
            t1, c1 = time.monotonic(), cpu_seconds(self.server.pid)
            share = (c1 - c0) / (t1 - t0)
        _, err = receiver.communicate(timeout=seconds + 60)
        return summary_of(err), share

    def plain(self, seconds):
        """The same receiver reading from the plain sender."""
        port = free_port()
        receiver = subprocess.Popen([str(RECV), "--no-relay", "--port", str(port), "--check", "--discard", "--quiet",
                                     "--duration", str(seconds + 1)], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        sender = subprocess.run([str(PLAIN), str(port), "--size", "7", "--seconds", str(seconds)],
                                capture_output=True, text=True, timeout=seconds + 30)
        _, err = receiver.communicate(timeout=seconds + 60)
        if sender.returncode != 0:
            raise RuntimeError("plain-sender failed: " + sender.stderr)
        return summary_of(err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5, help="runs at broadcast rate (median)")
    parser.add_argument("--seconds", type=float, default=8, help="length of each measured stream")
    parser.add_argument("--quick", action="store_true", help="fewer, shorter runs")
    parser.add_argument("--binary", type=Path, default=ZENTROLINK, help="the zentrolink to measure")
    options = parser.parse_args()
    if options.quick:
        options.runs, options.seconds = 3, 5
    for binary in (options.binary, SIM, RECV, PLAIN):
        if not binary.exists():
            sys.exit("missing %s: run make build first" % binary)
    failed = False
    # Other work on the machine takes the cores the three processes need.
    print("load average before: %s" % " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    with tempfile.TemporaryDirectory() as folder:
        print("zentrolink: %s" % options.binary)
        bench = Bench(folder, options.binary.resolve())
        try:
            # 1. Broadcast rate. The sender starts 1.5 s after the connect;
            # the CPU is measured over the streaming part.
            bench.start_sim(25)
            seconds = options.seconds
            shares, lost, received = [], 0, 0
            for _ in range(options.runs):
                summary, share = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
                shares.append(share)
                lost += losses(summary)
                received += int(summary["packets"])
            print("25 Mbit/s: Zentrolink CPU %.1f %% of one core (median of %d runs: %s), packets %d, lost %d"
                  % (100 * statistics.median(shares), len(shares), " ".join("%.1f" % (100 * s) for s in shares),
                     received, lost))
            failed |= lost != 0 or received == 0

            # 2. Idle: a session with nothing to send, and no session at all.
            bench.start_sim(0)
            _, idle = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
            t0, c0 = time.monotonic(), cpu_seconds(bench.server.pid)
            time.sleep(3)
            none = (cpu_seconds(bench.server.pid) - c0) / (time.monotonic() - t0)
            print("idle relay (Korvane writes nothing): CPU %.1f %% of one core; no session: %.1f %%"
                  % (100 * idle, 100 * none))

            # 3. Highest rate without loss: up in steps, then between the
            # last good and the first bad step.
            good, bad = None, None
            for rate in (1000, 2400, 4000, 6000, 8000, 10000, 12000, 16000):
                bench.start_sim(rate)
                summary, share = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
                clean = losses(summary) == 0 and int(summary["packets"]) > 0 and \
                    float(summary["mbps"]) >= 0.98 * rate
                print("  asked %5d Mbit/s: received %7.1f Mbit/s, lost %s, CPU %.0f %%"
                      % (rate, float(summary["mbps"]), losses(summary), 100 * share))
                # A rate counts when nothing was lost and the receiver saw it
                # (the simulator writes less when it cannot keep up).
                if clean:
                    good = (rate, float(summary["mbps"]))
                else:
                    bad = rate
                    break
            if good and bad:
                for _ in range(2):
                    rate = (good[0] + bad) // 2
                    if rate - good[0] < 250:
                        break
                    bench.start_sim(rate)
                    summary, share = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
                    clean = losses(summary) == 0 and float(summary["mbps"]) >= 0.98 * rate
                    print("  asked %5d Mbit/s: received %7.1f Mbit/s, lost %s, CPU %.0f %%"
                          % (rate, float(summary["mbps"]), losses(summary), 100 * share))
                    if clean:
                        good = (rate, float(summary["mbps"]))
                    else:
                        bad = rate
            bench.stop_sim()
            best = good[0] if good else 0
            measured = good[1] if good else 0.0

            # 4. The loopback limit, the same receiver.
            plain = bench.plain(seconds)
            plain_mbps = float(plain["mbps"])
            print("highest rate without loss: %d Mbit/s (received %.0f Mbit/s, %.0f x 24 Mbit/s); plain sender "
                  "%.0f Mbit/s (lost %d); relay / plain = %.2f"
                  % (best, measured, measured / 24.0, plain_mbps, losses(plain),
                     measured / plain_mbps if plain_mbps else 0.0))
            if best < TARGET_MBPS:
                print("target missed: %d Mbit/s is below %.0f Mbit/s" % (best, TARGET_MBPS))
                failed = True
            else:
                print("target met: at least %.0f Mbit/s without loss" % TARGET_MBPS)
        finally:
            bench.close()
    print("load average after: %s" % " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
