"""The reading half of the /api/ requests against the real binary: channel
lists, event search, event list and detail, reservation list and live
check, over Korvane's folder as the simulator writes it or as a test writes
it (a small database made here with exact rows, a channel file in the
system code page, Korvane's settings file).

Times in the fixtures are relative to now. Where local time matters the
server runs with a fixed TZ (UTC, or a zone chosen so that the local clock
reads a given hour)."""

import hashlib
import json
import signal
import sqlite3
import time
from pathlib import Path

import pytest

from conftest import SYSTEM_CODEPAGE, host_path, posix_only
from korvane_site import init_folder, korvane_schema, site  # noqa: F401 (fixture)

BOM = b"\xef\xbb\xbf"
DAY = 86400

# tuner channel, transport stream id, remote key, enabled, hidden, service id,
# name, satellite1, terrestrial1, satellite2, terrestrial2
CHANNELS = [
    "# Korvane channel list",
    "27,7FE0,1,1,0,400,ミナト総合,0,1,0,0",     # 1024: a channel of three services
    "27,7FE0,1,1,0,401,ミナト総合２,0,1,0,0",   # 1025
    "27,7FE0,1,1,0,402,ミナト臨時,0,1,0,0",     # 1026
    "26,7FE1,2,1,1,408,隠れ放送,0,1,0,0",       # 1032: hidden first entry
    "26,7FE1,2,1,0,409,東都テレビ,0,1,0,0",     # 1033
    "25,7FE2,4,0,0,410,休止放送,0,1,0,0",       # 1040: disabled group
    '24,7FE3,5,1,0,418,"Q" \\TV,0,1,0,0',       # 1048: a name that needs escaping
    "1,4010,1,1,0,65,ＢＳミナト,1,0,0,0",        # 101
    "3,4030,4,1,0,8D,ＢＳ東都,1,0,0,0",          # 141
    "12,6020,1,1,0,37,ＣＳスポーツ,1,0,0,0",      # 55 + 65536 = 65591 by both rules
    "12,6020,1,1,1,38,ＣＳ隠し,1,0,0,0",          # 65592, hidden
    "13,7FE0,2,1,0,E3,ＣＳ高,0,0,1,0",            # 227: CS for the lists (65763), not for the names
]


def names(key):
    return {1024: "ミナト総合", 1025: "ミナト総合２", 1026: "ミナト臨時", 1032: "隠れ放送",
            1033: "東都テレビ", 1040: "休止放送", 1048: '\\"Q\\" \\\\TV', 101: "ＢＳミナト",
            141: "ＢＳ東都", 65591: "ＣＳスポーツ", 227: "ＣＳ高"}.get(key, "")


class Folder:
    """Korvane's folder as a test writes it."""

    def __init__(self, path):
        self.path = Path(path)
        self.path.mkdir(exist_ok=True)
        self.database = self.path / "Korvane.db"

    def write_channels(self, lines=CHANNELS):
        text = "".join(line + "\r\n" for line in lines)
        (self.path / "channel.txt").write_bytes(text.encode(SYSTEM_CODEPAGE))

    def write_settings(self, epg_disp_mode=0, find_choice_only=1):
        text = "; Korvane\r\nTUNERCOUNT=2\r\nEPGDISPMODE=%d\r\nFINDCHOICEONLY=%d\r\n" % (
            epg_disp_mode, find_choice_only)
        (self.path / "Korvane.ini").write_bytes(text.encode(SYSTEM_CODEPAGE))

    def create(self, events=(), programs=()):
        if self.database.exists():
            self.database.unlink()
        with sqlite3.connect(self.database) as db:
            for statement in korvane_schema():
                db.execute(statement)
            db.executemany("insert into t_event values (?,?,?,?,?,?,?,?)", events)
            db.executemany("insert into t_program values (?,?,?,?,?,?,?,?,?,?)", programs)

    def digest(self):
        return hashlib.sha256(self.database.read_bytes()).hexdigest()


def event(sid, eid, stime, length, title, texts="", items="", gen1=0):
    return (sid, eid, stime, length, title, texts, items, gen1)


@pytest.fixture
def korvane(site, tmp_path):
    """Factory: korvane(folder=None, tz="UTC0", sim_args=None, epg_disp_mode=0,
    find_choice_only=1) gives (server, folder): a started server whose Korvane
    folder is `folder` (a fresh Folder with the standard channel file and
    Korvane's settings when None), in time zone `tz` (None: the machine's),
    with a simulator answering the window when `sim_args` is a list."""
    made = []

    def make(folder=None, tz="UTC0", sim_args=None, epg_disp_mode=0, find_choice_only=1):
        if folder is None:
            folder = Folder(tmp_path / ("korvane%d" % len(made)))
            folder.write_channels()
            folder.write_settings(epg_disp_mode, find_choice_only)
        made.append(folder)
        server, _, _ = site(folder=folder.path, tz=tz, start_sim=sim_args is not None, sim_args=sim_args or ())
        return server, folder

    return make


