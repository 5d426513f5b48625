"""The changing half of the scheduler API against the real binary and the
Korvane simulator: the one-time ticket, reservations (/api/programRegist,
/api/programDelete) and automatic-reservation rules (/api/autoprogList,
/api/autoprogRegist, /api/autoprogDelete).

Every change is checked in Korvane's database afterwards and in the change
notices the simulator prints ("notice <kind>")."""

import json
import re
import sqlite3
import threading
import time
import urllib.parse

import pytest

from korvane_site import Simulator, site  # noqa: F401 (fixture)

BOM = b"\xef\xbb\xbf"

TICKET_RE = re.compile(rb'\A\xef\xbb\xbf"([0-9A-F]{64})"\Z')


class Korvane:
    """Zentrolink serving a simulated Korvane's folder."""

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        self.database = folder / "Korvane.db"
        self.sim = None

    def run_sim(self):
        self.sim = Simulator(self.server.env, self.folder)
        return self.sim

    def stop_sim(self):
        if self.sim:
            self.sim.stop()
            self.sim = None

    def body(self, target):
        response = self.server.get(target)
        head, _, body = response.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert b"\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n" in head + b"\r\n"
        assert body.startswith(BOM), body
        return body

    def ticket(self):
        body = self.body("/api/onetimeTicket")
        match = TICKET_RE.match(body)
        assert match, body
        return match.group(1).decode()

    def change(self, path, ticket=True, **params):
        """Sends a change request (with a fresh ticket unless `ticket` is
        False or a text); returns the answer "0" or "1"."""
        if ticket is True:
            ticket = self.ticket()
        query = urllib.parse.urlencode(params)
        if ticket is not False:
            query += ("&" if query else "") + "ticket=" + ticket
        body = self.body("/api/%s?%s" % (path, query))
        assert body in (BOM + b"0", BOM + b"1"), body
        return body[3:].decode()

    def rows(self, sql, args=()):
        with sqlite3.connect(self.database) as db:
            return db.execute(sql, args).fetchall()

    def execute(self, sql, args=()):
        db = sqlite3.connect(self.database)
        try:
            cursor = db.execute(sql, args)
            db.commit()
            return cursor.lastrowid
        finally:
            db.close()

    def programs(self):
        return self.rows("select id,sid,eid,stime,length,title,repeat,flg1,flg2,flg3 from t_program order by id")

    def rules(self):
        return self.rows("select id,sid,keyword,genre,zone,flag from t_autoprog order by id")

    def autoprog_list(self):
        return json.loads(self.body("/api/autoprogList")[3:].decode("utf-8"))


@pytest.fixture
def korvane(site):
    server, _, folder = site(start_sim=False, events_per_day=6)
    k = Korvane(server, folder)
    # Each test starts from its own reservations and rules.
    k.execute("delete from t_program")
    k.execute("delete from t_autoprog")
    yield k
    k.stop_sim()


@pytest.fixture
def live(korvane):
    """The same with the simulator running."""
    korvane.run_sim()
    return korvane


def future_event(k, after=3600):
    """(sid, eid, stime, length, title) of a guide event that starts at
    least `after` seconds from now and has no reservation yet."""
    return k.rows("select sid,eid,stime,length,title from t_event where stime>? and title is not null"
                  " and not exists (select 1 from t_program p where p.sid=t_event.sid and p.eid=t_event.eid)"
                  " order by stime, sid limit 1", (int(time.time()) + after,))[0]


def running_event(k):
    """(sid, eid, stime, length, title) of a guide event that began an hour
    ago and runs another hour. The simulated guide's events all end at the
    broadcast day's turn, so at some hours none would be running long enough:
    the event is added beside the guide's own, under an event id its service
    does not use."""
    now = int(time.time())
    (sid,) = k.rows("select sid from t_event order by sid limit 1")[0]
    used = {eid for (eid,) in k.rows("select eid from t_event where sid=?", (sid,))}
    eid = next(eid for eid in range(65535, 0, -1) if eid not in used)
    event = (sid, eid, now - 3600, 7200, "ＲＵＮＮＩＮＧ")
    k.execute("insert into t_event (sid,eid,stime,length,title) values (?,?,?,?,?)", event)
    return event


