#!/usr/bin/python3
"""A stand-in for Zentrolink's /api/ over a Korvane folder made by
`korvane-sim init`, for working on the front end without the server.
It answers in Zentrolink's formats (byte-order mark, lists of rows, "1"/"0"
for changes, one-time tickets) and serves htdocs. It is a development tool:
the end-to-end tests drive the real server.

    /usr/bin/python3 tests/e2e/stub_api.py KORVANE_FOLDER [--port 18190]
        [--htdocs htdocs] [--capacity 0] [--absent-file PATH]

While the file named by --absent-file exists, Korvane counts as not running.
"""

import argparse
import http.server
import json
import os
import re
import secrets
import sqlite3
import threading
import time
import urllib.parse
from pathlib import Path

TYPES = {"txt": "text/plain", "js": "text/javascript", "css": "text/css", "gif": "image/gif",
         "jpg": "image/jpeg", "png": "image/png"}
BOM = "\ufeff"
MARKS = ["[HV]", "[SD]", "[P]", "[W]", "[MV]", "[手]", "[字]", "[双]", "[デ]", "[S]", "[二]",
         "[多]", "[解]", "[SS]", "[B]", "[N]", "[天]", "[交]", "[映]", "[無]", "[料]", "[鍵]",
         "[前]", "[後]", "[再]", "[新]", "[初]", "[終]", "[生]", "[販]", "[声]", "[吹]", "[PPV]"]


def read_channels(path):
    groups = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            continue
        fields = line.split(",")
        if len(fields) < 8:
            continue
        tuner, tsid, key, enabled, hidden = int(fields[0]), int(fields[1], 16), int(fields[2]), int(fields[3]), int(fields[4])
        sid, name = int(fields[5], 16), fields[6]
        flags = [int(x) for x in fields[7:11]] + [0] * (4 - len(fields[7:11]))
        group = next((g for g in groups if g["tuner"] == tuner and g["tsid"] == tsid), None)
        if group is None:
            group = {"tuner": tuner, "tsid": tsid, "entries": []}
            groups.append(group)
        group.update(key=key, enabled=enabled, sat=flags[0] or flags[2], ter=flags[1] or flags[3])
        entry = next((e for e in group["entries"] if e["sid"] == sid), None)
        if entry:
            entry["name"] = name
        else:
            group["entries"].append({"sid": sid, "name": name, "hidden": hidden})
    return groups


def read_host_settings(path):
    settings = {"disp": 0, "choice": 1}
    try:
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            if line.startswith("EPGDISPMODE="):
                settings["disp"] = max(0, min(2, int(re.match(r"\d*", line[12:]).group() or 0)))
            elif line.startswith("FINDCHOICEONLY="):
                settings["choice"] = 1 if int(re.match(r"\d*", line[15:]).group() or 0) else 0
    except OSError:
        pass
    return settings


def key_of(group, entry):
    return entry["sid"] + (65536 if group["sat"] and group["tuner"] > 11 else 0)


def channel_name(groups, settings, key, only_chosen):
    for group in groups:
        offset = 65536 if group["tsid"] < 0x7800 and group["tuner"] > 11 else 0
        for entry in group["entries"]:
            if only_chosen and settings["choice"] and entry["hidden"]:
                continue
            if entry["sid"] + offset == key:
                return entry["name"]
    return ""


def channel_rows(groups, settings, mode):
    rows = []
    if mode < 0:
        return rows
    for group in groups:
        if not group["enabled"]:
            continue
        if mode == 0 and not group["ter"]:
            continue
        if mode == 1 and not (group["sat"] and group["tuner"] <= 11):
            continue
        if mode == 2 and not (group["sat"] and group["tuner"] >= 12):
            continue
        for position, entry in enumerate(group["entries"]):
            if entry["hidden"]:
                continue
            sort = group["key"] * 10 + position + 1 if mode == 0 else entry["sid"]
            disp = settings["disp"]
            shown = (mode != 0 or position == 0) if disp == 1 else True if disp == 2 else (mode == 2 or position == 0)
            key = key_of(group, entry)
            number = sort // 10 if mode == 0 else key - 65536 if mode == 2 else key
            rows.append((sort, key, entry["name"], number, shown))
    rows.sort(key=lambda row: row[0])
    return [row for row in rows if row[4]]