def api(server, target):
    """(head, body) of one request on a new connection."""
    answer = server.get(target)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    assert len(body) == length
    return head.decode("latin-1") + "\r\n", body


def body_of(server, target):
    return api(server, target)[1]


def json_of(server, target):
    body = body_of(server, target)
    assert body.startswith(BOM), body[:20]
    return json.loads(body[3:].decode("utf-8"))


def now():
    return int(time.time())


def utc_day_start(seconds):
    return seconds - seconds % DAY


# ---- channel lists ----

# The simulator's demo folder: its settings say EPGDISPMODE=1.
DEMO_CHANNEL_LIST_0 = ('{"1024":["ミナト総合",1],"1032":["ミナト教育",2],"1040":["東都テレビ",4],'
                       '"1048":["さくら放送",5],"1056":["あおばＴＶ",6],"1064":["テレビみやこ",7],'
                       '"1072":["ひかりチャンネル",8]}')
DEMO_CHANNEL_LIST2_2 = ('[["65591","ＣＳスポーツ１",55],["65592","ＣＳスポーツ２",56],["65763","ミュージックＺ",227],'
                        '["65764","アニメＺ",228],["65776","ドキュメンタリーＣＨ",240],["65869","ニュース２４",333]]')


@pytest.fixture(scope="module")
def demo(make_module_server, tmp_path_factory):
    """The simulator's demo folder (channel file in the system code page),
    served in the machine's time zone; its tests only read."""
    folder = Folder(init_folder(tmp_path_factory.mktemp("demo") / "korvane", events_per_day=24))
    server = make_module_server(extra=["KORVANEPATH=%s" % host_path(folder.path)])
    return server, folder


def test_demo_folder_channel_lists_exact(demo):
    server, _ = demo
    head, body = api(server, "/api/channelList")
    assert body == BOM + DEMO_CHANNEL_LIST_0.encode("utf-8")
    assert "Cache-Control" not in head and "Pragma" not in head
    assert "Content-Type: text/plain\r\n" in head
    head, body = api(server, "/api/channelList2?mode=2")
    assert body == BOM + DEMO_CHANNEL_LIST2_2.encode("utf-8")
    assert "Cache-Control" not in head


def test_demo_folder_every_answer_parses(demo):
    server, folder = demo
    before = folder.digest()
    listed = json_of(server, "/api/eventList?sid=1024&outline=1&detail=1")
    assert listed and all(len(row) == 13 for row in listed)
    assert any("\n" in row[12] for row in listed)  # details hold line breaks, escaped on the wire
    first = listed[0]
    detail = json_of(server, "/api/eventDetail?sid=%d&eid=%d" % (first[4], first[5]))
    assert detail[:4] == [first[4], first[5], first[6], first[7]]
    assert detail[5] == "ミナト総合" and detail[6] == first[9] and detail[9] == first[12]
    found = json_of(server, "/api/eventSearch?sid=131071&mode=1&keyword=%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9")
    assert 0 < len(found) <= 200 and all(len(row) == 7 for row in found)
    assert [row[2] for row in found] == sorted(row[2] for row in found)
    programs = json_of(server, "/api/programList")
    assert [row[10] for row in programs] == ["○", "○"]
    for head, _ in (api(server, "/api/eventList?sid=1024"), api(server, "/api/programList")):
        assert "Cache-Control: no-cache\r\nPragma: no-cache\r\n" in head
    assert folder.digest() == before


