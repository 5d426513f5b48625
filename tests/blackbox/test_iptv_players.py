"""The media-centre files with real players no one here wrote: VLC opens the
playlist and plays its first channel, ffprobe opens a stream address taken
from the playlist; the simulator plays a two-programme transport stream
(the fixture of test_iptv_stream.py), whose first programme is the
playlist's first channel."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from korvane_site import init_folder, site  # noqa: F401 (fixture)
from test_iptv_stream import FIRST, KEY, PASSWORD, USER, two_programmes, tv  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed (make test installs it)")


def playlist_urls(server):
    done = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/iptv/channels.m3u8?key=%s" % (server.port, KEY)],
                          capture_output=True, timeout=30)
    assert done.returncode == 0
    lines = done.stdout.decode("utf-8").split("\n")
    return [line for line in lines if line.startswith("http://")]


def test_ffprobe_opens_a_stream_address_from_the_playlist(tv):
    server, sim = tv()
    urls = playlist_urls(server)
    assert urls[0] == "http://127.0.0.1:%d/iptv/stream?sid=%d&key=%s" % (server.port, FIRST, KEY)
    done = subprocess.run(["ffprobe", "-v", "error", "-show_programs", "-show_streams", "-of", "json",
                           "-analyzeduration", "3000000", urls[0]],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    found = json.loads(done.stdout)
    assert [p["program_num"] for p in found["programs"]] == [FIRST]
    assert sorted(s["codec_type"] for s in found["streams"]) == ["audio", "video"]


def as_user():
    """The prefix that runs a program as an ordinary user (VLC refuses to run
    as root, and the tests may run as root), and a home folder it may write."""
    home = tempfile.mkdtemp(prefix="zl-vlc-")
    if os.geteuid() != 0:
        return [], home
    os.chmod(home, 0o777)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], home


@pytest.mark.skipif(shutil.which("cvlc") is None, reason="VLC is not installed")
def test_vlc_opens_the_playlist_and_plays_its_first_channel(tv, tmp_path):
    server, sim = tv()
    playlist = "http://127.0.0.1:%d/iptv/channels.m3u8?key=%s" % (server.port, KEY)
    # VLC would go on to the next channel after this one's run time; it is
    # stopped before it gets there.
    prefix, home = as_user()
    process = subprocess.Popen([*prefix, "cvlc", "-I", "dummy", "--no-video", "--aout", "dummy", "--run-time", "30",
                                "-vv", playlist], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env={"HOME": home, "PATH": "/usr/bin:/bin"})
    try:
        sim.wait_for("tune ", timeout=30)  # VLC asked for the first channel's stream
        time.sleep(4)  # and plays it
    finally:
        process.terminate()
        try:
            _, errors = process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            _, errors = process.communicate()
        shutil.rmtree(home, ignore_errors=True)
    text = errors.decode(errors="replace")
    requests = [line.split('"')[1] for line in server.log_lines()]
    assert requests[:2] == ["GET /iptv/channels.m3u8?key=- HTTP/1.1", "GET /iptv/stream?sid=%d&key=- HTTP/1.1" % FIRST], (requests, text[-3000:])
    # VLC read the playlist's entries and decoded the first channel's audio.
    assert re.search(r"using audio decoder module", text), text[-3000:]
    assert "sid=1032" not in " ".join(requests)  # it never got to the second channel


def test_replacing_the_key_from_the_front_end_cuts_off_a_stream_that_used_it(tv):
    server, sim = tv()
    base = "http://127.0.0.1:%d" % server.port
    connection = server.connect(10)
    connection.sendall(("GET /iptv/stream?sid=%d&key=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (FIRST, KEY)).encode())
    received = b""
    while len(received) < 188 * 100:
        chunk = connection.recv(65536)
        assert chunk, received[:200]
        received += chunk
    assert received.startswith(b"HTTP/1.1 200 OK")

    def api(target):
        done = subprocess.run(["curl", "-sf", "--digest", "-u", "%s:%s" % (USER, PASSWORD), base + target],
                              capture_output=True, timeout=30)
        assert done.returncode == 0, target
        return json.loads(done.stdout[3:])

    assert api("/api/playerKeyRenew?ticket=" + api("/api/onetimeTicket")) == 1
    # The stream ends: the connection closes, however long the player would read.
    connection.settimeout(10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not connection.recv(65536):
            break
    else:
        pytest.fail("the stream went on with the old key")
    connection.close()
    sim.wait_for("pipe-closed", timeout=10)