def add_program(k, sid=1024, eid=0, stime=None, length=1800, title="ＴＥＳＴ", repeat=0, flg1=0, flg2=1, flg3=0):
    if stime is None:
        stime = int(time.time()) + 7200
    return k.execute("insert into t_program (sid,eid,stime,length,title,repeat,flg1,flg2,flg3)"
                     " values (?,?,?,?,?,?,?,?,?)", (sid, eid, stime, length, title, repeat, flg1, flg2, flg3))


def program(k, num):
    rows = k.rows("select id,sid,eid,stime,length,title,repeat,flg1,flg2,flg3 from t_program where id=?", (num,))
    return rows[0] if rows else None


# ---- the ticket ----

def test_ticket_answer_is_a_json_string_of_64_upper_case_digits(korvane):
    response = korvane.server.get("/api/onetimeTicket")
    head, _, body = response.partition(b"\r\n\r\n")
    assert b"\r\nContent-Type: text/plain\r\n" in head
    assert b"\r\nContent-Length: 69\r\n" in head
    first = TICKET_RE.match(body).group(1)
    assert json.loads(body[3:]) == first.decode()
    assert korvane.ticket() != first.decode()


def test_ticket_is_good_for_one_change_only(live):
    k = live
    ticket = k.ticket()
    assert k.change("autoprogRegist", ticket=ticket, num=0, sid=0, keyword="a") == "1"
    assert k.change("autoprogRegist", ticket=ticket, num=0, sid=0, keyword="b") == "0"
    assert [r[2] for r in k.rules()] == ["ａ"]
    # The refused request still made Korvane reload.
    assert k.sim.notice_kinds() == [1, 1]


def test_only_the_latest_ticket_passes(live):
    k = live
    first = k.ticket()
    second = k.ticket()
    assert k.change("autoprogRegist", ticket=second, num=0, keyword="second") == "1"
    assert k.change("autoprogRegist", ticket=first, num=0, keyword="first") == "0"
    # A stale ticket sent first uses up the current one too.
    first = k.ticket()
    second = k.ticket()
    assert k.change("autoprogRegist", ticket=first, num=0, keyword="first") == "0"
    assert k.change("autoprogRegist", ticket=second, num=0, keyword="second") == "0"
    assert [r[2] for r in k.rules()] == ["ｓｅｃｏｎｄ"]


def test_a_change_request_without_ticket_uses_up_the_issued_one(live):
    k = live
    ticket = k.ticket()
    assert k.change("autoprogDelete", ticket=False, num=5) == "0"
    assert k.change("autoprogRegist", ticket=ticket, num=0, keyword="late") == "0"
    assert k.rules() == []


@pytest.mark.parametrize("spoil", [
    lambda t: t.lower(),
    lambda t: t[:63],
    lambda t: t[:63] + ("0" if t[63] != "0" else "1"),
    lambda t: "",
], ids=["lower-case", "63-digits", "last-digit-wrong", "empty"])
def test_wrong_ticket_refuses_but_korvane_is_still_told(live, spoil):
    k = live
    ticket = k.ticket()
    if spoil(ticket) == ticket:
        pytest.skip("the ticket has no letter to lower")
    sid, eid, *_ = future_event(k)
    assert k.change("programRegist", ticket=spoil(ticket), sid=sid, eid=eid, selected=1) == "0"
    assert k.programs() == []
    assert k.sim.notice_kinds() == [0]