CHANNEL_LISTS = [
    (0, {0: '{"1024":["ミナト総合",1],"1048":["\\"Q\\" \\\\TV",5]}',
         1: '{"1024":["ミナト総合",1],"1048":["\\"Q\\" \\\\TV",5]}',
         2: '{"1024":["ミナト総合",1],"1025":["ミナト総合２",1],"1026":["ミナト臨時",1],'
            '"1033":["東都テレビ",2],"1048":["\\"Q\\" \\\\TV",5]}'}),
    (1, {0: '{"101":["ＢＳミナト",101],"141":["ＢＳ東都",141]}',
         1: '{"101":["ＢＳミナト",101],"141":["ＢＳ東都",141]}',
         2: '{"101":["ＢＳミナト",101],"141":["ＢＳ東都",141]}'}),
    (2, {0: '{"65591":["ＣＳスポーツ",55],"65763":["ＣＳ高",227]}',
         1: '{"65591":["ＣＳスポーツ",55],"65763":["ＣＳ高",227]}',
         2: '{"65591":["ＣＳスポーツ",55],"65763":["ＣＳ高",227]}'}),
    (3, {0: '{"65591":["ＣＳスポーツ",65591],"101":["ＢＳミナト",101],"141":["ＢＳ東都",141],'
            '"65763":["ＣＳ高",65763],"1024":["ミナト総合",1024],"1048":["\\"Q\\" \\\\TV",1048]}',
         1: '{"65591":["ＣＳスポーツ",65591],"101":["ＢＳミナト",101],"141":["ＢＳ東都",141],'
            '"65763":["ＣＳ高",65763],"1024":["ミナト総合",1024],"1025":["ミナト総合２",1025],'
            '"1026":["ミナト臨時",1026],"1033":["東都テレビ",1033],"1048":["\\"Q\\" \\\\TV",1048]}',
         2: '{"65591":["ＣＳスポーツ",65591],"101":["ＢＳミナト",101],"141":["ＢＳ東都",141],'
            '"65763":["ＣＳ高",65763],"1024":["ミナト総合",1024],"1025":["ミナト総合２",1025],'
            '"1026":["ミナト臨時",1026],"1033":["東都テレビ",1033],"1048":["\\"Q\\" \\\\TV",1048]}'}),
]


@pytest.mark.parametrize("disp", [0, 1, 2])
def test_channel_lists_in_every_mode_and_display_mode(korvane, disp):
    # Hidden entries and the disabled group never show; a hidden first
    # entry hides its group's row unless every service is shown.
    server, _ = korvane(epg_disp_mode=disp)
    for mode, expected in CHANNEL_LISTS:
        body = body_of(server, "/api/channelList?mode=%d" % mode)
        assert body == BOM + expected[disp].encode("utf-8"), (mode, body.decode("utf-8"))
        as_object = json.loads(expected[disp])
        rows = [[key, value[0], value[1]] for key, value in as_object.items()]
        assert json_of(server, "/api/channelList2?mode=%d" % mode) == rows


def test_channel_lists_without_rows(korvane, tmp_path):
    server, _ = korvane()
    assert body_of(server, "/api/channelList?mode=-1") == BOM + b"{}"
    assert body_of(server, "/api/channelList2?mode=-1") == BOM + b"[]"
    empty = Folder(tmp_path / "empty")  # no channel file at all
    server, _ = korvane(folder=empty)
    assert body_of(server, "/api/channelList") == BOM + b"{}"
    assert body_of(server, "/api/channelList2?mode=3") == BOM + b"[]"


# ---- event search ----

@pytest.fixture
def guide(korvane):
    """A guide of upcoming events on every kind of service."""
    base = now() + 3600
    events = {
        "news": event(1024, 1, base, 1800, "ニュース７", "今日の出来事", "詳しい内容", 0x00),
        "sports": event(1025, 2, base + 600, 1800, "ＡＢＣスポーツ", "試合", "中継", 0x12),
        "quote": event(1048, 3, base + 900, 600, 'Say "Hi"\n\\', "", "", 0x00),
        "bs": event(101, 4, base + 1200, 1800, "ＢＳニュース", "", "", 0x00),
        "cs": event(65591, 5, base + 1800, 1800, "ＣＳニュース", "", "", 0x10),
        "hidden": event(1032, 6, base + 2400, 600, "隠れニュース", "", "", 0x00),
        "disabled": event(1040, 7, base + 2700, 600, "休止ニュース", "", "", 0x00),
        "nameless": event(9999, 8, base + 3000, 600, "幻のニュース", "", "", 0x00),
        "cs-low": event(227, 9, base + 3300, 600, "ＣＳ高ニュース", "", "", 0x00),
        "cs-high": event(65763, 10, base + 3600, 600, "ＣＳ高の番組", "", "", 0x00),
        # No outline or detail: a keyword looked for in them passes it by.
        "null-texts": event(1033, 65547, base + 300, 600, "無題", None, None, 0x00),
        "soon": event(1024, 12, now() + 30, 600, "まもなく", "", "", 0x00),
        "past": event(1024, 13, now() - 600, 1200, "放送中", "", "", 0x00),
    }
    server, folder = korvane()
    folder.create(events.values(), [(1, 1024, 1, base, 1800, "ニュース７", 0, 0, 1, 0),
                                    (2, 1024, 1, base, 1800, "ニュース７", 0, 0, 1, 0)])
    return server, folder, events