def day_bounds(day):
    t = time.localtime(time.time() - 18000)
    start = int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday + day, 5, 0, 0, 0, 0, -1)))
    return start, start + 86400


def place_in_lane(items, a, b):
    result, w = 0, 0
    for e in reversed(items[:-1]):
        if e["left"] < 0 or e["left"] >= 120:
            break
        e_end = e["top"] + e["height"]
        if e_end <= a or e["top"] >= b:
            continue
        if result == 0:
            result, w = {3: (4, 30), 2: (3, 40)}.get(e["lane"], (2, 60))
        if e["left"] + e["width"] <= w:
            continue
        widen = False
        if e["lane"] == 0:
            e["lane"], e["width"] = 1, 60
        elif e["lane"] == 1:
            if result in (3, 4):
                e["width"] = 40 if result == 3 else 30
        elif e["lane"] == 2:
            size = {3: 40, 4: 30}.get(result)
            if size and e["width"] != size:
                e["width"] = e["left"] = size
                widen = True
        elif e["lane"] == 3:
            if e["width"] != 30:
                e["left"], e["width"] = 60, 30
                widen = True
        if widen:
            a = min(a, e["top"])
            b = max(b, e_end)
    return result


def minute_of(seconds, day_start):
    t = time.localtime(seconds)
    d = time.localtime(day_start)
    minute = (t.tm_hour - 5) * 60 + t.tm_min
    if t.tm_mday != d.tm_mday:
        minute += 1440
    return minute


def normalise(text, keyword_mode):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        o = ord(c)
        if c == '"':
            out.append("\u201d")
        elif c == "'":
            out.append("\u2019")
        elif keyword_mode and c == "-" and (i == 0 or text[i - 1] == " "):
            out.append("-")
        elif o <= 0x20:
            out.append(c)
        elif keyword_mode and c == "[" and any(text.startswith(m, i) for m in MARKS):
            mark = next(m for m in MARKS if text.startswith(m, i))
            out.append(mark)
            i += len(mark)
            continue
        elif 0x21 <= o <= 0x7E:
            out.append(chr(o + 0xFEE0))
        elif o != 0x7F:
            out.append(c)
        i += 1
    return "".join(out)


def fold(text):
    return "".join(chr(ord(c) - 0x20) if "\uff41" <= c <= "\uff5a" else c for c in text)


def zone_match(code, seconds):
    t = time.localtime(seconds)
    hour, wday = t.tm_hour, (t.tm_wday + 1) % 7
    bands = {1: (0, 11), 2: (12, 23), 3: (5, 10), 4: (11, 16), 5: (17, 22), 7: (0, 3), 8: (4, 7),
             9: (8, 11), 10: (12, 15), 11: (16, 19), 12: (20, 23)}
    if code in bands:
        return bands[code][0] <= hour <= bands[code][1]
    if code == 6:
        return hour == 23 or hour <= 4
    if 13 <= code <= 19:
        return wday == code - 13
    if code == 20:
        return 1 <= wday <= 5
    if code == 21:
        return wday in (0, 6)
    return False


