"""A real transport stream through the relay: the Korvane simulator writes a
short MPEG-2 video and MP2 audio stream made by ffmpeg into its ring
(`korvane-sim run --ts FILE`, round and round at the rate of the file's
clock), zentrolink-recv receives it over TCP and over UDP, and what arrives
must be the file's own bytes, in order, and must decode without an error."""

import shutil
import subprocess

import pytest

from conftest import BUILD, KORVANE_SIM, WIN64, free_port, launcher
from korvane_site import Simulator, init_folder

# The stream's rate is measured against the file's clock.
pytestmark = pytest.mark.timing

RECV = BUILD / ("zentrolink-recv.exe" if WIN64 else "zentrolink-recv")
PACKET = 188
SECONDS = 2  # the file's length


@pytest.fixture(scope="module")
def stream_file(tmp_path_factory):
    """Two seconds of a test picture and a tone, a GOP every 10 frames."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed (make test installs it)")
    path = tmp_path_factory.mktemp("ts") / "demo.ts"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                    "-c:v", "mpeg2video", "-b:v", "800k", "-g", "10", "-bf", "0", "-c:a", "mp2", "-b:a", "128k",
                    "-f", "mpegts", str(path)], check=True, timeout=120, capture_output=True)
    return path.read_bytes()


def place_in_loop(received, original):
    """Where `received` starts in `original` played round and round; None
    when it is not a run of those bytes."""
    assert len(received) % PACKET == 0 and len(received) > 0
    loop = original * (len(received) // len(original) + 2)
    for start in range(0, len(original), PACKET):
        if loop[start:start + len(received)] == received:
            return start
    return None


def decode_errors(data, folder):
    """What ffmpeg says at error level while it decodes `data` (video and
    audio), and its exit code."""
    path = folder / "decode.ts"
    path.write_bytes(data)
    done = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-map", "0:v", "-map", "0:a",
                           "-f", "null", "-"], capture_output=True, timeout=120)
    return done.returncode, done.stderr.decode(errors="replace")


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_a_real_stream_arrives_unchanged_and_decodes(make_server, tmp_path, stream_file, transport):
    server = make_server()
    source = tmp_path / "demo.ts"
    source.write_bytes(stream_file)
    sim = Simulator(server.env, init_folder(tmp_path / "korvane", events_per_day=2), ["--ts", source])
    try:
        out = tmp_path / "received.ts"
        duration = 3 * SECONDS + 1
        args = [*launcher(RECV), "--server", "127.0.0.1:%d" % server.port, "--port", str(free_port()),
                "--size", "7", "--output", str(out), "--quiet", "--duration", str(duration)]
        if transport == "udp":
            args.append("--udp")
        done = subprocess.run(args, env=server.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        err = done.stderr.decode(errors="replace")
        assert done.returncode == 0, err
        sim.wait_for("pipe-closed")
    finally:
        sim.stop()
    received = out.read_bytes()
    # Whole batches of whole packets, the file's bytes in order from
    # wherever the stream came in.
    assert len(received) % (7 * PACKET) == 0 and received, err
    start = place_in_loop(received, stream_file)
    assert start is not None, "the bytes received are not the file's"
    # At the file's own rate: about its length in bytes per SECONDS.
    rate = len(stream_file) / SECONDS
    assert 0.6 * rate * duration <= len(received) <= 1.3 * rate * duration, (len(received), rate * duration)
    # Whole rounds of the file, from its first packet to its last: every
    # picture and sound frame decodes. (A decoder that comes in mid-stream
    # has no picture header yet, and one cut off mid-picture sees it
    # damaged, and both say so.)
    aligned = received[(len(stream_file) - start) % len(stream_file):]
    rounds = len(aligned) // len(stream_file)
    assert rounds >= 1
    code, messages = decode_errors(aligned[:rounds * len(stream_file)], tmp_path)
    assert code == 0 and messages == "", messages


@pytest.mark.parametrize("content, message", [
    (None, "cannot read"),
    (b"\x47" + b"\x00" * 187 + b"\x11" * 188, "not a transport stream"),
    (b"\x00" * 100, "not one whole 188-byte packet"),
    # Packets without a clock reference give no rate unless one is given.
    (b"\x47\x1f\xff\x10" + b"\xff" * 184, "no program clock reference"),
])
def test_files_that_cannot_be_played_are_refused(tmp_path, content, message):
    folder = init_folder(tmp_path / "korvane", events_per_day=2)
    path = tmp_path / "bad.ts"
    if content is not None:
        path.write_bytes(content)
    done = subprocess.run([*launcher(KORVANE_SIM), "run", str(folder), "--ts", str(path)],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert done.returncode == 1
    assert message in done.stderr.decode(errors="replace")
