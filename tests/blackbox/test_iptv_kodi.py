"""Kodi with its IPTV Simple add-on (Debian's kodi, kodi-pvr-iptvsimple),
headless under Xvfb and driven over its JSON-RPC interface: given the
playlist address with the player key, it lists the playlist's channels,
reads the guide the playlist names, and plays a channel (the simulator
tunes, Kodi's player runs). Skipped where Kodi or Xvfb is missing."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

import pytest

from conftest import WIN64, free_port
from korvane_site import init_folder, site  # noqa: F401 (fixture)
from test_iptv_stream import FIRST, KEY, two_programmes, tv  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.skipif(not (shutil.which("kodi") and shutil.which("xvfb-run")), reason="Kodi or Xvfb is missing"),
    pytest.mark.skipif(not os.path.isdir("/usr/share/kodi/addons/pvr.iptvsimple"), reason="IPTV Simple is missing"),
    pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed (make test installs it)"),
]

GUI_SETTINGS = """<settings version="2">
  <setting id="services.webserver">true</setting>
  <setting id="services.webserverport">%d</setting>
  <setting id="services.webserverauthentication">false</setting>
  <setting id="services.esenabled">false</setting>
  <setting id="services.zeroconf">false</setting>
  <setting id="pvrmanager.usebackendchannelnumbers">true</setting>
</settings>
"""

ADDON_SETTINGS = """<settings version="2">
  <setting id="m3uPathType">1</setting>
  <setting id="m3uUrl">%s</setting>
  <setting id="epgPathType">1</setting>
  <setting id="epgUrl"></setting>
</settings>
"""


class Kodi:
    """Kodi in a home folder of its own, on its own display and web port."""

    def __init__(self, playlist):
        self.home = tempfile.mkdtemp(prefix="zl-kodi-")
        self.port = free_port()
        userdata = os.path.join(self.home, ".kodi", "userdata")
        os.makedirs(os.path.join(userdata, "addon_data", "pvr.iptvsimple"))
        with open(os.path.join(userdata, "guisettings.xml"), "w") as file:
            file.write(GUI_SETTINGS % self.port)
        # Only the playlist: the add-on takes the guide from its x-tvg-url.
        with open(os.path.join(userdata, "addon_data", "pvr.iptvsimple", "settings.xml"), "w") as file:
            file.write(ADDON_SETTINGS % playlist.replace("&", "&amp;"))
        self.process = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", "kodi", "--standalone"],
            env=dict(os.environ, HOME=self.home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def call(self, method, params=None, timeout=10):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}).encode()
        request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % self.port, body,
                                         {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.loads(response.read())
        assert "error" not in answer, (method, answer)
        return answer["result"]

    def wait(self, what, condition, timeout=90):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = condition()
                if last:
                    return last
            except (OSError, ValueError, AssertionError) as error:
                last = error
            time.sleep(0.5)
        pytest.fail("Kodi never got to %s (last: %r); its log: %s" % (what, last, self.log_tail()))

    def log_tail(self):
        path = os.path.join(self.home, ".kodi", "temp", "kodi.log")
        try:
            with open(path, errors="replace") as file:
                lines = [line for line in file if "Sink" not in line]
        except OSError:
            return ""
        return "".join(lines[-40:])

    def stop(self):
        try:
            self.call("Application.Quit", timeout=5)
            self.process.wait(timeout=20)
        except Exception:  # noqa: BLE001 (it goes either way)
            pass
        if self.process.poll() is None:
            # Kodi, its display and the wrapper share the session started here.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.mark.skipif(WIN64, reason="Kodi is a Linux client here; the server's side is the same")
def test_kodi_lists_the_channels_and_the_guide_and_plays_a_channel(tv):
    server, sim = tv()
    playlist = "http://127.0.0.1:%d/iptv/channels.m3u8?key=%s" % (server.port, KEY)
    with urllib.request.urlopen(playlist, timeout=30) as response:
        lines = response.read().decode("utf-8").split("\n")
    entries = [line for line in lines if line.startswith("#EXTINF:")]
    names = [line.split(",", 1)[1] for line in entries]
    numbers = {line.split(",", 1)[1]: int(line.split('tvg-chno="')[1].split('"')[0]) for line in entries}
    kodi = Kodi(playlist)
    try:
        kodi.wait("its JSON-RPC interface", lambda: kodi.call("JSONRPC.Ping") == "pong")
        kodi.call("Addons.SetAddonEnabled", {"addonid": "pvr.iptvsimple", "enabled": True})
        channels = kodi.wait("the playlist's channels", lambda: kodi.call(
            "PVR.GetChannels", {"channelgroupid": "alltv", "properties": ["channelnumber"]}).get("channels"))
        # Kodi numbers them by the playlist's tvg-chno (told to use the
        # backend's numbers) and orders them so.
        assert sorted(channel["label"] for channel in channels) == sorted(names)
        assert {c["label"]: c["channelnumber"] for c in channels} == numbers

        # The guide of the playlist's first channel, as the database holds it.
        first = next(channel["channelid"] for channel in channels if channel["label"] == names[0])
        broadcasts = kodi.wait("the guide", lambda: kodi.call(
            "PVR.GetBroadcasts", {"channelid": first, "properties": ["title", "starttime"]}).get("broadcasts"))
        database = sqlite3.connect(server.workdir.parent / "korvane" / "Korvane.db")
        titles = {title for (title,) in database.execute("select title from t_event where sid=?", (FIRST,))}
        database.close()
        assert broadcasts and {b["title"] for b in broadcasts} <= titles

        kodi.call("Player.Open", {"item": {"channelid": first}})
        sim.wait_for("tune ", timeout=60)
        kodi.wait("playing", lambda: kodi.call("Player.GetActivePlayers"))
        playing = kodi.wait("the channel playing", lambda: kodi.call(
            "Player.GetItem", {"playerid": kodi.call("Player.GetActivePlayers")[0]["playerid"],
                               "properties": ["title"]})["item"])
        assert playing["label"] == names[0]
        requests = [line.split('"')[1] for line in server.log_lines()]
        assert "GET /iptv/channels.m3u8?key=- HTTP/1.1" in requests
        assert "GET /iptv/guide.xml?key=- HTTP/1.1" in requests
    finally:
        kodi.stop()