def test_ticket_after_another_parameter_and_not_inside_one(live):
    k = live
    ticket = k.ticket()
    assert k.body("/api/autoprogRegist?num=0&keyword=x&xticket=%s" % ticket) == BOM + b"0"
    ticket = k.ticket()
    assert k.body("/api/autoprogRegist?num=0&keyword=y&ticket=%s" % ticket) == BOM + b"1"
    ticket = k.ticket()
    assert k.body("/api/autoprogRegist?ticket=%s&num=0&keyword=z" % ticket) == BOM + b"1"
    assert sorted(r[2] for r in k.rules()) == ["ｙ", "ｚ"]


@pytest.mark.timing
def test_ticket_lasts_five_seconds(live):
    k = live
    ticket = k.ticket()
    time.sleep(4)  # at most the issue second plus 5
    assert k.change("autoprogRegist", ticket=ticket, num=0, keyword="in-time") == "1"
    ticket = k.ticket()
    time.sleep(7)  # at least the issue second plus 7
    assert k.change("autoprogRegist", ticket=ticket, num=0, keyword="late") == "0"
    assert [r[2] for r in k.rules()] == ["ｉｎ－ｔｉｍｅ"]
    assert k.sim.notice_kinds() == [1, 1]


def test_racing_clients_never_spend_a_ticket_twice(live):
    """Rounds of many clients sending one ticket at the same moment. In a
    plain round exactly one of them may pass; in a contested round another
    client fetches a new ticket meanwhile, and at most one passes (none
    when the new ticket came first). Each rule registered names its client
    and round: the database must hold exactly the accepted ones."""
    k = live
    clients, rounds = 8, 10
    barrier = threading.Barrier(clients)
    lock = threading.Lock()
    current = [None]
    accepted = {}   # round -> [keyword, ...]
    errors = []

    def client(c):
        try:
            for r in range(rounds):
                contested = r % 2 == 1
                if c == 0:
                    current[0] = k.ticket()
                barrier.wait()
                if contested and c == clients - 1:
                    k.ticket()  # replaces the ticket the others are sending
                else:
                    keyword = "r%dx%d" % (r, c)
                    if k.change("autoprogRegist", ticket=current[0], num=0, keyword=keyword) == "1":
                        with lock:
                            accepted.setdefault(r, []).append(keyword)
                barrier.wait()
        except Exception as error:  # surfaced below
            errors.append((c, error))
            barrier.abort()

    workers = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=300)
    assert not errors, errors
    for r in range(rounds):
        passed = accepted.get(r, [])
        if r % 2 == 0:
            assert len(passed) == 1, (r, accepted)
        else:
            assert len(passed) <= 1, (r, passed)
    normalise = str.maketrans("rx0123456789", "ｒｘ０１２３４５６７８９")
    stored = sorted(r[2] for r in k.rules())
    assert stored == sorted(keyword.translate(normalise) for passed in accepted.values() for keyword in passed)


# ---- reservations ----

def test_event_reservation_then_the_same_again(live):
    k = live
    sid, eid, stime, length, title = future_event(k)
    assert k.change("programRegist", sid=sid, eid=eid, selected=1) == "1"
    (row,) = k.programs()
    assert row[1:] == (sid, eid, stime, length, title, 0, 0, 1, 0)
    assert k.sim.notice_kinds() == [0]
    # Already reserved: failed, no second row, no notice.
    assert k.change("programRegist", sid=sid, eid=eid, selected=0) == "0"
    assert len(k.programs()) == 1
    assert k.sim.notice_kinds() == []


def test_running_event_starts_thirty_seconds_ahead(live):
    k = live
    sid, eid, stime, length, title = running_event(k)
    before = int(time.time())
    assert k.change("programRegist", sid=sid, eid=eid, selected=0) == "1"
    after = int(time.time())
    (row,) = k.programs()
    assert before + 30 <= row[3] <= after + 30
    # Recorded to the programme's own end, not its full length past it.
    assert row[4:] == (stime + length - row[3], title, 0, 0, 0, 0)


