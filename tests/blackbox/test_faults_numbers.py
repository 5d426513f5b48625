"""Numbers beyond 32 bits in the parameters of the change requests. Read
wrapped, num=4294967296 was 0: programDelete then deleted every reservation
of the event, and autoprogRegist added a rule instead of changing one. Held
at the 32-bit limits, the same on Linux and Windows, they name no row."""

import sqlite3

from korvane_site import BOM, answer, site, ticket  # noqa: F401 (fixture)


def first_event(folder):
    with sqlite3.connect(folder / "Korvane.db") as db:
        return db.execute("select sid, eid from t_event where eid != 0 order by stime limit 1").fetchone()


def reserve_twice(folder, sid, eid):
    """Two reservations of the event (sid, eid); their ids."""
    with sqlite3.connect(folder / "Korvane.db") as db:
        db.execute("delete from t_program where sid=? and eid=?", (sid, eid))
        ids = []
        for title in ("first", "second"):
            cursor = db.execute("insert into t_program (sid, eid, stime, length, title, repeat, flg1, flg2, flg3)"
                                " values (?, ?, 2000000000, 600, ?, 0, 0, 1, 0)", (sid, eid, title))
            ids.append(cursor.lastrowid)
    return ids


def reservations_of(folder, sid, eid):
    with sqlite3.connect(folder / "Korvane.db") as db:
        return [row[0] for row in db.execute("select id from t_program where sid=? and eid=? order by id", (sid, eid))]


def rules(folder):
    with sqlite3.connect(folder / "Korvane.db") as db:
        return db.execute("select id, sid, keyword from t_autoprog order by id").fetchall()


def change(server, request, query):
    line, body = answer(server, "/api/%s?%s&ticket=%s" % (request, query, ticket(server)))
    assert line == "HTTP/1.1 200 OK"
    assert body in (BOM + b"0", BOM + b"1"), body
    return body[3:].decode()


# num values that a 32-bit wrap turns into 0 (or, for the last, into 1).
WRAPPING_NUMS = ["4294967296", "-4294967296", "18446744073709551616", "4294967296&x=1", "+4294967296",
                 "4294967297"]


def test_program_delete_with_a_wrapping_num_deletes_no_reservation(site):  # noqa: F811
    server, _, folder = site()
    sid, eid = first_event(folder)
    ids = reserve_twice(folder, sid, eid)
    for num in WRAPPING_NUMS:
        # Whatever the answer, both reservations are still there.
        change(server, "programDelete", "num=%s&sid=%d&eid=%d" % (num, sid, eid))
        assert reservations_of(folder, sid, eid) == ids, num
    # The same request without num does delete them all: the event is right.
    assert change(server, "programDelete", "sid=%d&eid=%d" % (sid, eid)) == "1"
    assert reservations_of(folder, sid, eid) == []


def test_autoprog_regist_with_a_wrapping_num_adds_no_rule(site):  # noqa: F811
    server, _, folder = site()
    assert change(server, "autoprogRegist", "num=0&sid=1024&keyword=kept") == "1"
    before = rules(folder)
    assert len(before) >= 1
    for num in WRAPPING_NUMS:
        change(server, "autoprogRegist", "num=%s&sid=1024&keyword=added" % num)
        assert rules(folder) == before, num