NEWS = "%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9"  # ニュース


def test_search_exact_answer(guide):
    server, _, ev = guide
    body = body_of(server, "/api/eventSearch")
    news, sports, quote = ev["news"], ev["sports"], ev["quote"]
    expected = ('[[1024,1,%d,1800,"ミナト総合","ニュース７",2],[1033,11,%d,600,"東都テレビ","無題",0],'
                '[1025,2,%d,1800,"ミナト総合２","ＡＢＣスポーツ",0],'
                '[1048,3,%d,600,"\\"Q\\" \\\\TV","Say \\"Hi\\"\\n\\\\",0],'
                '[1040,7,%d,600,"休止放送","休止ニュース",0]]') % (
        news[2], ev["null-texts"][2], sports[2], quote[2], ev["disabled"][2])
    assert body == BOM + expected.encode("utf-8")


@pytest.mark.parametrize("query, keys", [
    ("", ["news", "null-texts", "sports", "quote", "disabled"]),
    ("sid=0", ["bs", "cs-low"]),
    ("sid=abc", ["bs", "cs-low"]),
    ("sid=65535", ["news", "null-texts", "sports", "quote", "disabled"]),
    ("sid=65536", ["cs"]),
    ("sid=131071", ["news", "null-texts", "sports", "quote", "bs", "cs", "disabled", "cs-low"]),
    ("sid=1025", ["sports"]),
    ("sid=1032", []),
    ("genre=1", ["sports"]),
    ("genre=0", ["news", "null-texts", "quote", "disabled"]),
    ("genre=-1", ["news", "null-texts", "sports", "quote", "disabled"]),
    ("sid=131071&genre=1", ["sports", "cs"]),
    ("zonetime=22", []),
    ("zonetime=-3", ["news", "null-texts", "sports", "quote", "disabled"]),
    ("keyword=" + NEWS, ["news", "disabled"]),
    ("keyword=" + NEWS + "&sid=131071", ["news", "bs", "cs", "disabled", "cs-low"]),
    ("keyword=abc", ["sports"]),
    ("keyword=abc&mode=1", ["sports"]),
    ("keyword=%EF%BD%81BC", ["sports"]),
    ("keyword=ABC+-%E8%A9%A6%E5%90%88&mode=0", ["sports"]),
    ("keyword=ABC+-%E8%A9%A6%E5%90%88&mode=1", []),
    ("keyword=%E5%87%BA%E6%9D%A5%E4%BA%8B", []),
    ("keyword=%E5%87%BA%E6%9D%A5%E4%BA%8B&mode=1", ["news"]),
    ("keyword=%E5%87%BA%E6%9D%A5%E4%BA%8B+" + NEWS + "&mode=1", ["news"]),
    ("keyword=" + NEWS + "+-7", ["disabled"]),
    ("keyword=-", []),
    ("keyword=" + NEWS + "++%E4%BC%91", ["disabled"]),
    ("keyword=+", ["news", "null-texts", "sports", "quote", "disabled"]),
    ("keyword=%22Hi%22", []),
    ("keyword=Say", []),
])
def test_search_filters(guide, query, keys):
    server, _, ev = guide
    rows = json_of(server, "/api/eventSearch?" + query)
    assert [row[:2] for row in rows] == [[ev[k][0], ev[k][1] & 0xFFFF] for k in keys], query


def test_search_with_every_channel_chosen_and_the_zone_codes(korvane):
    # Zone codes in UTC: an event Saturday 23:30, one Monday 04:30, one
    # Monday 05:00.
    day = utc_day_start(now()) + 2 * DAY
    while time.gmtime(day).tm_wday != 5:  # Saturday
        day += DAY
    saturday = day + 23 * 3600 + 1800
    monday_early = day + 2 * DAY + 4 * 3600 + 1800
    monday_five = day + 2 * DAY + 5 * 3600
    server, folder = korvane(find_choice_only=0)
    folder.create([event(1032, 1, saturday, 600, "土曜深夜"), event(1024, 2, monday_early, 600, "月曜早朝"),
                   event(1024, 3, monday_five, 600, "月曜朝")])
    cases = [("zonetime=6", [1, 2]), ("zonetime=20", [2, 3]), ("zonetime=21", [1]), ("zonetime=22", []),
             ("zonetime=19", [1]), ("zonetime=3", [3]), ("zonetime=0", [1, 2, 3])]
    for query, eids in cases:
        # The hidden entry's service is searched when every channel counts.
        assert [row[1] for row in json_of(server, "/api/eventSearch?" + query)] == eids, query


