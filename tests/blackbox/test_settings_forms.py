"""How the settings file is read where a person writes it by hand: a login
line the reader would not take as USERNAME or PASSWORD refuses the start
(exit 2 on Linux, a message box on Windows) naming the file, the line and
the form the key must take; a reload meeting one keeps the running
settings; other unknown keys and values cut to their field are named; the
start-up line says whether the login is on; a UTF-8 byte-order mark is
skipped."""

import signal
import urllib.error
import urllib.request

import pytest

from conftest import WIN64, host_path, posix_only, stderr_of, wait_for_text, win64_only

# (what the line says, the key the refusal names). Each stands on line 3,
# after HTTPPORT and DOCUMENTROOT.
REFUSED_FORMS = [
    ("USERNAME = alice", "USERNAME"),
    ("PASSWORD = secret", "PASSWORD"),
    ("username=alice", "USERNAME"),
    (" USERNAME=alice", "USERNAME"),
    ("\tPassword=secret", "PASSWORD"),
    ("USERNAME alice", "USERNAME"),
    ("USERNAME=\0", "USERNAME"),
    ("PASSWORD=se\0cret", "PASSWORD"),
]


def write_lines(server, lines, bom=False):
    text = "\n".join(lines) + "\n"
    server.settings_path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))


def base_lines(server):
    return ["HTTPPORT=%d" % server.port, "DOCUMENTROOT=%s" % host_path(server.htdocs)]


def status_of(port, auth=None):
    request = urllib.request.Request("http://127.0.0.1:%d/api/onetimeTicket" % port)
    opener = urllib.request.build_opener()
    if auth:
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, "http://127.0.0.1:%d/" % port, *auth)
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
    try:
        return opener.open(request, timeout=10).status
    except urllib.error.HTTPError as error:
        return error.code


@posix_only
@pytest.mark.parametrize("line, key", REFUSED_FORMS, ids=[form[0].replace("\0", "NUL") for form in REFUSED_FORMS])
def test_a_login_line_not_read_as_its_key_stops_the_start(make_server, line, key):
    server = make_server(start=False)
    write_lines(server, base_lines(server) + [line, "SERVERNAME=x"])
    server.start(wait=False)
    assert server.process.wait(timeout=15) == 2
    err = stderr_of(server)
    assert "%s, line 3: " % server.settings_path in err, err
    assert "%s=" % key in err and "not starting" in err, err
    assert "secret" not in err and "alice" not in err  # no value is shown
    assert "listening" not in server.stdout()


@win64_only
@pytest.mark.parametrize("line, key", REFUSED_FORMS[:2] + REFUSED_FORMS[6:7])
def test_a_login_line_not_read_as_its_key_is_a_box_and_no_start_on_windows(make_server, line, key):
    from test_desktop import driver
    server = make_server(start=False)
    write_lines(server, base_lines(server) + [line])
    server.start(wait=False)
    notice = driver(server, "notice")
    assert notice["caption"].startswith("Zentrolink"), notice
    text = notice["text"]
    assert host_path(server.settings_path) in text and ("%s=" % key) in text, text
    assert "3 行目" in text or "line 3" in text, text
    assert server.process.wait(timeout=30) == 0
    with pytest.raises(OSError):
        server.connect(timeout=2).close()


@posix_only
def test_a_reload_meeting_such_a_line_keeps_the_login_and_says_why(make_server):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=pw"])
    assert status_of(server.port) == 401
    write_lines(server, base_lines(server) + ["USERNAME = alice", "PASSWORD = pw"])
    server.process.send_signal(signal.SIGHUP)
    err = wait_for_text(lambda: stderr_of(server), "the running settings stay")
    assert "line 3: " in err and "USERNAME=" in err and "refused; the running settings stay" in err, err
    assert "settings reloaded" not in server.stdout()
    assert status_of(server.port) == 401 and status_of(server.port, ("alice", "pw")) == 200


@posix_only
def test_unknown_keys_and_cut_values_are_named_at_start_and_reload(make_server):
    server = make_server(start=False)
    write_lines(server, base_lines(server) + ["USERNAM=alice", "; USERNAME = a comment", "HTTPPORT = 81",
                                              "PASSWORD=" + "p" * 70, "USERNAME=bob"])
    server.start()
    err = wait_for_text(lambda: stderr_of(server), "line 6")
    assert 'line 3: "USERNAM" is no setting and is ignored' in err, err
    assert 'line 5: "HTTPPORT " is not read as HTTPPORT' in err, err
    assert "line 6: the value of PASSWORD is longer than 63 bytes" in err and "21 Japanese" in err, err
    assert "line 4" not in err and "ppp" not in err
    server.stderr_path.write_bytes(b"")
    server.process.send_signal(signal.SIGHUP)
    assert 'line 3: "USERNAM" is no setting' in wait_for_text(lambda: stderr_of(server), "line 3")


@posix_only
@pytest.mark.parametrize("login", [True, False])
def test_the_start_up_line_says_whether_the_login_is_on(make_server, login):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=pw"] if login else [])
    out = wait_for_text(server.stdout, "listening")
    if login:
        assert "listening on port %d, login on\n" % server.port in out, out
    else:
        assert "listening on port %d, login OFF: no USERNAME is set" % server.port in out, out


def test_a_byte_order_mark_before_the_first_line_is_skipped(make_server):
    # What Notepad writes: the mark, then HTTPPORT on the first line.
    server = make_server(start=False)
    write_lines(server, base_lines(server) + ["USERNAME=alice", "PASSWORD=pw"], bom=True)
    server.start()
    assert status_of(server.port) == 401 and status_of(server.port, ("alice", "pw")) == 200
    if not WIN64:
        assert "is no setting" not in stderr_of(server)


@win64_only
def test_unknown_keys_are_named_in_a_box_and_the_server_runs_on_windows(make_server):
    from test_desktop import driver
    server = make_server(start=False)
    write_lines(server, base_lines(server) + ["USERNAM=alice"])
    server.start()
    notice = driver(server, "notice")
    text = notice["text"]
    assert host_path(server.settings_path) in text and "USERNAM" in text, text
    assert "3 行目" in text or "line 3" in text, text
    assert status_of(server.port) == 200