def test_a_programme_over_by_the_moved_start_is_not_reserved(live):
    k = live
    sid, eid, _, _, _ = running_event(k)
    now = int(time.time())
    # Ended an hour ago, and ending within the 30 s margin.
    k.execute("update t_event set stime=?, length=? where sid=? and eid=?", (now - 7200, 1200, sid, eid))
    assert k.change("programRegist", sid=sid, eid=eid, selected=1) == "0"
    k.execute("update t_event set stime=?, length=? where sid=? and eid=?", (now - 600, 610, sid, eid))
    assert k.change("programRegist", sid=sid, eid=eid, selected=1) == "0"
    assert k.programs() == []
    assert k.sim.notice_kinds() == []


def test_a_time_reservation_already_over_is_not_stored(live):
    k = live
    now = int(time.time())
    assert k.change("programRegist", **dict(TIME_RESERVATION, begin=now - 7200, length=3600)) == "0"
    assert k.programs() == []
    assert k.sim.notice_kinds() == []
    # One that is still running is stored as asked.
    assert k.change("programRegist", **dict(TIME_RESERVATION, begin=now - 600, length=3600)) == "1"
    assert [row[3:5] for row in k.programs()] == [(now - 600, 3600)]


def test_event_not_in_the_guide_is_done_without_a_row(live):
    k = live
    assert k.change("programRegist", sid=1024, eid=65000, selected=1) == "1"
    assert k.programs() == []
    assert k.sim.notice_kinds() == [0]


@pytest.mark.parametrize("params", [
    {"eid": 7, "selected": 1},                        # no sid
    {"sid": 1024, "eid": 7},                          # no selected
    {"sid": 131071, "eid": 7, "selected": 1},         # the absence marker
], ids=["no-sid", "no-selected", "sid-131071"])
def test_event_reservation_refused_without_its_parameters(live, params):
    k = live
    assert k.change("programRegist", **params) == "0"
    assert k.programs() == []
    assert k.sim.notice_kinds() == [0]


TIME_RESERVATION = {"sid": 1032, "begin": 1900000000, "length": 3600, "title": 'Night "news" 22', "repeat": 1,
                    "selected": 1}


def test_time_reservation_stores_a_normalised_title(live):
    k = live
    assert k.change("programRegist", **TIME_RESERVATION) == "1"
    (row,) = k.programs()
    assert row[1:] == (1032, 0, 1900000000, 3600, "Ｎｉｇｈｔ ”ｎｅｗｓ” ２２", 1, 0, 1, 0)
    assert k.sim.notice_kinds() == [0]


@pytest.mark.parametrize("missing", ["sid", "begin", "length", "title", "repeat", "selected"])
def test_time_reservation_refused_without_any_of_its_parameters(live, missing):
    k = live
    params = {key: value for key, value in TIME_RESERVATION.items() if key != missing}
    assert k.change("programRegist", **params) == "0"
    assert k.programs() == []


@pytest.mark.parametrize("params, changed", [
    ({"selected": 0, "priority": 3, "invalid": 1}, {"flg2": 0}),
    ({"priority": 3, "invalid": 1}, {"flg3": 3}),
    ({"priority": -1, "invalid": 1}, {"flg1": 4}),
    ({"invalid": 0}, {"flg1": 0}),
], ids=["selected-first", "then-priority", "then-invalid", "invalid-0"])
def test_one_column_changes_in_order(live, params, changed):
    k = live
    num = add_program(k, flg1=4 if params.get("invalid") == 0 else 0, flg2=1, flg3=1)
    before = program(k, num)
    assert k.change("programRegist", num=num, **params) == "1"
    names = ["id", "sid", "eid", "stime", "length", "title", "repeat", "flg1", "flg2", "flg3"]
    expected = dict(zip(names, before), **changed)
    assert program(k, num) == tuple(expected[name] for name in names)
    assert k.sim.notice_kinds() == [0]


