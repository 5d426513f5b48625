"""Hostile text in every parameter of every /api/ request: SQL
metacharacters, percent-encoded NUL, bytes that are no UTF-8, lone
combining marks, and strings as long as a request can hold. Every answer is
200 with a body that parses (or the mark alone for an event detail, or a
change request's 0 or 1); the guide table and the schema of Korvane's
database never change, and the lists read back whatever was stored, escaped."""

from korvane_site import BOM, answer, api_value, database_state, site, ticket  # noqa: F401 (fixture)

PAYLOADS = [
    "'", "''", "%22", "%27%20OR%201%3D1--", "';DROP%20TABLE%20t_event;--", "1%20OR%201=1", "1;DELETE%20FROM%20t_program",
    "%25", "%", "%%", "%zz", "%4", "%00", "a%00b", "%5C", "%22%5C%5C%0D%0A", "%09%08%0C%1B", "%7F",
    "%FF%FE", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "%E3%82%99", "%E3%82%9A%E3%82%99", "%F0%9F%98%80",
    "+", "%2B", "%26", "%3D", "[%E5%AD%97]", "-x", "%25_*?", "-2147483649", "99999999999999999999", "0x7FFF",
    "%E3%81%82" * 60,
]

# Request, parameters with sane values; the payload replaces each in turn
# (and is added as a parameter of its own to those that take none).
REQUESTS = [
    ("/api/channelList", {"mode": "3"}),
    ("/api/channelList2", {"mode": "0"}),
    ("/api/eventSearch", {"sid": "65535", "genre": "-1", "zonetime": "0", "mode": "1", "keyword": "a"}),
    ("/api/eventList", {"sid": "1024", "day": "0", "outline": "1", "detail": "1"}),
    ("/api/eventDetail", {"sid": "1024", "eid": "1"}),
    ("/api/programList", {}),
    ("/api/autoprogList", {}),
    ("/api/liveCheck", {}),
    ("/api/programRegist", {"num": "0", "sid": "1024", "eid": "0", "begin": "2000000000", "length": "600",
                            "title": "t", "selected": "1", "priority": "1", "invalid": "0", "repeat": "0"}),
    ("/api/programDelete", {"num": "0", "sid": "1024", "eid": "1"}),
    ("/api/autoprogRegist", {"num": "0", "sid": "1024", "keyword": "k", "genre": "-1", "zonetime": "0",
                             "mode": "0"}),
    ("/api/autoprogDelete", {"num": "1"}),
]
CHANGES = {"/api/programRegist", "/api/programDelete", "/api/autoprogRegist", "/api/autoprogDelete"}
LIMIT = 2047  # one receive: the request must fit, or it is cut


def longest(path, query, name):
    """A value of printable ASCII that fills the request to its limit."""
    room = LIMIT - len("GET %s?%s HTTP/1.1\r\nHost: x\r\n\r\n" % (path, query))
    return "Q" * max(room, 0)


def targets():
    for path, params in REQUESTS:
        names = list(params) or ["x"]
        for name in names:
            for payload in PAYLOADS + [None]:
                values = dict(params)
                values[name] = payload
                if path in CHANGES:
                    values["ticket"] = "{ticket}"
                query = "&".join("%s=%s" % (key, "" if value is None else value) for key, value in values.items())
                if payload is None:
                    values[name] = longest(path, query.replace("{ticket}", "T" * 64), name)
                    query = "&".join("%s=%s" % item for item in values.items())
                yield path, name, query


def test_hostile_text_in_every_parameter(site):
    server, simulator, folder = site()
    schema, counts = database_state(folder)
    faults = []
    asked = 0
    for path, name, query in targets():
        if "{ticket}" in query:
            query = query.replace("{ticket}", ticket(server))
        target = path + "?" + query
        assert len("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target) <= LIMIT
        line, body = answer(server, target)
        asked += 1
        try:
            assert line == "HTTP/1.1 200 OK", line
            value = api_value(body)
            if path in CHANGES:
                assert value in (0, 1), value
            elif path != "/api/eventDetail":
                assert value is not None
        except (AssertionError, ValueError) as error:
            faults.append((path, name, query[:80], repr(error)[:120]))
    assert faults == []
    assert asked > 1000
    after_schema, after_counts = database_state(folder)
    assert after_schema == schema
    assert after_counts["t_event"] == counts["t_event"]
    # Whatever the change requests stored reads back as whole JSON rows.
    for target in ("/api/programList", "/api/autoprogList"):
        line, body = answer(server, target)
        assert line == "HTTP/1.1 200 OK" and isinstance(api_value(body), (list, dict))
    assert server.process.poll() is None
