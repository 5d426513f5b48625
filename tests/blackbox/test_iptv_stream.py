"""The players' stream, /iptv/stream?sid=N, end to end: the real Zentrolink,
the Korvane simulator writing a two-programme transport stream made by
ffmpeg into its ring (`korvane-sim run --ts FILE`), and players no one here
wrote: ffprobe, ffmpeg and VLC over HTTP, with the digest login and with
the player key; curl and raw sockets where the head or the refusals
matter.

The fixture's programmes are the services 1024 and 1025 of the simulator's
first terrestrial group (transport stream 0x7FE0): what a player gets must
be that one programme, its video and its audio, and nothing of the other."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from pathlib import Path

import pytest

from conftest import WIN64, ZENTROLINK, free_port, posix_only, read_response
from korvane_site import init_folder, site  # noqa: F401  (the fixture)

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed (make test installs it)")

USER = "viewer"
PASSWORD = "popcorn"
KEY = "0123456789abcdef0123456789abcdef"
FIRST, SECOND = 1024, 1025      # the programmes of the fixture, group 0x7FE0
OTHER_STREAM = 1032             # the first service of the next group (0x7FE1)
HIDDEN, DISABLED = 1050, 1080   # a hidden entry and a disabled group's service
SLACK = 4.0 if WIN64 else 1.0


@pytest.fixture(scope="module")
def two_programmes(tmp_path_factory):
    """Twenty seconds of two programmes, MPEG-2 video and MP2 audio each, in
    one transport stream whose programme numbers are the simulator's
    service ids."""
    path = tmp_path_factory.mktemp("iptv") / "two.ts"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-f", "lavfi", "-i", "smptebars=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000",
                    "-t", "20", "-map", "0:v", "-map", "1:a", "-map", "2:v", "-map", "3:a",
                    "-c:v", "mpeg2video", "-b:v", "800k", "-g", "12", "-c:a", "mp2", "-b:a", "128k",
                    "-program", "program_num=%d:title=First:st=0:st=1" % FIRST,
                    "-program", "program_num=%d:title=Second:st=2:st=3" % SECOND,
                    "-mpegts_transport_stream_id", "0x7FE0", "-f", "mpegts", str(path)],
                   check=True, timeout=120, capture_output=True)
    return path


@pytest.fixture
def tv(site, tmp_path, two_programmes):
    """Factory: tv(login=True) gives (server, simulator) playing the fixture."""
    def make(login=True):
        extra = ["USERNAME=%s" % USER, "PASSWORD=%s" % PASSWORD, "PLAYERKEY=%s" % KEY] if login else []
        folder = init_folder(tmp_path / "korvane", events_per_day=2)
        server, sim, _ = site(sim_args=["--ts", two_programmes], extra=extra, folder=folder)
        return server, sim
    return make


def url(server, sid, login="digest", extra=""):
    auth = "%s:%s@" % (USER, PASSWORD) if login == "digest" else ""
    query = "sid=%d" % sid + ("&key=%s" % KEY if login == "key" else "") + extra
    return "http://%s127.0.0.1:%d/iptv/stream?%s" % (auth, server.port, query)


def ffprobe(target):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_programs", "-show_streams", "-of", "json",
                           "-analyzeduration", "3000000", target],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout)


def open_stream(server, sid, login="key", method="GET"):
    """A raw stream request; the connection and its head as text."""
    connection = server.connect(10)
    target = "/iptv/stream?sid=%d" % sid + ("&key=%s" % KEY if login == "key" else "")
    connection.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, target)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(1)
        if not chunk:
            break
        head += chunk
    return connection, head.decode("latin-1")


def refusal(server, sid, login="key"):
    connection, head = open_stream(server, sid, login)
    with connection:
        body = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            body += chunk
    return head.split("\r\n", 1)[0], body.decode()


@pytest.mark.parametrize("login", ["digest", "key"])
def test_ffprobe_finds_exactly_the_one_programme(tv, login):
    server, sim = tv()
    found = ffprobe(url(server, SECOND, login))
    assert [p["program_num"] for p in found["programs"]] == [SECOND]
    codecs = sorted((s["codec_type"], s["codec_name"]) for s in found["streams"])
    assert codecs == [("audio", "mp2"), ("video", "mpeg2video")]
    # The player has gone: the tuner goes back within a second.
    sim.wait_for("pipe-closed", timeout=1 + SLACK)


def test_ffmpeg_decodes_ten_seconds_without_an_error(tv, tmp_path):
    server, sim = tv()
    done = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", url(server, FIRST, "key"),
                           "-t", "10", "-map", "0:v", "-map", "0:a", "-f", "null", "-"],
                          capture_output=True, timeout=90)
    messages = done.stderr.decode(errors="replace")
    assert done.returncode == 0, messages
    # A decoder that comes in mid-stream may meet the end of a picture that
    # began before it: that one line is the only one allowed.
    errors = [line for line in messages.splitlines() if line and "Invalid frame dimensions 0x0" not in line]
    assert errors == [], messages


@pytest.mark.skipif(shutil.which("cvlc") is None, reason="VLC is not installed")
def test_vlc_plays_it(tv, tmp_path):
    server, sim = tv()
    home = Path(tempfile.mkdtemp(prefix="zl-vlc-"))
    command = ["cvlc", "-I", "dummy", "--no-video", "--aout", "dummy", "--run-time", "4",
               "--play-and-exit", "-vv", url(server, FIRST, "key")]
    # VLC will not run as root: as root it runs as nobody.
    if os.geteuid() == 0:
        home.chmod(0o777)
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
    try:
        done = subprocess.run(command, capture_output=True, timeout=60,
                              env={"HOME": str(home), "PATH": "/usr/bin:/bin"})
    finally:
        shutil.rmtree(home, ignore_errors=True)
    text = done.stderr.decode(errors="replace")
    assert done.returncode == 0, text[-2000:]
    # VLC found the one programme and decoded its audio.
    assert "new PMT program number=%d" % FIRST in text and "program number=%d" % SECOND not in text, text[-2000:]
    assert re.search(r"using audio decoder module", text), text[-2000:]
    lines = server.log_lines()
    assert any("/iptv/stream?sid=%d&key=- " % FIRST in line and " 200 " in line for line in lines), lines


def test_two_viewers_of_two_services_share_one_tuner(tv):
    server, sim = tv()
    runs = [subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-i", url(server, sid, "digest"), "-t", "5",
                              "-map", "0:v", "-map", "0:a", "-f", "null", "-"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for sid in (FIRST, SECOND)]
    for run in runs:
        _, err = run.communicate(timeout=90)
        assert run.returncode == 0, err.decode(errors="replace")
    sim.wait_for("pipe-closed", timeout=1 + SLACK)
    assert sum(1 for line in sim.seen if line.startswith("pipe-connected")) == 1, sim.seen


def test_refusals_and_the_relay(tv):
    server, sim = tv()
    # No such service, a hidden one, a disabled group's: 404; no number: 400.
    for sid, status in ((99999, "404"), (HIDDEN, "404"), (DISABLED, "404")):
        line, _ = refusal(server, sid)
        assert line == "HTTP/1.1 %s Not Found" % status, (sid, line)
    connection, head = open_stream(server, 0, "key")
    connection.close()
    assert head.startswith("HTTP/1.1 404")
    viewer, head = open_stream(server, FIRST)
    with viewer:
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert "\r\nContent-Type: video/MP2T\r\n" in head
        assert "Content-Length" not in head and "\r\nConnection: Close\r\n" in head
        assert "no-cache" in head
        # The stream starts on the PAT.
        first = viewer.recv(188, socket.MSG_WAITALL)
        assert first[0] == 0x47 and (first[1] & 0x1F) << 8 | first[2] == 0
        # Another transport stream while the tuner is held: 503 naming it.
        line, text = refusal(server, OTHER_STREAM)
        assert line == "HTTP/1.1 503 Service Unavailable"
        assert text.count("\n") == 1 and "sid=%d" % FIRST in text, text
        # The relay is refused while a stream runs.
        done = subprocess.run(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                               "http://127.0.0.1:%d/bdv/connect?port=%d" % (server.port, free_port())],
                              capture_output=True, timeout=30)
        assert done.stdout == b"\xef\xbb\xbf0", done.stdout
        # Nor may a relay client retune the tuner under the viewers.
        done = subprocess.run(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                               "http://127.0.0.1:%d/bdv/devchan?space=0&channel=1" % server.port],
                              capture_output=True, timeout=30)
        assert done.stdout == b"\xef\xbb\xbf0", done.stdout
        assert not any(line.startswith("tune 0 1") for line in sim.drain()), sim.seen
    sim.wait_for("pipe-closed", timeout=1 + SLACK)


def read_bdv(server, target):
    with server.connect(10) as connection:
        connection.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
        head, body = read_response(connection, 10)
    return head, body.decode("utf-8", errors="replace")


def test_a_running_relay_refuses_streams(site, tmp_path):
    # Without a login the relay's requests need none.
    server, sim, _ = site(sim_args=["--bitrate", "1"])
    client = socket.socket()
    client.bind(("127.0.0.1", 0))
    client.listen(1)
    try:
        _, body = read_bdv(server, "/bdv/connect?port=%d" % client.getsockname()[1])
        assert body.endswith("1")
        line, text = refusal(server, FIRST, login=None)
        assert line == "HTTP/1.1 503 Service Unavailable"
        assert "/bdv/ relay" in text
        read_bdv(server, "/bdv/close")
    finally:
        client.close()


def test_head_takes_no_tuner(tv):
    server, sim = tv()
    done = subprocess.run(["curl", "-s", "-I", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                           "http://127.0.0.1:%d/iptv/stream?sid=%d" % (server.port, FIRST)],
                          capture_output=True, timeout=30)
    # The last of the two heads: the challenge, then the answer.
    head = done.stdout.decode().split("\r\n\r\n")[-2]
    assert head.startswith("HTTP/1.1 200 OK"), head
    assert "Content-Type: video/MP2T" in head and "Content-Length" not in head
    assert sim.quiet_for("tuner-open", 1.0)


def test_the_key_opens_iptv_alone_and_never_reaches_the_log(tv):
    server, sim = tv()
    for target in ("/api/channelList?key=%s" % KEY, "/bdv/cnval?key=%s" % KEY, "/index.html?key=%s" % KEY,
                   "/iptv/stream?sid=%d&key=%s" % (FIRST, KEY[:-1] + "0"),
                   "/iptv/stream?sid=%d&key=%s" % (FIRST, KEY[:31])):
        head, _ = read_bdv(server, target)
        assert head.startswith("HTTP/1.1 401"), (target, head)
    # The path form.
    connection = server.connect(10)
    with connection:
        connection.sendall(("GET /iptv/key/%s/stream?sid=%d HTTP/1.1\r\nHost: x\r\n\r\n" % (KEY, FIRST)).encode())
        head = connection.recv(4096).decode("latin-1")
        assert head.startswith("HTTP/1.1 200 OK"), head
    lines = server.log_lines()
    assert not any(KEY in line or KEY[:31] in line for line in lines), lines
    assert any("GET /iptv/key/-/stream?sid=%d " % FIRST in line for line in lines), lines
    assert any("/api/channelList?key=- " in line for line in lines), lines


def test_without_a_login_no_key_is_needed_and_the_host_guard_holds(tv):
    server, sim = tv(login=False)
    found = ffprobe(url(server, FIRST, login=None))
    assert [p["program_num"] for p in found["programs"]] == [FIRST]
    with server.connect(10) as connection:
        connection.sendall(b"GET /iptv/stream?sid=1024 HTTP/1.1\r\nHost: tv.example.com\r\n\r\n")
        head, _ = read_response(connection, 10)
    assert head.startswith("HTTP/1.1 403")


@posix_only
def test_a_new_player_key_cuts_off_the_old_one(tv):
    server, sim = tv()
    viewer, head = open_stream(server, FIRST)
    with viewer:
        assert head.startswith("HTTP/1.1 200 OK")
        viewer.settimeout(10)
        assert viewer.recv(188 * 10)
        done = subprocess.run([str(ZENTROLINK), "--new-player-key"], cwd=server.workdir, env=server.env,
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr
        new_key = re.search(r"key=([0-9a-f]{32})", done.stdout.decode()).group(1)
        assert new_key != KEY
        assert KEY not in server.settings_path.read_text() and new_key not in server.settings_path.read_text()
        server.process.send_signal(signal.SIGHUP)
        # The viewer that came in with the old key is cut off.
        deadline = time.monotonic() + 5 + SLACK
        while time.monotonic() < deadline:
            try:
                if not viewer.recv(65536):
                    break
            except ConnectionResetError:
                break
        else:
            pytest.fail("the old key's viewer was not cut off")
    sim.wait_for("pipe-closed", timeout=1 + SLACK)
    line, _ = refusal(server, FIRST)
    assert line.startswith("HTTP/1.1 401")
    found = ffprobe("http://127.0.0.1:%d/iptv/stream?sid=%d&key=%s" % (server.port, FIRST, new_key))
    assert [p["program_num"] for p in found["programs"]] == [FIRST]
