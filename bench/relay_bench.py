#!/usr/bin/env python3
"""Tuner relay benchmark: Zentrolink relaying the Korvane simulator's ring to
zentrolink-recv over loopback, beside a plain sender in the same run.

1. Broadcast rate: with the simulator writing 25 Mbit/s over TCP with size=7
   (1316-byte batches), the whole Zentrolink process's CPU use (median over
   runs, target at most 3 % of one core) and the packets lost (must be 0).
2. Delay from the simulator's write into the ring to receipt (the simulator
   stamps each packet, zentrolink-recv --check measures): median and 99th
   percentile at 25 Mbit/s, with size=7 and size=1 (targets 2 ms and 10 ms).
3. Idle relay: a session whose Korvane writes nothing (target at most 0.5 %),
   and for comparison the process with no session.
4. The loopback limit: the same receiver reading the same packets from a
   plain sender (bench/plain_sender.cpp), then the highest rate the relay
   carries without loss: the simulator's rate is raised in steps of 10 % of
   the plain sender's rate until the receiver sees a gap, a repeat or a
   damaged packet (a step that loses is tried once more: one late wake-up
   of a process on a crowded machine is not the relay's limit); the rate
   reported is what the receiver measured. Target: 0.9 x the plain sender.

Usage: bench/relay_bench.py [--runs N] [--seconds S] [--quick] [--binary PATH]
                            [--target linux|win64]
--binary: another build of zentrolink, e.g. a copy of the build before a
change, against the same simulator and receiver. --target win64 measures the
Windows build (build/win64: zentrolink.exe, korvane-sim.exe,
zentrolink-recv.exe, plain-sender.exe) under Wine, beside the plain sender
under Wine; it starts its own Wine session (scripts/wine-session.sh).
Needs `make build` (or `make build-win64`). Everything runs on 127.0.0.1 in
a temporary folder and is stopped afterwards; every step is bounded in time.
Exit status 1 when a packet is lost at broadcast rate."""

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
WIN64 = "--target" in sys.argv and sys.argv[sys.argv.index("--target") + 1:][:1] == ["win64"]
BUILD = REPO / "build" / ("win64" if WIN64 else "linux")
SUFFIX = ".exe" if WIN64 else ""
ZENTROLINK = BUILD / ("zentrolink" + SUFFIX)
SIM = BUILD / ("korvane-sim" + SUFFIX)
RECV = BUILD / ("zentrolink-recv" + SUFFIX)
PLAIN = BUILD / ("plain-sender" + SUFFIX)


def launcher(binary):
    return ["wine", str(binary)] if WIN64 else [str(binary)]