class Stub:
    def __init__(self, folder, htdocs, capacity, absent_file):
        self.folder = Path(folder)
        self.htdocs = Path(htdocs).resolve()
        self.capacity = capacity
        self.absent_file = Path(absent_file) if absent_file else None
        self.groups = read_channels(self.folder / "channel.txt")
        self.settings = read_host_settings(self.folder / "Korvane.ini")
        self.ticket = None
        self.lock = threading.Lock()

    def db(self):
        connection = sqlite3.connect(self.folder / "Korvane.db")
        connection.create_function("zl_like", 2, lambda p, v: 1 if fold(p) in fold(v) else 0)
        return connection

    def present(self):
        return not (self.absent_file and self.absent_file.exists())

    def consume(self, query):
        with self.lock:
            ticket, self.ticket = self.ticket, None
        given = query.get("ticket", [""])[0]
        return ticket is not None and time.time() <= ticket[1] and given[:64] == ticket[0]

    # ---- handlers: each returns the answer text after the byte-order mark ----

    def onetimeTicket(self, q):
        with self.lock:
            self.ticket = (secrets.token_hex(32).upper(), time.time() + 5)
            return '"%s"' % self.ticket[0]

    def liveCheck(self, q):
        return "1" if self.present() else "0"

    def channelList2(self, q):
        rows = channel_rows(self.groups, self.settings, num(q, "mode", 0))
        return json.dumps([[str(r[1]), r[2], r[3]] for r in rows], ensure_ascii=False)

    def channelList(self, q):
        rows = channel_rows(self.groups, self.settings, num(q, "mode", 0))
        return "{" + ",".join('"%d":%s' % (r[1], json.dumps([r[2], r[3]], ensure_ascii=False)) for r in rows) + "}"

    def eventList(self, q):
        sid, day = num(q, "sid", 131071), num(q, "day", 0)
        outline, detail = num(q, "outline", 0), num(q, "detail", 0)
        start, end = day_bounds(day)
        items = []
        with self.db() as db:
            for group in self.groups:
                offset = 65536 if group["sat"] and group["tuner"] > 11 else 0
                if not group["entries"] or (offset == 0 and group["entries"][0]["sid"] != sid):
                    continue
                added = False
                for entry in group["entries"]:
                    if entry["hidden"] or (offset and entry["sid"] + offset != sid):
                        continue
                    key = entry["sid"] + offset
                    for row in db.execute(
                            "select a.eid,a.stime,a.length,a.title,a.texts,a.items,a.gen1,b.flg1 from t_event a"
                            " left outer join t_program b on a.sid=b.sid and a.eid=b.eid"
                            " where a.sid=? and a.stime+a.length>? and a.stime<? order by a.stime",
                            (key, start, end)):
                        eid, stime, length, title, texts, items_text, gen1, flg1 = row
                        mark = 0 if flg1 is None else (4 if flg1 >= 3 else flg1 + 1)
                        first = 0 if stime < start else minute_of(stime, start)
                        last = minute_of(stime + length, start)
                        item = {"lane": 0, "left": 0, "width": 120, "top": 2 * first, "height": 2 * (last - first),
                                "sid": key, "eid": eid & 0xFFFF, "start": stime, "end": stime + length, "mark": mark,
                                "title": title or "", "outline": texts or "", "detail": items_text or "",
                                "genre": (gen1 or 0) // 16}
                        items.append(item)
                        lane = place_in_lane(items, item["top"], item["top"] + item["height"])
                        item["lane"] = lane
                        item["left"], item["width"] = {2: (60, 60), 3: (80, 40), 4: (90, 30)}.get(lane, (0, 120))
                        added = True
                if offset == 0 or added:
                    break
        return json.dumps([[i["left"], i["top"], i["width"], i["height"], i["sid"], i["eid"], i["start"], i["end"],
                            i["mark"], i["title"], i["outline"] if outline else "", i["genre"],
                            i["detail"] if detail else ""] for i in items], ensure_ascii=False)

    def eventDetail(self, q):
        sid, eid = num(q, "sid", 131071), num(q, "eid", 0)
        with self.db() as db:
            row = db.execute("select a.stime,a.length,a.title,a.texts,a.items,a.gen1,b.flg1 from t_event a"
                             " left outer join t_program b on a.sid=b.sid and a.eid=b.eid where a.sid=? and a.eid=?",
                             (sid, eid)).fetchone()
        if not row:
            return ""
        stime, length, title, texts, items, gen1, flg1 = row
        mark = 0 if flg1 is None else (4 if flg1 >= 3 else flg1 + 1)
        return json.dumps([sid, eid, stime, stime + length, mark, channel_name(self.groups, self.settings, sid, 0),
                           title or "", texts or "", (gen1 or 0) // 16, items or ""], ensure_ascii=False)

    def eventSearch(self, q):
        sid, genre = num(q, "sid", 65535), num(q, "genre", -1)
        zone, mode = num(q, "zonetime", 0), num(q, "mode", 0)
        keyword = normalise(text(q, "keyword"), True)
        words = keyword.split(" ")
        if words and words[-1] == "":
            words.pop()
        sql = "select sid,eid,stime,length,title,(select count(sid) from t_program p where t_event.sid=p.sid" \
              " and t_event.eid=p.eid) from t_event where"
        values = []
        if sid == 0:
            sql += " sid<?"; values.append(1024)
        elif sid == 65535:
            sql += " sid>? and sid<?"; values += [1023, 65536]
        elif sid == 65536:
            sql += " sid>?"; values.append(65536)
        elif sid == 131071:
            sql += " sid!=?"; values.append(131071)
        else:
            sql += " sid=?"; values.append(sid)
        if genre >= 0:
            sql += " and (gen1/16)=?"; values.append(genre)
        sql += " and stime>?"; values.append(int(time.time()) + 60)
        for word in words if keyword else []:
            if word.startswith("-"):
                sql += " and zl_like(?,title)=0" if mode == 0 else \
                    " and zl_like(?,title)=0 and zl_like(?,texts)=0 and zl_like(?,items)=0"
                values += [word[1:]] * (1 if mode == 0 else 3)
            else:
                sql += " and zl_like(?,title)=1" if mode == 0 else \
                    " and (zl_like(?,title)=1 or zl_like(?,texts)=1 or zl_like(?,items)=1)"
                values += [word] * (1 if mode == 0 else 3)
        rows = []
        with self.db() as db:
            for sid_, eid, stime, length, title, count in db.execute(sql + " order by stime", values):
                name = channel_name(self.groups, self.settings, sid_, 1)
                if not name or (zone > 0 and not zone_match(zone, stime)):
                    continue
                rows.append([sid_, eid & 0xFFFF, stime, length, name, title or "", count])
                if len(rows) == 200:
                    break
        return json.dumps(rows, ensure_ascii=False)

    def programList(self, q):
        pools = {"s": [], "t": []}
        capacity = 2 * self.capacity + 2
        rows = []
        with self.db() as db:
            for r in db.execute("select * from t_program where stime>? order by stime, flg3 desc", (int(time.time()),)):
                pid, sid, eid, stime, length, title, repeat, flg1, flg2, flg3 = r
                eid &= 0xFFFF
                exists = eid == 0 or db.execute("select count(eid) from t_event where sid=? and eid=?",
                                                (sid, eid)).fetchone()[0] > 0
                if (flg1 or 0) >= 4:
                    mark = "―"
                else:
                    pool = pools["s" if sid < 1024 or sid > 65535 else "t"]
                    a, b = stime // 60 * 60, (stime + length) // 60 * 60
                    fits = sum(1 for s, e in pool if e > a and s < b) < capacity
                    pool.append((a, b))
                    mark = "？" if not exists else "○" if fits else "×"
                rows.append([pid, sid, eid, stime, length, channel_name(self.groups, self.settings, sid, 0),
                             title or "", repeat or 0, flg2 or 0, flg3 or 0, mark])
        return json.dumps(rows, ensure_ascii=False)

    def programRegist(self, q):
        ok = self.consume(q)
        has = lambda k: k in q
        n, sid, eid = num(q, "num", 0), num(q, "sid", 131071), num(q, "eid", 0)
        begin, length, title = num(q, "begin", 0), num(q, "length", 0), normalise(text(q, "title"), False)
        if n == 0 and eid and (not has("sid") or not has("selected")):
            ok = False
        if n == 0 and not eid and (not has("sid") or not begin or not length or not title or not has("repeat")
                                   or not has("selected")):
            ok = False
        if not ok or not self.present():
            return "0"
        flag = lambda k: (1 if num(q, k, 0) else 0) if has(k) else -1
        with self.db() as db:
            if n and not begin and not length and not title:
                if has("selected"):
                    db.execute("update t_program set flg2=? where id=?", (flag("selected"), n))
                elif has("priority") and num(q, "priority", -1) != -1:
                    db.execute("update t_program set flg3=? where id=?", (num(q, "priority", -1), n))
                elif has("invalid"):
                    db.execute("update t_program set flg1=? where id=? and flg1&3=0", (4 if flag("invalid") == 1 else 0, n))
                else:
                    return "0"
            elif n:
                if eid:
                    return "0"
                db.execute("update t_program set sid=?,eid=0,stime=?,length=?,title=?,repeat=?,flg2=? where id=?",
                           (sid, begin, length, title, flag("repeat"), flag("selected"), n))
            elif eid:
                if db.execute("select count(*) from t_program where sid=? and eid=?", (sid, eid)).fetchone()[0]:
                    return "0"
                row = db.execute("select stime from t_event where sid=? and eid=?", (sid, eid)).fetchone()
                start = max(row[0], int(time.time()) + 30) if row else 0
                db.execute("insert into t_program (sid,eid,stime,length,title,repeat,flg1,flg2,flg3) select"
                           " sid,eid,?,length,title,0,0,?,0 from t_event where sid=? and eid=?",
                           (start, flag("selected"), sid, eid))
            else:
                db.execute("insert into t_program (sid,eid,stime,length,title,repeat,flg2,flg1,flg3)"
                           " values (?,0,?,?,?,?,?,0,0)", (sid, begin, length, title, flag("repeat"), flag("selected")))
        return "1"

    def programDelete(self, q):
        ok = self.consume(q)
        n, sid, eid = num(q, "num", 0), num(q, "sid", 131071), num(q, "eid", 0)
        if not ok or "sid" not in q or (n == 0 and eid == 0) or not self.present():
            return "0"
        with self.db() as db:
            if n:
                db.execute("delete from t_program where id=? and sid=? and eid=?", (n, sid, eid))
            else:
                db.execute("delete from t_program where sid=? and eid=?", (sid, eid))
        return "1"

    def autoprogList(self, q):
        labels = {0: "BS すべて", 65535: "地上D すべて", 65536: "CS すべて", 131071: "すべて"}
        with self.db() as db:
            rows = db.execute("select * from t_autoprog order by keyword").fetchall()
        return json.dumps([[r[0], r[1], labels.get(r[1]) or channel_name(self.groups, self.settings, r[1], 0),
                            r[2] or "", r[3], r[4], r[5]] for r in rows], ensure_ascii=False)

    def autoprogRegist(self, q):
        ok = self.consume(q)
        n = num(q, "num", -1)
        if not ok or n < 0 or not self.present():
            return "0"
        values = (num(q, "sid", 0), normalise(text(q, "keyword"), True), num(q, "genre", -1),
                  num(q, "zonetime", 0), num(q, "mode", 0))
        with self.db() as db:
            if n == 0:
                db.execute("insert into t_autoprog (sid,keyword,genre,zone,flag) values (?,?,?,?,?)", values)
            else:
                db.execute("update t_autoprog set sid=?,keyword=?,genre=?,zone=?,flag=? where id=?", values + (n,))
        return "1"

    def autoprogDelete(self, q):
        ok = self.consume(q)
        n = num(q, "num", 0)
        if not ok or n == 0 or not self.present():
            return "0"
        with self.db() as db:
            db.execute("delete from t_autoprog where id=?", (n,))
        return "1"


def num(q, key, default):
    if key not in q:
        return default
    match = re.match(r"\s*[-+]?\d+", q[key][0])
    return int(match.group()) if match else 0


def text(q, key):
    return q[key][0] if key in q else ""


def serve(stub, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path.startswith("/api/"):
                handler = getattr(stub, path[5:], None)
                if handler is None or path[5:].startswith("_"):
                    return self.send(404, b"", "text/plain")
                answer = handler(urllib.parse.parse_qs(query, keep_blank_values=True))
                return self.send(200, (BOM + answer).encode("utf-8"), "text/plain; charset=utf-8")
            if path.endswith("/"):
                path += "index.html"
            file = (stub.htdocs / path.lstrip("/")).resolve()
            if not str(file).startswith(str(stub.htdocs) + os.sep) or not file.is_file():
                return self.send(404, b"", "text/plain")
            extension = file.suffix[1:].lower()
            self.send(200, file.read_bytes(), TYPES.get(extension, "text/html; charset=utf-8"))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("stub on http://127.0.0.1:%d/" % port, flush=True)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=18190)
    parser.add_argument("--htdocs", default=str(Path(__file__).resolve().parents[2] / "htdocs"))
    parser.add_argument("--capacity", type=int, default=0)
    parser.add_argument("--absent-file")
    args = parser.parse_args()
    serve(Stub(args.folder, args.htdocs, args.capacity, args.absent_file), args.port)


if __name__ == "__main__":
    main()