def test_search_stops_at_200_earliest(korvane):
    base = now() + 600
    server, folder = korvane()
    # Inserted latest first, and with rows of a channel that is not chosen
    # in between, which do not count.
    events = [event(1033, i, base + 60 * i, 60, "連続%d" % i) for i in range(260, 0, -1)]
    events += [event(1032, 1000 + i, base + 60 * i, 60, "連続") for i in range(1, 50)]
    folder.create(events)
    rows = json_of(server, "/api/eventSearch?keyword=%E9%80%A3%E7%B6%9A")
    assert [row[1] for row in rows] == list(range(1, 201))


# ---- event list and detail ----

def lane_rows(server, sid, **params):
    query = "&".join("%s=%s" % item for item in params.items())
    return json_of(server, "/api/eventList?sid=%d&%s" % (sid, query))


def test_event_list_lanes_and_texts(korvane):
    # Local time is UTC: the broadcast day begins at 05:00 UTC.
    t = now()
    day_start = utc_day_start(t - 18000) + 18000
    nine = day_start + 4 * 3600  # 09:00
    server, folder = korvane()
    folder.create(
        [event(1024, 1, nine, 3600, "一つ目", "あらすじ１", "詳細１", 0x31),
         event(1024, 2, nine + 3600, 3600, 'タイトル"引用"', "あらすじ\r\n２", "詳細\t２", 0x50),
         event(1025, 3, nine + 1800, 3600, "二つ目", "", "", 0x00),
         event(1026, 4, nine + 1800, 1800, "三つ目", "", "", 0x00),
         event(1026, 5, nine + 3 * 3600, 600, "離れて", "", "", 0x00),
         event(1032, 6, nine, 3600, "別の局", "", "", 0x00)],
        [(1, 1024, 2, nine + 3600, 3600, "x", 0, 3, 1, 0), (2, 1025, 3, nine + 1800, 3600, "y", 0, 0, 1, 0)])
    top = 2 * 4 * 60
    rows = lane_rows(server, 1024)
    assert rows == [
        [0, top, 40, 120, 1024, 1, nine, nine + 3600, 0, "一つ目", "", 3, ""],
        [0, top + 120, 40, 120, 1024, 2, nine + 3600, nine + 7200, 4, 'タイトル"引用"', "", 5, ""],
        [40, top + 60, 40, 120, 1025, 3, nine + 1800, nine + 5400, 1, "二つ目", "", 0, ""],
        [80, top + 60, 40, 60, 1026, 4, nine + 1800, nine + 3600, 0, "三つ目", "", 0, ""],
        [0, top + 360, 120, 20, 1026, 5, nine + 3 * 3600, nine + 3 * 3600 + 600, 0, "離れて", "", 0, ""],
]
    raw = body_of(server, "/api/eventList?sid=1024&outline=1")
    assert '"タイトル\\"引用\\"","あらすじ\\r\\n２",5,""]'.encode("utf-8") in raw
    rows = lane_rows(server, 1024, detail=1)
    assert [row[12] for row in rows] == ["詳細１", "詳細２", "", "", ""]  # the tab is dropped
    # Only a channel's first service names it; a hidden service adds nothing.
    assert body_of(server, "/api/eventList?sid=1025") == BOM + b"[]"
    assert body_of(server, "/api/eventList?sid=1033") == BOM + b"[]"
    assert body_of(server, "/api/eventList") == BOM + b"[]"
    # Yesterday and tomorrow.
    assert lane_rows(server, 1024, day=-1) == []
    assert lane_rows(server, 1024, day=1) == []

    detail = body_of(server, "/api/eventDetail?sid=1024&eid=2")
    expected = '[1024,2,%d,%d,4,"ミナト総合","タイトル\\"引用\\"","あらすじ\\r\\n２",5,"詳細２"]' % (
        nine + 3600, nine + 7200)
    assert detail == BOM + expected.encode("utf-8")
    assert body_of(server, "/api/eventDetail?sid=1024&eid=99") == BOM
    assert body_of(server, "/api/eventDetail") == BOM
    assert json_of(server, "/api/eventDetail?sid=1032&eid=6")[5] == "隠れ放送"  # any entry names it
    assert json_of(server, "/api/eventDetail?sid=1025&eid=3")[4] == 1


