"""The media-centre files against the real binary: the XMLTV guide (checked
with the XMLTV project's own validator and against Korvane's database), the
channel playlist and the network tuner device, read the way their clients
read them. The server runs in a fixed zone nine hours east of UTC, so the
guide's times must carry +0900."""

import http.client
import json
import re
import sqlite3
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from conftest import SYSTEM_CODEPAGE, WIN64
from korvane_site import init_folder, korvane_schema, site  # noqa: F401 (fixture)

TZ = "JST-9"
OFFSET = 9 * 3600
DTD = "/usr/share/xmltv/xmltv.dtd"
GROUPS = {"地上デジタル", "BS", "CS"}


def fetch(server, target, host=None, method="GET"):
    """(status, headers, body) over a new connection, read to its close."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.putrequest(method, target, skip_host=True)
        connection.putheader("Host", host or "127.0.0.1:%d" % server.port)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def validate(xml_bytes, tmp_path):
    path = tmp_path / "guide.xml"
    path.write_bytes(xml_bytes)
    result = subprocess.run(["tv_validate_file", "--dtd-file", DTD, str(path)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def xmltv_seconds(text):
    match = re.fullmatch(r"(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d) ([+-])(\d\d)(\d\d)", text)
    assert match, text
    year, month, day, hour, minute, second = map(int, match.groups()[:6])
    offset = (int(match.group(8)) * 3600 + int(match.group(9)) * 60) * (1 if match.group(7) == "+" else -1)
    days = (time.mktime((year, month, day, 0, 0, 0, 0, 0, 0)) - time.mktime((1970, 1, 1, 0, 0, 0, 0, 0, 0))) // 86400
    return int(days) * 86400 + hour * 3600 + minute * 60 + second - offset, offset


def programmes_by_channel(root):
    found = {}
    for programme in root.iter("programme"):
        found.setdefault(programme.get("channel"), []).append(programme)
    return found


def broadcast_day_start(now, offset_days=0):
    """05:00 of the broadcast day (in the server's zone) `offset_days` from today's."""
    local = now + OFFSET - 5 * 3600
    return local - local % 86400 + offset_days * 86400 + 5 * 3600 - OFFSET


# ---- the guide ----

def test_the_demo_guide_validates_and_matches_the_database(site, tmp_path):
    server, _, folder = site(start_sim=False, tz=TZ)
    status, headers, body = fetch(server, "/iptv/guide.xml?days=2")
    assert status == 200
    assert headers["Content-Type"].startswith("application/xml")
    assert "Content-Length" not in headers  # sent as it is built
    validate(body, tmp_path)
    root = ElementTree.fromstring(body)
    channels = [channel.get("id") for channel in root.iter("channel")]
    assert channels and all(re.fullmatch(r"\d+\.zentrolink", c) for c in channels)
    by_channel = programmes_by_channel(root)
    assert set(by_channel) == set(channels)

    now = int(time.time())
    since, until = broadcast_day_start(now), broadcast_day_start(now, 2)
    db = sqlite3.connect(folder / "Korvane.db")
    for channel in channels:
        sid = int(channel.split(".")[0])
        rows = db.execute("select stime, length, title, gen1 from t_event where sid=? and stime+length>? "
                          "and stime<? order by stime", (sid, since, until)).fetchall()
        written = by_channel[channel]
        assert len(written) == len(rows), channel
        for programme, (stime, length, title, gen1) in zip(written, rows):
            start, offset = xmltv_seconds(programme.get("start"))
            stop, _ = xmltv_seconds(programme.get("stop"))
            assert (start, stop, offset) == (stime, stime + length, OFFSET)
            assert programme.get("start").endswith(" +0900")
            assert programme.find("title").text == title
            assert programme.find("title").get("lang") == "ja"
            categories = [(c.get("lang"), c.text) for c in programme.findall("category")]
            if gen1 is not None and (gen1 >> 4) not in (12, 13, 14):
                assert [lang for lang, _ in categories] == ["ja", "en"]
    db.close()

    # days= is held to 1..8; the default is 3.
    counts = {}
    for days in ("1", "3", "", "8", "99", "0", "x"):
        _, _, guide = fetch(server, "/iptv/guide.xml" + ("?days=" + days if days else ""))
        counts[days] = guide.count(b"<programme ")
    assert counts["1"] < counts["3"] < counts["8"]
    assert counts[""] == counts["3"] and counts["99"] == counts["8"] and counts["0"] == counts["x"] == counts["1"]


# tuner channel, transport stream id, remote key, enabled, hidden, service id, name, four reception flags
HOSTILE_CHANNELS = [
    "27,7FE0,1,1,0,400,A&B <\"TV\">,0,1,0,0",   # 1024
    "26,7FE1,2,1,0,408,東都テレビ,0,1,0,0",      # 1032
    "1,4010,1,1,0,65,ＢＳミナト,1,0,0,0",         # 101
    "12,6020,1,1,0,37,ＣＳスポーツ,1,0,0,0",      # 65591
    "13,6021,1,1,0,38,ＣＳ番組なし,1,0,0,0",      # 65592: no events at all
]


def hostile_folder(path, now):
    path.mkdir()
    (path / "channel.txt").write_bytes("".join(line + "\r\n" for line in HOSTILE_CHANNELS).encode(SYSTEM_CODEPAGE))
    (path / "Korvane.ini").write_bytes(b"EPGDISPMODE=2\r\n")
    start = broadcast_day_start(now) + 18 * 3600  # 23:00 local: the next event crosses midnight
    events = [
        (1024, 1, start, 3600 * 2, 'Quote "it" & \'this\' <b>', "a&b<c>", "", 0x00),
        (1024, 2, start + 7200, 1800, "Control\x01\x02\x1b bytes\x7f", "tab\there\x0c", "\x00\x08", 0x10),
        (1024, 3, start + 9000, 1800, "Very long", "長" * 60000, "x" * 100000, 0x60),
        (1024, 4, start + 10800, 1800, "Empty desc", "", "", None),
        (1024, 5, start + 12600, 1800, "Blank desc", "   \n\t", None, 0xC0),
        (1032, 1, start - 600, 3600 * 6, "Across midnight", "夜から朝まで", "詳細", 0x70),
        (1032, 2, start + 20999, 1, "", None, None, 0xF0),  # an empty title
        (101, 1, start, 600, "\ud800 broken".encode("utf-8", "surrogatepass").decode("latin-1"), "", "", 0x20),
        (65591, 1, start, 600, "CS", "\xef\xbf\xbe", "", 0x10),
    ]
    with sqlite3.connect(path / "Korvane.db") as db:
        for statement in korvane_schema():
            db.execute(statement)
        db.executemany("insert into t_event values (?,?,?,?,?,?,?,?)", events)
        # Text columns stored as raw bytes that are not UTF-8.
        db.execute("insert into t_event values (?,?,?,?,?,?,?,?)",
                   (101, 2, start + 600, 600, b"\xff\xfe bad \x80 bytes", b"\xc3(", b"", 0x40))
    return path, events


def test_a_hostile_guide_still_validates_and_keeps_its_times(site, tmp_path):
    now = int(time.time())
    folder, events = hostile_folder(tmp_path / "hostile", now)
    server, _, _ = site(start_sim=False, folder=folder, tz=TZ)
    status, _, body = fetch(server, "/iptv/guide.xml?days=2")
    assert status == 200
    validate(body, tmp_path)
    root = ElementTree.fromstring(body)
    ids = [channel.get("id") for channel in root.iter("channel")]
    assert ids == ["1024.zentrolink", "1032.zentrolink", "101.zentrolink", "65591.zentrolink"]
    names = [channel.find("display-name").text for channel in root.iter("channel")]
    assert names[0] == 'A&B <"TV">'
    by_channel = programmes_by_channel(root)
    first = by_channel["1024.zentrolink"]
    assert [p.find("title").text for p in first] == [
        'Quote "it" & \'this\' <b>', "Control bytes", "Very long", "Empty desc", "Blank desc"]
    assert first[0].find("desc").text == "a&b<c>"
    assert first[1].find("desc").text == "tab\there"
    assert len(first[2].find("desc").text.encode()) <= 32768 * 2 + 1  # outline and detail, each held
    assert first[3].find("desc") is None and first[4].find("desc") is None
    assert [c.text for c in first[0].findall("category")] == ["ニュース・報道", "News"]
    assert first[3].findall("category") == [] and first[4].findall("category") == []  # none, reserved
    across = by_channel["1032.zentrolink"]
    start, _ = xmltv_seconds(across[0].get("start"))
    stop, _ = xmltv_seconds(across[0].get("stop"))
    assert (start, stop) == (events[5][2], events[5][2] + events[5][3])
    assert across[0].get("start")[:8] != across[0].get("stop")[:8]  # two local dates
    assert across[1].find("title").text == "（番組名なし）"
    assert [c.text for c in across[0].findall("category") if c.get("lang") == "en"] == ["Children"]
    assert len(by_channel["101.zentrolink"]) == 2


# ---- the playlist ----

def channel_list2(server, mode):
    _, _, body = fetch(server, "/api/channelList2?mode=%d" % mode)
    return json.loads(body[3:].decode("utf-8"))


def parse_playlist(text):
    lines = text.split("\n")
    assert lines[0].startswith("#EXTM3U x-tvg-url=\"")
    entries = []
    for i, line in enumerate(lines):
        if line.startswith("#EXTINF:-1 "):
            attributes = dict(re.findall(r'([a-z-]+)="([^"]*)"', line.split(",", 1)[0]))
            assert lines[i + 1] == "#KODIPROP:mimetype=video/mp2t"
            entries.append((attributes, line.split(",", 1)[1], lines[i + 2]))
    return lines[0][len("#EXTM3U x-tvg-url=\""):-1], entries


def test_the_playlist_lists_the_channel_lists_in_their_order(site, tmp_path):
    server, _, _ = site(start_sim=False, tz=TZ)
    status, headers, body = fetch(server, "/iptv/channels.m3u8", host="tv.local:8080")
    assert status == 200 and headers["Content-Type"].startswith("audio/x-mpegurl")
    guide, entries = parse_playlist(body.decode("utf-8"))
    assert guide == "http://tv.local:8080/iptv/guide.xml"
    expected = [(row, kind) for kind, mode in (("地上デジタル", 0), ("BS", 1), ("CS", 2))
                for row in channel_list2(server, mode)]
    assert [(a["tvg-id"], a["tvg-name"], a["tvg-chno"], a["group-title"], name, url)
            for a, name, url in entries] == [
        ("%s.zentrolink" % key, name, str(number), kind, name, "http://tv.local:8080/iptv/stream?sid=%s" % key)
        for (key, name, number), kind in expected]
    # The guide's ids are the playlist's.
    _, _, xml = fetch(server, "/iptv/guide.xml?days=1")
    ids = {channel.get("id") for channel in ElementTree.fromstring(xml).iter("channel")}
    assert ids <= {a["tvg-id"] for a, _, _ in entries} and ids

    # mode= as the channel lists.
    _, bs = parse_playlist(fetch(server, "/iptv/channels.m3u8?mode=1")[2].decode("utf-8"))
    assert [a["tvg-id"] for a, _, _ in bs] == ["%s.zentrolink" % row[0] for row in channel_list2(server, 1)]
    assert {a["group-title"] for a, _, _ in bs} == {"BS"}
    assert parse_playlist(fetch(server, "/iptv/channels.m3u8?mode=-1")[2].decode("utf-8"))[1] == []

    # A Host that could end an attribute or a line is not copied (with the
    # login off the Host guard refuses most such names first); a missing one
    # (HTTP/1.0) gives the loopback address.
    for host_line in (b'Host: evil"x\r\n', b"Host: a b\r\n", b"Host: <x>\r\n", b"Host: \r\n", b""):
        with server.connect() as connection:
            connection.sendall(b"GET /iptv/channels.m3u8 HTTP/1.0\r\n" + host_line + b"\r\n")
            data = b""
            while chunk := connection.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            assert host_line and not head.startswith(b"HTTP/1.1 5"), head
            continue
        guide, entries = parse_playlist(body.decode("utf-8"))
        assert guide == "http://127.0.0.1:%d/iptv/guide.xml" % server.port, host_line
        assert entries[0][2].startswith("http://127.0.0.1:%d/iptv/stream?sid=" % server.port)


def test_a_hostile_channel_name_stays_inside_its_attribute(site, tmp_path):
    folder, _ = hostile_folder(tmp_path / "hostile", int(time.time()))
    server, _, _ = site(start_sim=False, folder=folder, tz=TZ)
    _, entries = parse_playlist(fetch(server, "/iptv/channels.m3u8?mode=0")[2].decode("utf-8"))
    assert entries[0][0]["tvg-name"] == "A&B <TV>" and entries[0][1] == "A&B <TV>"
    lineup = json.loads(fetch(server, "/iptv/lineup.json?mode=0")[2])
    assert lineup[0]["GuideName"] == 'A&B <"TV">'


# ---- the tuner device ----

def test_the_device_answers_as_its_clients_read_them(site, tmp_path):
    server, _, _ = site(start_sim=False, tz=TZ)
    status, headers, body = fetch(server, "/discover.json", host="192.168.1.20:18180")
    assert status == 200 and headers["Content-Type"] == "application/json"
    device = json.loads(body)
    for field in ("FriendlyName", "ModelNumber", "FirmwareName", "FirmwareVersion", "DeviceID", "DeviceAuth",
                  "BaseURL", "LineupURL"):
        assert isinstance(device[field], str) and device[field], field
    assert device["TunerCount"] == 1
    assert re.fullmatch(r"[0-9A-F]{8}", device["DeviceID"])
    assert device["BaseURL"] == "http://192.168.1.20:18180"
    assert device["LineupURL"] == "http://192.168.1.20:18180/lineup.json"
    assert json.loads(fetch(server, "/iptv/discover.json")[2])["BaseURL"] == "http://127.0.0.1:%d/iptv" % server.port

    lineup = json.loads(fetch(server, "/lineup.json", host="192.168.1.20:18180")[2])
    _, entries = parse_playlist(fetch(server, "/iptv/channels.m3u8", host="192.168.1.20:18180")[2].decode())
    assert [(row["GuideName"], row["URL"]) for row in lineup] == [(name, url) for _, name, url in entries]
    numbers = [row["GuideNumber"] for row in lineup]
    assert len(set(numbers)) == len(numbers)  # the clients key channels by it
    assert json.loads(fetch(server, "/lineup_status.json")[2]) == {
        "ScanInProgress": 0, "ScanPossible": 0, "Source": "Antenna", "SourceList": ["Antenna"]}
    assert fetch(server, "/lineup.post?scan=start&source=Antenna", method="POST")[0] == 200

    # The same device, and the same channel ids, after a restart.
    ids = [c.get("id") for c in ElementTree.fromstring(fetch(server, "/iptv/guide.xml?days=1")[2]).iter("channel")]
    server.stop()
    server.start()
    assert json.loads(fetch(server, "/discover.json")[2])["DeviceID"] == device["DeviceID"]
    assert [c.get("id") for c in ElementTree.fromstring(fetch(server, "/iptv/guide.xml?days=1")[2]).iter("channel")] == ids


# ---- the player key, and HTTPS ----

USER, PASSWORD = "alice", "s3cret pass"
KEY = "00112233445566778899aabbccddeeff"


def test_with_the_key_every_address_carries_it_and_the_device_is_reached_through_its_path(site):
    server, _, _ = site(start_sim=False, tz=TZ, extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD,
                                                       "PLAYERKEY=" + KEY])
    base = "http://127.0.0.1:%d" % server.port
    for target in ("/iptv/channels.m3u8", "/iptv/guide.xml", "/iptv/discover.json", "/discover.json"):
        assert fetch(server, target)[0] == 401, target
        assert fetch(server, target + "?key=" + "0" * 32)[0] == 401, target
    for target in ("/iptv/channels.m3u8?key=" + KEY, "/iptv/key/%s/channels.m3u8" % KEY):
        status, _, body = fetch(server, target)
        assert status == 200, target
        guide, entries = parse_playlist(body.decode("utf-8"))
        assert guide == base + "/iptv/guide.xml?key=" + KEY
        assert entries and all(url.startswith(base + "/iptv/stream?sid=") and url.endswith("&key=" + KEY)
                               for _, _, url in entries)
        assert fetch(server, guide[len(base):])[0] == 200

    # With the login on no Host guard stands in front: a Host that could end
    # an attribute or a line is still never copied into the addresses.
    for host in (b'evil"x', b"<x>", b"a b"):
        with server.connect() as connection:
            connection.sendall(b"GET /iptv/channels.m3u8?key=%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (KEY.encode(), host))
            data = b""
            while chunk := connection.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        assert parse_playlist(body.decode("utf-8"))[0] == base + "/iptv/guide.xml?key=" + KEY

    # Plex and Jellyfin follow BaseURL and LineupURL without a login.
    device = json.loads(fetch(server, "/iptv/key/%s/discover.json" % KEY)[2])
    assert device["BaseURL"] == base + "/iptv/key/" + KEY
    assert device["LineupURL"] == device["BaseURL"] + "/lineup.json"
    status, _, body = fetch(server, device["LineupURL"][len(base):])
    assert status == 200
    lineup = json.loads(body)
    assert lineup and all(row["URL"].endswith("&key=" + KEY) for row in lineup)
    for path in ("/lineup_status.json", "/lineup.post"):
        assert fetch(server, device["BaseURL"][len(base):] + path, method="POST" if "post" in path else "GET")[0] == 200
    assert device["DeviceID"] == json.loads(fetch(server, "/iptv/discover.json?key=" + KEY)[2])["DeviceID"]

    # A login gets the addresses without a key (a player that logs in needs none).
    result = subprocess.run(["curl", "-sf", "--digest", "-u", USER + ":" + PASSWORD, base + "/iptv/channels.m3u8"],
                            capture_output=True, timeout=30)
    assert result.returncode == 0 and b"#EXTINF" in result.stdout and b"key=" not in result.stdout
    assert KEY not in (server.workdir / "access.log").read_text()


def test_with_the_login_off_a_matching_key_is_carried_and_another_is_not(site):
    server, _, _ = site(start_sim=False, tz=TZ, extra=["PLAYERKEY=" + KEY])
    assert "key=" + KEY in fetch(server, "/iptv/channels.m3u8?key=" + KEY)[2].decode("utf-8")
    for key in ("0" * 32, KEY + '"\n#EXTINF', "x"):
        status, _, body = fetch(server, "/iptv/channels.m3u8?key=" + key.replace("\n", "%0A"))
        assert status == 200 and b"key=" not in body


@pytest.mark.skipif(WIN64, reason="the Windows build has no HTTPS port yet")
def test_the_files_are_served_over_https_with_https_addresses(site, tmp_path_factory):
    from test_https import Pki, client_context
    import ssl  # noqa: F401
    pki = Pki(tmp_path_factory.mktemp("pki"))
    cert, key = pki.pair("server")
    from conftest import free_port, wait_for_port
    port = free_port()
    server, _, _ = site(start_sim=False, tz=TZ, extra=["HTTPSPORT=%d" % port, "TLSCERT=%s" % cert,
                                                       "TLSKEY=%s" % key])
    wait_for_port(port, server.process)
    context = client_context(pki)
    for target in ("/iptv/channels.m3u8", "/iptv/guide.xml?days=1", "/discover.json", "/iptv/lineup.json"):
        connection = http.client.HTTPSConnection("localhost", port, timeout=30, context=context)
        connection.request("GET", target)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        assert response.status == 200, target
        assert b"http://" not in body
        if target != "/iptv/guide.xml?days=1":
            assert b"https://localhost:%d/" % port in body, target


def test_the_front_ends_key_replacement_cuts_off_the_old_key(site):
    server, _, _ = site(start_sim=False, tz=TZ, extra=["USERNAME=" + USER, "PASSWORD=" + PASSWORD,
                                                       "PLAYERKEY=" + KEY])
    base = "http://127.0.0.1:%d" % server.port

    def api(target):
        result = subprocess.run(["curl", "-sf", "--digest", "-u", USER + ":" + PASSWORD, base + target],
                                capture_output=True, timeout=30)
        assert result.returncode == 0, (target, result.returncode)
        assert result.stdout.startswith(b"\xef\xbb\xbf")
        return json.loads(result.stdout[3:])

    assert api("/api/playerKey") == KEY
    assert fetch(server, "/api/playerKey?key=" + KEY)[0] == 401  # the key never opens /api/
    assert api("/api/playerKeyRenew") == 0                       # no ticket, no change
    assert api("/api/playerKeyRenew?ticket=" + "0" * 64) == 0
    assert api("/api/playerKey") == KEY
    assert api("/api/playerKeyRenew?ticket=" + api("/api/onetimeTicket")) == 1
    fresh = api("/api/playerKey")
    assert re.fullmatch(r"[0-9a-f]{32}", fresh) and fresh != KEY
    assert fetch(server, "/iptv/channels.m3u8?key=" + KEY)[0] == 401
    assert fetch(server, "/iptv/key/%s/discover.json" % KEY)[0] == 401
    assert fetch(server, "/iptv/channels.m3u8?key=" + fresh)[0] == 200
    # Kept in the file, protected as the password is, and in force after a restart.
    stored = server.settings_path.read_text()
    assert fresh not in stored and KEY not in stored and "PLAYERKEY=" in stored
    server.stop()
    server.start()
    assert fetch(server, "/iptv/channels.m3u8?key=" + fresh)[0] == 200
    assert fresh not in (server.workdir / "access.log").read_text()