@pytest.mark.parametrize("flg1", [1, 2, 3, 5])
def test_invalid_leaves_korvanes_state_bits_alone(live, flg1):
    k = live
    num = add_program(k, flg1=flg1)
    assert k.change("programRegist", num=num, invalid=1) == "1"
    assert program(k, num)[7] == flg1


def test_nothing_to_change_fails_without_notice(live):
    k = live
    num = add_program(k)
    before = k.programs()
    assert k.change("programRegist", num=num) == "0"
    assert k.change("programRegist", num=num, begin=1900000000, eid=7) == "0"
    assert k.programs() == before
    assert k.sim.notice_kinds() == []


def test_new_time_makes_a_time_reservation_and_keeps_what_is_not_sent(live):
    k = live
    sid, eid, stime, length, title = future_event(k)
    num = add_program(k, sid=sid, eid=eid, stime=stime, length=length, title=title, repeat=0, flg2=1, flg3=2)
    assert k.change("programRegist", num=num, begin=stime + 600) == "1"
    assert program(k, num) == (num, sid, 0, stime + 600, length, title, 0, 0, 1, 2)
    # Everything sent is written.
    assert k.change("programRegist", num=num, sid=1040, begin=1900000000, length=60, title="x", repeat=1,
                    selected=0) == "1"
    assert program(k, num) == (num, 1040, 0, 1900000000, 60, "ｘ", 1, 0, 0, 2)
    assert k.sim.notice_kinds() == [0, 0]


def test_update_of_a_missing_reservation_is_done(live):
    k = live
    assert k.change("programRegist", num=999, selected=1) == "1"
    assert k.programs() == []


def test_reservations_with_null_columns(live):
    k = live
    num = k.execute("insert into t_program (sid,eid,stime,length,title,repeat,flg1,flg2,flg3)"
                    " values (1024,0,?,60,null,null,null,null,null)", (int(time.time()) + 7200,))
    assert k.change("programRegist", num=num, invalid=1) == "1"
    assert program(k, num)[7] is None  # state unknown: left alone
    assert k.change("programRegist", num=num, priority=2) == "1"
    assert program(k, num)[9] == 2
    # The list still parses, the empty values shown as 0 and "".
    listed = json.loads(k.body("/api/programList")[3:].decode("utf-8"))
    assert [row[:10] for row in listed if row[0] == num] == [
        [num, 1024, 0, program(k, num)[3], 60, "ミナト総合", "", 0, 0, 2]]
    # A guide event without a start is reserved from now + 30 s.
    sid, eid, *_ = future_event(k)
    k.execute("update t_event set stime=null where sid=? and eid=?", (sid, eid))
    before = int(time.time())
    assert k.change("programRegist", sid=sid, eid=eid, selected=1) == "1"
    (row,) = k.rows("select stime from t_program where sid=? and eid=?", (sid, eid))
    assert before + 30 <= row[0] <= int(time.time()) + 30


def test_deletes(live):
    k = live
    event_sid, event_eid, *_ = future_event(k)
    timed = add_program(k, sid=1024, eid=0)
    other = add_program(k, sid=1032, eid=0)
    first = add_program(k, sid=event_sid, eid=event_eid)
    second = add_program(k, sid=event_sid, eid=event_eid)
    # Refused: no sid, or neither num nor eid.
    assert k.change("programDelete", num=timed) == "0"
    assert k.change("programDelete", sid=1024, num=0, eid=0) == "0"
    # By id, but with another service: done, nothing removed.
    assert k.change("programDelete", num=timed, sid=1032) == "1"
    assert len(k.programs()) == 4
    assert k.sim.notice_kinds() == [0, 0, 0]
    # By id with its service and event 0.
    assert k.change("programDelete", num=timed, sid=1024) == "1"
    assert [r[0] for r in k.programs()] == [other, first, second]
    # By event: every reservation of it.
    assert k.change("programDelete", sid=event_sid, eid=event_eid) == "1"
    assert [r[0] for r in k.programs()] == [other]
    assert k.sim.notice_kinds() == [0, 0]