def test_event_list_of_cs_services(korvane):
    t = now()
    day_start = utc_day_start(t - 18000) + 18000
    noon = day_start + 7 * 3600
    server, folder = korvane()
    folder.create([event(65591, 1, noon, 3600, "ＣＳの番組"), event(65592, 2, noon, 3600, "隠しＣＳ"),
                   event(65763, 3, noon, 3600, "高い局"), event(55, 4, noon, 3600, "キーなし")])
    assert [row[5] for row in lane_rows(server, 65591)] == [1]
    assert lane_rows(server, 65592) == []  # hidden
    assert lane_rows(server, 55) == []     # a CS service is asked for by its key
    assert [row[4:6] for row in lane_rows(server, 65763)] == [[65763, 3]]
    # The name lookup's own rule: that last group is not CS for it.
    assert json_of(server, "/api/eventDetail?sid=65763&eid=3")[5] == ""


def zone_for_local_clock(hour, minute=0):
    """A POSIX TZ text whose local clock reads hour:minute now (whole seconds),
    and its offset (local = UTC - offset)."""
    t = now()
    wanted = hour * 3600 + minute * 60
    offset = (t % DAY - wanted) % DAY
    if offset > DAY // 2:
        offset -= DAY
    sign = "+" if offset >= 0 else "-"
    magnitude = abs(offset)
    return "ZLT%s%d:%02d:%02d" % (sign, magnitude // 3600, magnitude // 60 % 60, magnitude % 60), offset


@posix_only
@pytest.mark.parametrize("hour, same_date", [(3, False), (5, True)])
def test_broadcast_day_at_three_and_five(korvane, hour, same_date):
    tz, offset = zone_for_local_clock(hour)
    t = now()
    local_midnight = utc_day_start(t - offset)  # in local seconds
    expected_local_start = local_midnight + 5 * 3600 - (0 if same_date else DAY)
    day_start = expected_local_start + offset
    server, folder = korvane(tz=tz)
    folder.create([
        # 04:00-06:00 on the day start's date: top 0, height 120.
        event(1033, 1, day_start - 3600, 7200, "早朝から"),
        # 01:00-02:00 of the next date: top 2400, height 120.
        event(1048, 2, day_start + 20 * 3600, 3600, "深夜"),
        # 23:00 of the date before to 06:00: top 0, height 120.
        event(101, 3, day_start - 6 * 3600, 7 * 3600, "夜通し"),
        # Ends right at 05:00: the day before's.
        event(141, 4, day_start - 3600, 3600, "前日"),
        # 04:30 of the next date: the last of the day; and 05:00, the next day's.
        event(141, 5, day_start + 23 * 3600 + 1800, 1800, "最後"),
        event(141, 6, day_start + DAY, 1800, "翌日"),
    ])
    assert [row[1:4] for row in lane_rows(server, 1032)] == [[0, 120, 120]]
    assert [row[1:4] for row in lane_rows(server, 1048)] == [[2400, 120, 120]]
    assert [row[1:4] for row in lane_rows(server, 101)] == [[0, 120, 120]]
    assert [row[5] for row in lane_rows(server, 141)] == [5]
    assert [row[5] for row in lane_rows(server, 141, day=1)] == [6]
    assert [row[5] for row in lane_rows(server, 141, day=-1)] == [4]


# ---- reservation list ----

def next_utc_hour(hour):
    """hour:00 UTC tomorrow."""
    return utc_day_start(now()) + DAY + hour * 3600


def test_program_list_marks_with_capacity_two(korvane):
    eight = next_utc_hour(20)
    seven = eight - 3600
    server, folder = korvane()
    events = [event(1024, 1, eight, 3600, "Ａ"), event(1025, 2, eight, 3600, "Ｂ"),
              event(1033, 3, eight, 3600, "Ｃ"), event(1024, 4, eight, 3600, "Ｄ"),
              event(1024, 5, seven, 1840, "Ｐ"), event(1024, 6, seven, 1840, "Ｑ"),
              event(1025, 7, seven + 1820, 900, "Ｒ"), event(1033, 8, seven, 60, "Ｓ")]
    programs = [
        # id, sid, eid, stime, length, title, repeat, flg1, flg2, flg3
        (1, 1024, 1, eight, 3600, "Ａ", 0, 0, 1, 1),
        (2, 1025, 2, eight + 10, 3600, "Ｂ", 1, 0, 1, 1),
        (3, 1033, 3, eight, 3600, "Ｃ", 0, 0, 0, 5),          # priority first
        (4, 1024, 4, eight - 60, 3600, "Ｄ", 0, 4, 1, 0),     # disabled: no place taken
        (5, 101, 77, eight, 3600, "消えた", 0, 0, 1, 0),       # event gone; takes its place
        (6, 101, 0, eight + 1, 3600, 'Time "T"', 0, 3, 1, 0),  # time reservation, Korvane's bits
        (7, 141, 0, eight + 5, 3600, "満杯", 0, 0, 1, 0),
        (8, 9999, 0, eight + 7200, 60, "無名", 0, 0, 1, 0),
        (9, 1024, 5, seven, 1840, "Ｐ", 0, 0, 1, 0),           # 19:00:00-19:30:40
        (10, 1024, 6, seven + 1, 1840, "Ｑ", 0, 0, 1, 0),
        (11, 1025, 7, seven + 1820, 900, "Ｒ", 0, 0, 1, 0),    # from 19:30:20: cut to 19:30
        (12, 1033, 8, now() - 5, 60, "過去", 0, 0, 1, 0),
]
    folder.create(events, programs)
    before = folder.digest()
    body = body_of(server, "/api/programList")
    rows = [
        '[9,1024,5,%d,1840,"ミナト総合","Ｐ",0,1,0,"○"]' % seven,
        '[10,1024,6,%d,1840,"ミナト総合","Ｑ",0,1,0,"○"]' % (seven + 1),
        '[11,1025,7,%d,900,"ミナト総合２","Ｒ",0,1,0,"○"]' % (seven + 1820),
        '[4,1024,4,%d,3600,"ミナト総合","Ｄ",0,1,0,"―"]' % (eight - 60),
        '[3,1033,3,%d,3600,"東都テレビ","Ｃ",0,0,5,"○"]' % eight,
        '[1,1024,1,%d,3600,"ミナト総合","Ａ",0,1,1,"○"]' % eight,
        '[5,101,77,%d,3600,"ＢＳミナト","消えた",0,1,0,"？"]' % eight,
        '[6,101,0,%d,3600,"ＢＳミナト","Time \\"T\\"",0,1,0,"○"]' % (eight + 1),
        '[7,141,0,%d,3600,"ＢＳ東都","満杯",0,1,0,"×"]' % (eight + 5),
        '[2,1025,2,%d,3600,"ミナト総合２","Ｂ",1,1,1,"×"]' % (eight + 10),
        '[8,9999,0,%d,60,"","無名",0,1,0,"○"]' % (eight + 7200),
]
    assert body == BOM + ("[" + ",".join(rows) + "]").encode("utf-8")
    assert folder.digest() == before


def test_program_list_with_capacity_eight(korvane, tmp_path):
    folder = Folder(tmp_path / "eight")
    folder.write_channels()
    folder.write_settings()
    eight = next_utc_hour(20)
    folder.create([], [(i, 1024, 0, eight, 3600, "同時%d" % i, 0, 0, 1, 0) for i in range(1, 20)] +
                  [(20, 101, 0, eight + 60, 3600, "衛星", 0, 0, 1, 0)])
    server, _ = korvane(folder=folder, sim_args=["--capacity", "8"])
    # Until Korvane has been asked, the capacity is 0: two at once.
    assert [row[10] for row in json_of(server, "/api/programList")] == ["○"] * 2 + ["×"] * 17 + ["○"]
    assert body_of(server, "/api/liveCheck") == BOM + b"1"
    assert [row[10] for row in json_of(server, "/api/programList")] == ["○"] * 18 + ["×"] + ["○"]


def test_live_check(korvane):
    server, _ = korvane()
    head, body = api(server, "/api/liveCheck")
    assert body == BOM + b"0"
    assert "Cache-Control: no-cache\r\nPragma: no-cache\r\n" in head
    server, _ = korvane(sim_args=[])
    assert body_of(server, "/api/liveCheck") == BOM + b"1"


# ---- a database that is missing, locked or without tables ----

EMPTY_ANSWERS = [
    ("/api/eventSearch?sid=131071", BOM + b"[]"),
    ("/api/eventList?sid=1024", BOM + b"[]"),
    ("/api/eventDetail?sid=1024&eid=1", BOM),
    ("/api/programList", BOM + b"[]"),
]


def assert_empty_answers_at_once(server):
    for target, expected in EMPTY_ANSWERS:
        started = time.monotonic()
        assert body_of(server, target) == expected, target
        assert time.monotonic() - started < 2.0, target
    # Still serving, and the channel file still read.
    assert json_of(server, "/api/channelList2?mode=1")[0][1] == "ＢＳミナト"


@pytest.mark.timing
def test_missing_database_is_created_empty(korvane):
    server, folder = korvane()
    assert not folder.database.exists()
    assert_empty_answers_at_once(server)
    assert folder.database.exists()


@pytest.mark.timing
def test_database_without_tables(korvane):
    server, folder = korvane()
    with sqlite3.connect(folder.database) as db:
        db.execute("create table other (x)")
    assert_empty_answers_at_once(server)
    # A t_program of another shape reads as no reservations.
    with sqlite3.connect(folder.database) as db:
        db.execute("create table t_program (id integer primary key, sid, eid, stime)")
        db.execute("insert into t_program values (1, 1024, 0, %d)" % (now() + 3600))
    assert body_of(server, "/api/programList") == BOM + b"[]"


@pytest.mark.timing
@posix_only  # Wine's file locks are not the host's: nothing here can hold one against it
def test_locked_database(guide):
    server, folder, _ = guide
    holder = sqlite3.connect(folder.database, isolation_level=None)
    holder.execute("begin exclusive")
    try:
        assert_empty_answers_at_once(server)
    finally:
        holder.execute("rollback")
        holder.close()
    assert len(json_of(server, "/api/eventSearch")) == 5


# ---- hostile input ----

HOSTILE_VALUES = [
    "%27%3B%20drop%20table%20t_event%3B--",
    "x%27%20or%20%271%27%3D%271",
    "%22%5D%5B%22",
    "a%00b",
    "%00",
    "%FF%FE%C0%AF%ED%A0%80",
    "%E3%82%99%E3%82%99",
    "%25%5F%5B%5D",
    "-" * 10 + "+-+" * 10,
    "A" * 1800,
    "%E3%81%82" * 150,
    "%5Cu0000%5C",
]


@pytest.mark.parametrize("value", HOSTILE_VALUES, ids=range(len(HOSTILE_VALUES)))
def test_hostile_parameters_give_json_and_change_nothing(guide, value):
    server, folder, _ = guide
    before = folder.digest()
    targets = ["/api/eventSearch?keyword=%s&mode=%d&sid=%s" % (value, mode, sid)
               for mode in (0, 1) for sid in ("131071", value)]
    targets += ["/api/eventList?sid=%s&day=%s&outline=%s&detail=1" % (value, value, value),
                "/api/eventDetail?sid=%s&eid=%s" % (value, value),
                "/api/channelList?mode=%s" % value, "/api/channelList2?mode=%s" % value,
                "/api/programList?x=%s" % value, "/api/liveCheck?x=%s" % value]
    for target in targets:
        body = body_of(server, target[:1950])
        # The detail of no event is the mark alone; everything else is JSON.
        if body != BOM or not target.startswith("/api/eventDetail"):
            json.loads(body[3:].decode("utf-8"))
    assert folder.digest() == before
    assert len(json_of(server, "/api/eventSearch")) == 5


def test_numbers_beyond_their_range(guide):
    server, _, _ = guide
    for target in ("/api/eventList?sid=1024&day=2147483647", "/api/eventList?sid=1024&day=-2147483648",
                   "/api/eventList?sid=99999999999&day=99999999999", "/api/eventDetail?sid=-1&eid=-1",
                   "/api/eventSearch?sid=-1&genre=99999999999&zonetime=2147483647&mode=-1",
                   "/api/channelList?mode=2147483647"):
        body = body_of(server, target)
        if body != BOM:
            json.loads(body[3:].decode("utf-8"))


@posix_only  # SIGHUP re-reads the settings; on Windows the dialog's OK does
def test_reload_reads_korvanes_files_again(korvane):
    server, folder = korvane()
    assert len(json_of(server, "/api/channelList2?mode=1")) == 2
    folder.write_channels(CHANNELS + ["5,4450,6,1,0,A1,ＢＳ新局,1,0,0,0"])
    folder.write_settings(epg_disp_mode=2)
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while len(json_of(server, "/api/channelList2?mode=1")) != 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert json_of(server, "/api/channelList2?mode=1")[-1] == ["161", "ＢＳ新局", 161]
    assert len(json_of(server, "/api/channelList?mode=0")) == 5  # EPGDISPMODE 2 now


def test_program_list_with_empty_columns(korvane):
    server, folder = korvane()
    later = now() + 7200
    folder.create([], [(1, 1024, None, later, None, None, None, None, None, None),
                       (2, None, 0, later + 60, 60, "無", 0, 0, 1, 0)])
    # Empty columns read as 0 and "": a time reservation of no length; a
    # service key 0 (the satellite pool, no channel name).
    assert json_of(server, "/api/programList") == [
        [1, 1024, 0, later, 0, "ミナト総合", "", 0, 0, 0, "○"],
        [2, 0, 0, later + 60, 60, "", "無", 0, 1, 0, "○"],
    ]
