"""What a newcomer on Linux meets when something is not where it should be:
a Korvane folder that is wrong or missing, a port another program holds,
the console setup's answers and the relay client's mistakes. Exit statuses
and the words said, as a person sees them."""

import shutil
import signal
import time

import pytest

from conftest import host_path, posix_only
from korvane_site import answer, init_folder, site  # noqa: F401 (fixture)


def stderr_of(server):
    return server.stderr_path.read_text(errors="replace")


def wait_for_count(server, text, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while stderr_of(server).count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return stderr_of(server)


def korvane_folder_answer(server):
    line, body = answer(server, "/api/korvaneFolder")
    assert line == "HTTP/1.1 200 OK"
    return body.decode("utf-8")


# ---- Korvane's folder ----

@posix_only
@pytest.mark.parametrize("case", ["unset", "no such folder", "a file", "database missing"])
def test_a_wrong_korvane_folder_is_named_with_the_missing_files(make_server, tmp_path, case):
    folder = tmp_path / "korvane"
    if case == "a file":
        folder.write_text("not a folder\n")
    elif case == "database missing":
        init_folder(folder)
        (folder / "Korvane.db").unlink()
    extra = [] if case == "unset" else ["KORVANEPATH=%s" % host_path(folder)]
    server = make_server(extra=extra)
    err = wait_for_count(server, "zentrolink: ", 1)
    if case == "unset":
        assert "KORVANEPATH is not set in Zentrolink.ini" in err, err
        assert "%s (Korvane's database): No such file or directory" % (server.workdir / "Korvane.db") in err
        assert "%s (Korvane's channel file)" % (server.workdir / "channel.txt") in err
    elif case == "no such folder":
        assert "KORVANEPATH %s in Zentrolink.ini is not a folder (No such file or directory)" % folder in err, err
    elif case == "a file":
        assert "KORVANEPATH %s in Zentrolink.ini is not a folder (it is a file)" % folder in err, err
    else:
        assert "%s/Korvane.db (Korvane's database): No such file or directory" % folder in err, err
        assert "channel.txt" not in err and "Korvane.ini" not in err, err
    assert "The guide, the reservations and the rules will be empty" in err or "is not a folder" in err
    assert korvane_folder_answer(server) == "\ufeff0"


@posix_only
def test_the_korvane_folder_is_checked_again_at_each_reload(make_server, tmp_path):
    folder = tmp_path / "korvane"
    server = make_server(extra=["KORVANEPATH=%s" % host_path(folder)])
    said = "KORVANEPATH %s in Zentrolink.ini is not a folder" % folder
    assert said in wait_for_count(server, said, 1)
    assert korvane_folder_answer(server) == "\ufeff0"

    init_folder(folder)
    server.process.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while "settings reloaded" not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert korvane_folder_answer(server) == "\ufeff1"
    assert stderr_of(server).count(said) == 1

    shutil.rmtree(folder)
    server.process.send_signal(signal.SIGHUP)
    assert wait_for_count(server, said, 2).count(said) == 2
    assert korvane_folder_answer(server) == "\ufeff0"


@posix_only
def test_a_whole_korvane_folder_is_not_mentioned(site):
    server, _, _ = site(start_sim=False)
    assert korvane_folder_answer(server) == "\ufeff1"
    assert "Korvane" not in stderr_of(server)