def host_path(path):
    """A path as the program sees it: under Wine the Linux file system is
    drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if WIN64 else str(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    """Time on a core of the whole process so far, all its threads (under
    Wine the process `wine` became: the Windows program itself). From the
    scheduler's nanosecond counts: the user and system times of
    /proc/PID/stat come in ticks of 10 ms, too coarse for an idle relay
    measured over a few seconds."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def delays(summary):
    return "median %s ms, 99th percentile %s ms" % (summary.get("delay_median_ms", "?"),
                                                      summary.get("delay_p99_ms", "?"))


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
        subprocess.run([*launcher(SIM), "init", host_path(self.korvane), "--events-per-day", "2"], env=self.env,
                       check=True, timeout=300, stdout=subprocess.DEVNULL)
        (self.root / "htdocs").mkdir()
        self.port = free_port()
        (self.root / "Zentrolink.ini").write_text(
            "HTTPPORT=%d\nDOCUMENTROOT=%s\nLOGPATH=%s\n"
            % (self.port, host_path(self.root / "htdocs"), host_path(self.root / "logs")))
        self.server = subprocess.Popen(launcher(binary), cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + (90 if WIN64 else 10)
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
        self.sim = subprocess.Popen([*launcher(SIM), "run", host_path(self.korvane), "--bitrate", str(mbps)],
                                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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

    def receive(self, seconds, cpu_window=None, size=7):
        """One relay of `seconds` to zentrolink-recv with --check. Returns
        (summary, CPU share of one core used by Zentrolink within
        cpu_window = (start, end) seconds after the receiver started)."""
        args = [*launcher(RECV), "--server", "127.0.0.1:%d" % self.port, "--port", str(free_port()), "--size",
                str(size), "--check", "--discard", "--quiet", "--duration", str(seconds)]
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
        receiver = subprocess.Popen([*launcher(RECV), "--no-relay", "--port", str(port), "--check", "--discard",
                                     "--quiet", "--duration", str(seconds + 1)], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(3.0 if WIN64 else 0.3)
        sender = subprocess.run([*launcher(PLAIN), str(port), "--size", "7", "--seconds", str(seconds)],
                                capture_output=True, text=True, timeout=seconds + 120, env=self.env)
        _, err = receiver.communicate(timeout=seconds + 60)
        if sender.returncode != 0:
            raise RuntimeError("plain-sender failed: " + sender.stderr)
        return summary_of(err)


def ladder_step(bench, rate, seconds):
    """One step of the rate search: (clean, received Mbit/s, text)."""
    bench.start_sim(rate)
    summary, share = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
    clean = losses(summary) == 0 and float(summary["mbps"]) >= 0.98 * rate
    text = "  asked %6.0f Mbit/s: received %7.1f Mbit/s, lost %s, CPU %.0f %%, delay %s" % (
        rate, float(summary["mbps"]), losses(summary), 100 * share, delays(summary))
    return clean, float(summary["mbps"]), text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5, help="runs at broadcast rate (median)")
    parser.add_argument("--seconds", type=float, default=8, help="length of each measured stream")
    parser.add_argument("--quick", action="store_true", help="fewer, shorter runs")
    parser.add_argument("--binary", type=Path, default=None, help="the zentrolink to measure")
    parser.add_argument("--target", choices=("linux", "win64"), default="linux")
    options = parser.parse_args()
    if WIN64 and not os.environ.get("ZL_WINE_SESSION"):
        # Everything runs inside one private Wine session.
        os.execv(str(REPO / "scripts" / "wine-session.sh"),
                 [str(REPO / "scripts" / "wine-session.sh"), sys.executable] + sys.argv)
    binary = options.binary or ZENTROLINK
    if options.quick:
        options.runs, options.seconds = 3, 5
    for needed in (binary, SIM, RECV, PLAIN):
        if not needed.exists():
            sys.exit("missing %s: run make %s first" % (needed, "build-win64" if WIN64 else "build"))
    failed = False
    # Other work on the machine takes the cores the three processes need.
    print("target: %s; load average before: %s" % (options.target,
          " ".join(Path("/proc/loadavg").read_text().split()[:3])))
    with tempfile.TemporaryDirectory() as folder:
        print("zentrolink: %s" % binary)
        bench = Bench(folder, binary.resolve())
        try:
            seconds = options.seconds
            # 1. Broadcast rate. The sender starts 1.5 s after the connect;
            # the CPU is measured over the streaming part.
            bench.start_sim(25)
            shares, lost, received, medians, p99s = [], 0, 0, [], []
            for _ in range(options.runs):
                summary, share = bench.receive(seconds, cpu_window=(3.0, seconds - 0.5))
                shares.append(share)
                lost += losses(summary)
                received += int(summary["packets"])
                medians.append(float(summary.get("delay_median_ms", "nan")))
                p99s.append(float(summary.get("delay_p99_ms", "nan")))
            print("25 Mbit/s, size=7: Zentrolink CPU %.1f %% of one core (median of %d runs: %s; target 3 %%), "
                  "packets %d, lost %d" % (100 * statistics.median(shares), len(shares),
                                           " ".join("%.1f" % (100 * s) for s in shares), received, lost))
            print("  delay, size=7: median %.2f ms, 99th percentile %.2f ms (medians of the runs; each run's: "
                  "%s; target 2 / 10 ms)" % (statistics.median(medians), statistics.median(p99s),
                                            " ".join("%.2f/%.2f" % pair for pair in zip(medians, p99s))))
            failed |= lost != 0 or received == 0

            # 2. The delay with one packet per send.
            medians, p99s = [], []
            for _ in range(max(1, options.runs // 2)):
                summary, _ = bench.receive(seconds, size=1)
                medians.append(float(summary.get("delay_median_ms", "nan")))
                p99s.append(float(summary.get("delay_p99_ms", "nan")))
                lost += losses(summary)
            print("  delay, size=1: median %.2f ms, 99th percentile %.2f ms (each run's: %s)"
                  % (statistics.median(medians), statistics.median(p99s),
                     " ".join("%.2f/%.2f" % pair for pair in zip(medians, p99s))))

            # 3. Idle: a session with nothing to send, and no session at all.
            bench.start_sim(0)
            _, idle = bench.receive(seconds + 4, cpu_window=(3.0, seconds + 3.5))
            time.sleep(1.0)
            t0, c0 = time.monotonic(), cpu_seconds(bench.server.pid)
            time.sleep(seconds - 3.5)
            none = (cpu_seconds(bench.server.pid) - c0) / (time.monotonic() - t0)
            print("idle relay (Korvane writes nothing): CPU %.2f %% of one core (target 0.5 %%); no session: %.2f %%"
                  % (100 * idle, 100 * none))

            # 4. The loopback limit with the same receiver, then the relay's
            # highest rate without loss in steps of 10 % of it.
            plain = bench.plain(seconds)
            plain_mbps = float(plain["mbps"])
            print("plain sender: %.0f Mbit/s (lost %d)" % (plain_mbps, losses(plain)))
            best = 0.0
            step = plain_mbps / 10
            # Above the plain sender too: the relay gathers several batches
            # into one TCP send where the plain sender sends each alone.
            for tenth in range(5, 26):
                rate = round(step * tenth)
                clean, measured, text = ladder_step(bench, rate, seconds)
                print(text)
                if not clean:
                    clean, measured, text = ladder_step(bench, rate, seconds)
                    print(text + " (again)")
                if not clean:
                    break
                best = measured
            bench.stop_sim()
            print("highest rate without loss: %.0f Mbit/s (%.0f x 24 Mbit/s); plain sender %.0f Mbit/s; "
                  "relay / plain = %.2f (target 0.9)" % (best, best / 24.0, plain_mbps,
                                                         best / plain_mbps if plain_mbps else 0.0))
        finally:
            bench.close()
    print("load average after: %s" % " ".join(Path("/proc/loadavg").read_text().split()[:3]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