def test_korvane_absent_refuses_every_change(korvane):
    k = korvane
    sid, eid, *_ = future_event(k)
    num = add_program(k)
    rule = k.execute("insert into t_autoprog (sid,keyword,genre,zone,flag) values (0,'k',-1,0,0)")
    programs, rules = k.programs(), k.rules()
    requests = [
        ("programRegist", {"sid": sid, "eid": eid, "selected": 1}),
        ("programRegist", TIME_RESERVATION),
        ("programRegist", {"num": num, "selected": 0}),
        ("programDelete", {"num": num, "sid": 1024}),
        ("autoprogRegist", {"num": 0, "keyword": "new"}),
        ("autoprogRegist", {"num": rule, "keyword": "changed"}),
        ("autoprogDelete", {"num": rule}),
    ]
    for path, params in requests:
        assert k.change(path, **params) == "0", path
    assert k.programs() == programs
    assert k.rules() == rules


@pytest.mark.timing
def test_locked_database_fails_at_once_without_notice(live):
    k = live
    sid, eid, *_ = future_event(k)
    num = add_program(k)
    rule = k.execute("insert into t_autoprog (sid,keyword,genre,zone,flag) values (0,'k',-1,0,0)")
    programs, rules = k.programs(), k.rules()
    requests = [
        ("programRegist", {"sid": sid, "eid": eid, "selected": 1}),
        ("programRegist", TIME_RESERVATION),
        ("programRegist", {"num": num, "selected": 0}),
        ("programRegist", {"num": num, "begin": 1900000000}),
        ("programDelete", {"num": num, "sid": 1024}),
        ("programDelete", {"sid": sid, "eid": eid}),
        ("autoprogRegist", {"num": 0, "keyword": "new"}),
        ("autoprogRegist", {"num": rule, "keyword": "changed"}),
        ("autoprogDelete", {"num": rule}),
    ]
    holder = sqlite3.connect(k.database, isolation_level=None)
    holder.execute("begin exclusive")
    try:
        for path, params in requests:
            ticket = k.ticket()
            started = time.monotonic()
            assert k.change(path, ticket=ticket, **params) == "0", path
            # No waiting for the lock (the simulator's messages take a few ms).
            assert time.monotonic() - started < 1.5, path
        assert k.sim.notice_kinds() == []
    finally:
        holder.execute("rollback")
        holder.close()
    assert k.programs() == programs
    assert k.rules() == rules
    # Once the lock is gone the same requests go through.
    assert k.change("autoprogDelete", num=rule) == "1"


# ---- automatic-reservation rules ----

def test_rule_register_list_and_delete(live):
    k = live
    assert k.change("autoprogRegist", num=0, sid=65536, keyword="[字]ニュース -再放送 a", genre=2, zonetime=5,
                    mode=1) == "1"
    (rule,) = k.rules()
    assert rule[1:] == (65536, "[字]ニュース -再放送 ａ", 2, 5, 1)
    assert k.autoprog_list() == [[rule[0], 65536, "CS すべて", "[字]ニュース -再放送 ａ", 2, 5, 1]]
    assert k.sim.notice_kinds() == [1]
    assert k.change("autoprogDelete", num=rule[0]) == "1"
    assert k.rules() == []
    assert k.autoprog_list() == []
    assert k.sim.notice_kinds() == [1]


def test_rule_defaults_when_parameters_are_missing(live):
    k = live
    assert k.change("autoprogRegist", num=0) == "1"
    (rule,) = k.rules()
    # sid 0 (all BS), empty keyword, any genre, any time, titles only: the
    # event search's own defaults.
    assert rule[1:] == (0, "", -1, 0, 0)


def test_rule_keyword_with_sql_metacharacters_is_stored_as_text(live):
    k = live
    keyword = "'; drop table t_autoprog; -- %_\\\""
    assert k.change("autoprogRegist", num=0, sid=131071, keyword=keyword) == "1"
    (rule,) = k.rules()
    # Full width throughout; the first "-" after a space stays ASCII (an
    # exclude sign for the search), the second does not.
    assert rule[2] == "’； ｄｒｏｐ ｔａｂｌｅ ｔ＿ａｕｔｏｐｒｏｇ； -－ ％＿＼”"
    (listed,) = k.autoprog_list()
    assert listed[2:4] == ["すべて", rule[2]]


def test_rule_change_and_refusals(live):
    k = live
    rule = k.execute("insert into t_autoprog (sid,keyword,genre,zone,flag) values (1024,'old',1,2,0)")
    assert k.change("autoprogRegist", num=rule, sid=65535, keyword="new", genre=3, zonetime=21, mode=1) == "1"
    assert k.rules() == [(rule, 65535, "ｎｅｗ", 3, 21, 1)]
    # A rule that does not exist: done, nothing changes.
    assert k.change("autoprogRegist", num=rule + 100, keyword="ghost") == "1"
    assert k.sim.notice_kinds() == [1, 1]
    # Without num, or with a negative one, or a delete without num: refused.
    assert k.change("autoprogRegist", keyword="nonum") == "0"
    assert k.change("autoprogRegist", num=-2, keyword="negative") == "0"
    assert k.change("autoprogDelete") == "0"
    assert k.rules() == [(rule, 65535, "ｎｅｗ", 3, 21, 1)]
    assert k.sim.notice_kinds() == [1, 1, 1]


def test_rule_channel_labels_and_incomplete_rows(live):
    k = live
    rows = [
        (0, "a", 1, 1, 0), (65535, "b", 1, 1, 0), (65536, "c", 1, 1, 0), (131071, "d", 1, 1, 0),
        (1024, "e", 1, 1, 0),    # a channel of the channel file
        (1050, "f", 1, 1, 0),    # a hidden channel still has its name
        (4000, "g", 1, 1, 0),    # no channel has it
        (None, None, None, None, None),
        (1024, 'q"\\\n', 0, 0, 1),
    ]
    for row in rows:
        k.execute("insert into t_autoprog (sid,keyword,genre,zone,flag) values (?,?,?,?,?)", row)
    listed = k.autoprog_list()
    by_keyword = {row[3]: row for row in listed}
    assert [row[2] for row in listed if row[3] in ("a", "b", "c", "d", "e", "f", "g")] == [
        "BS すべて", "地上D すべて", "CS すべて", "すべて", "ミナト総合", "さくら放送臨時", ""]
    # A NULL row reads as a rule stored without parameters; it sorts first.
    assert listed[0][1:] == [0, "BS すべて", "", -1, 0, 0]
    assert by_keyword['q"\\\n'][1:] == [1024, "ミナト総合", 'q"\\\n', 0, 0, 1]


def test_rule_list_without_a_table_is_empty(korvane):
    korvane.execute("drop table t_autoprog")
    assert korvane.body("/api/autoprogList") == BOM + b"[]"


def test_a_reservation_waits_for_a_reader_of_the_database(live):
    # Another reader (a guide request, or Korvane) holds the file's lock
    # while the change comes; the change waits for it instead of failing.
    k = live
    sid, eid, stime, length, title = future_event(k)
    ticket = k.ticket()
    reader = sqlite3.connect(k.database, isolation_level=None, check_same_thread=False)
    try:
        reader.execute("begin")
        reader.execute("select count(*) from t_event").fetchall()
        release = threading.Timer(0.1, lambda: reader.execute("commit"))
        release.start()
        try:
            assert k.change("programRegist", ticket=ticket, sid=sid, eid=eid, selected=1) == "1"
        finally:
            release.join()
    finally:
        reader.close()
    assert [row[1:3] for row in k.programs()] == [(sid, eid)]
