"""The Windows desktop under Wine: tray callback and menu, the settings
dialog with its checks and message boxes, saving, exit, and start-up without
a settings file. The desktop driver (build/win64/desktop-driver.exe) works
the running zentrolink.exe through its windows and reports what it sees."""

import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import BUILD, REPO, free_port, host_path, launcher, wait_for_port, win64_only

pytestmark = win64_only

DRIVER = BUILD / "desktop-driver.exe"
ARTIFACTS = REPO / "build" / "artifacts"

WM_MOUSEMOVE = 0x200
WM_LBUTTONDOWN = 0x201
WM_LBUTTONUP = 0x202
WM_RBUTTONDOWN = 0x204
IDOK, IDCANCEL = 1, 2

PORT_ERROR = "1 以上の数値を入力して下さい"


def driver(server, *args, wait_ms=None, check=True):
    """Runs one driver command against the server's main window; returns a
    dict of its output (texts decoded, repeated keys as lists)."""
    env = dict(server.env)
    if wait_ms:
        env["ZL_DRIVER_WAIT_MS"] = str(wait_ms)
    window_class = "Zentrolink" if not server.instance else "Zentrolink(%d)" % (server.instance + 1)
    result = subprocess.run(launcher(DRIVER) + [args[0], window_class] + [str(a) for a in args[1:]],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    found = {"rc": result.returncode}
    for line in result.stdout.decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        if key in ("caption", "text", "title", "label") or key.startswith("field"):
            value = bytes.fromhex(value).decode("utf-8")
            if key == "label" and key in found:  # the browser's labels, one per line
                value = found[key] + "\n" + value
        elif key in ("rect", "workarea", "cursor"):
            value = tuple(int(v) for v in value.split(","))
        elif key not in ("error",):
            value = int(value)
        if args[0] == "menu" and key in ("id", "text"):
            found.setdefault(key, []).append(value)
        else:
            found[key] = value
    if check:
        assert result.returncode == 0, (args, found, result.stderr[-2000:])
    return found


def set_field(server, control, text):
    driver(server, "set", control, text.encode("utf-8").hex())


def inside(rect, area):
    return area[0] <= rect[0] and area[1] <= rect[1] and rect[2] <= area[2] and rect[3] <= area[3]


@pytest.fixture
def korvane_folder(tmp_path):
    """A folder holding the two files the dialog's Korvane check looks for."""
    folder = tmp_path / "korvane"
    folder.mkdir()
    (folder / "Korvane.db").write_bytes(b"")
    (folder / "channel.txt").write_bytes(b"")
    return folder


def test_tray_button_down_opens_the_menu_at_the_cursor_with_both_commands(server):
    for button in (WM_RBUTTONDOWN, WM_LBUTTONDOWN):
        driver(server, "tray", button)
        menu = driver(server, "menu")
        assert menu["id"] == [105, 106]
        assert menu["text"] == ["設定(&S)...", "アプリケーションの終了(&X)"]
        # The cursor sits in the lower half of the screen: the menu ends there.
        x, y = menu["cursor"]
        assert menu["rect"][0] == x and menu["rect"][3] == y
    # Moving over the icon or releasing a button opens nothing.
    for event in (WM_MOUSEMOVE, WM_LBUTTONUP):
        driver(server, "tray", event)
        assert driver(server, "menu", wait_ms=1500, check=False)["rc"] == 1


def test_settings_command_shows_the_dialog_with_the_current_values(make_server, korvane_folder):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=secret",
                                "KORVANEPATH=%s" % host_path(korvane_folder)])
    driver(server, "command", 105)
    dialog = driver(server, "dialog")
    assert dialog["caption"] == "SETUPダイアログ"
    assert dialog["field1000"] == str(server.port)
    assert dialog["field1002"] == host_path(server.htdocs)
    assert dialog["field1004"] == host_path(korvane_folder)
    assert dialog["field1006"] == "alice"
    # The top-left corner is at the cursor (which leaves room there).
    assert dialog["rect"][:2] == dialog["cursor"]
    keep_screenshot(dialog["rect"], "settings-dialog.png")
    driver(server, "click", IDCANCEL)
    driver(server, "gone")
    # Cancel changes nothing.
    assert "PASSWORD=secret" in server.settings_path.read_text()


def keep_screenshot(rect, name):
    """The dialog as the display shows it, kept under build/artifacts."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    whole = ARTIFACTS / ("whole-" + name)
    subprocess.run(["import", "-window", "root", str(whole)], check=True, timeout=30)
    left, top, right, bottom = rect
    subprocess.run(["convert", str(whole), "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                    "+repage", str(ARTIFACTS / name)], check=True, timeout=30)
    whole.unlink()
    assert (ARTIFACTS / name).stat().st_size > 1000


# Each case: what the fields hold, then the box text and where focus goes.
VALIDATION_CASES = [
    ({1000: "0"}, PORT_ERROR, 1000),
    ({1000: "-1"}, PORT_ERROR, 1000),
    ({1000: "abc"}, PORT_ERROR, 1000),
    ({1000: ""}, PORT_ERROR, 1000),
    ({1000: "2147483648"}, PORT_ERROR, 1000),
    ({1006: ""}, "ユーザー名を入力して下さい", 1006),
    ({1008: ""}, "パスワードを入力して下さい", 1008),
    ({1009: ""}, "パスワードを入力して下さい", 1009),
    ({1008: "abc", 1009: "abd"}, "パスワードが一致しません", 1009),
    ({1004: ""}, "Korvaneの場所を指定して下さい", 1005),
]


def test_ok_checks_the_fields_in_order_and_keeps_the_dialog_open(make_server, korvane_folder):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=secret",
                                "KORVANEPATH=%s" % host_path(korvane_folder)])
    before = server.settings_path.read_bytes()
    driver(server, "command", 105)
    valid = {1000: str(server.port), 1004: host_path(korvane_folder), 1006: "alice",
             1008: "secret", 1009: "secret"}
    for change, text, focus in VALIDATION_CASES:
        for control, value in {**valid, **change}.items():
            set_field(server, control, value)
        driver(server, "click", IDOK)
        box = driver(server, "message")
        assert (box["caption"], box["text"], box["focus"]) == ("エラー", text, focus), change
        assert box["icon"] != 0
        # Centred on the cursor, within the work area.
        left, top, right, bottom = box["rect"]
        x, y = box["cursor"]
        assert abs((left + right) // 2 - x) <= 1 and abs((top + bottom) // 2 - y) <= 1
        assert inside(box["rect"], box["workarea"])
    driver(server, "dialog")  # still open
    assert server.settings_path.read_bytes() == before
    driver(server, "click", IDCANCEL)
    driver(server, "gone")


def test_valid_values_are_saved_in_order_and_the_password_is_not_plain(make_server, korvane_folder):
    server = make_server()
    # A port free now, not the next one up: that may be taken, and the
    # restart below must be able to open it.
    new_port = free_port()
    driver(server, "command", 105)
    set_field(server, 1000, str(new_port))
    set_field(server, 1004, host_path(korvane_folder))
    set_field(server, 1006, "carol")
    set_field(server, 1008, "pa ss")
    set_field(server, 1009, "pa ss")
    driver(server, "click", IDOK)
    warning = driver(server, "message")
    assert (warning["caption"], warning["text"]) == ("警告", "ポート番号を変更した場合はZentrolinkを再起動して下さい")
    driver(server, "gone")

    raw = server.settings_path.read_bytes()
    assert raw.endswith(b"\r\n") and b"\n" not in raw.replace(b"\r\n", b"")
    lines = raw.decode("ascii").split("\r\n")[:-1]
    # A login comes with a player key, protected like the password.
    assert [line.split("=", 1)[0] for line in lines] == \
        ["HTTPPORT", "DOCUMENTROOT", "KORVANEPATH", "USERNAME", "PASSWORD", "PLAYERKEY"]
    assert lines[0] == "HTTPPORT=%d" % new_port
    assert lines[1] == "DOCUMENTROOT=" + host_path(server.htdocs)
    assert lines[2] == "KORVANEPATH=" + host_path(korvane_folder)
    assert lines[3] == "USERNAME=carol"
    stored = lines[4].split("=", 1)[1]
    assert "pa ss" not in stored and len(stored) > 16

    # The running server asks for the new credentials at once; the old port
    # stays until a restart.
    assert b" 401 " in server.get("/index.html").split(b"\r\n")[0]
    assert digest_get(server.port, "carol", "pa ss") == 200
    # After a restart the protected password reads back as the password.
    assert server.stop() is not None
    server.port = new_port
    server.start()
    assert digest_get(new_port, "carol", "pa ss") == 200
    assert digest_get(new_port, "carol", "wrong") == 401


def digest_get(port, user, password):
    url = "http://127.0.0.1:%d/index.html" % port
    manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    manager.add_password(None, url, user, password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
    try:
        with opener.open(url, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def test_exit_command_ends_the_program_with_code_0_and_closes_the_port(server):
    driver(server, "command", 106)
    assert server.process.wait(timeout=20) == 0
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", server.port)) != 0


def test_exit_from_the_menu_by_its_mnemonic(server):
    driver(server, "tray", WM_RBUTTONDOWN)
    driver(server, "menu", "x")
    assert server.process.wait(timeout=20) == 0


def test_without_settings_file_the_dialog_shows_and_cancel_ends_without_listening(make_server):
    server = make_server(settings=False, start=False)
    server.start(wait=False)
    dialog = driver(server, "dialog")
    assert dialog["field1000"] == "18180"
    assert dialog["field1002"] == host_path(server.htdocs)
    assert dialog["field1006"] == ""
    driver(server, "click", IDCANCEL)
    assert server.process.wait(timeout=20) == 0
    assert not server.settings_path.exists()


def test_without_settings_file_ok_saves_and_starts_listening(make_server, korvane_folder):
    server = make_server(settings=False, start=False)
    server.start(wait=False)
    driver(server, "dialog")
    set_field(server, 1000, str(server.port))
    set_field(server, 1004, host_path(korvane_folder))
    for control in (1006, 1008, 1009):
        set_field(server, control, "dave")
    driver(server, "click", IDOK)
    # The port differs from the default 18180: the restart warning comes first.
    assert driver(server, "message")["caption"] == "警告"
    wait_for_port(server.port, server.process)
    assert server.settings_path.read_text().startswith("HTTPPORT=%d\n" % server.port)
    assert digest_get(server.port, "dave", "dave") == 200


def test_instance_suffix_in_window_names_and_dialog_caption(make_server):
    server = make_server(instance=1)
    main = driver(server, "find")
    assert main["title"] == "Korvane Remote controller(2)"
    assert main["visible"] == 0
    driver(server, "command", 105)
    assert driver(server, "dialog")["caption"] == "SETUPダイアログ(2)"
    driver(server, "click", IDCANCEL)


def test_dialog_and_boxes_stay_inside_the_work_area_near_the_corner(server):
    driver(server, "cursor", 1020, 760)
    driver(server, "command", 105)
    dialog = driver(server, "dialog")
    assert inside(dialog["rect"], dialog["workarea"])
    assert dialog["rect"][2] == dialog["workarea"][2] or dialog["rect"][3] == dialog["workarea"][3]
    set_field(server, 1000, "0")
    driver(server, "click", IDOK)
    box = driver(server, "message")
    assert inside(box["rect"], box["workarea"])
    driver(server, "click", IDCANCEL)


def test_browsing_checks_the_chosen_folder_and_keeps_the_field(make_server, tmp_path):
    """Accepting the folder browser runs the checks of the chosen folder: a
    Korvane folder needs its database file, a content folder its index.html.
    Wine's browser opens on the drive rather than deep in it, so the cases use
    folders whose parents fail the same check wherever the browser stands."""
    no_database = tmp_path / "no-database"
    no_database.mkdir()
    (no_database / "channel.txt").write_bytes(b"")
    (no_database / "Korvane.db").mkdir()  # a folder is not the database file
    empty = tmp_path / "empty"
    empty.mkdir()
    cases = [
        ("KORVANEPATH", no_database, 1005, "Korvaneの場所", "指定したパスにデータベースファイルが見つかりません"),
        ("DOCUMENTROOT", empty, 1003, "コンテンツの場所", "指定したパスにWEBコンテンツが見つかりません"),
    ]
    for key, folder, button, label, text in cases:
        server = make_server(extra=["%s=%s" % (key, host_path(folder))])
        driver(server, "command", 105)
        before = driver(server, "dialog")
        browser = driver(server, "browse", button)
        assert label in browser.get("label", ""), browser
        box = driver(server, "message")
        assert (box["caption"], box["text"], box["focus"]) == ("エラー", text, button)
        after = driver(server, "dialog")
        assert (after["field1002"], after["field1004"]) == (before["field1002"], before["field1004"])
        driver(server, "click", IDCANCEL)
        server.stop()


def fill_valid(server, korvane_folder, user, password):
    set_field(server, 1000, str(server.port))
    set_field(server, 1004, host_path(korvane_folder))
    set_field(server, 1006, user)
    set_field(server, 1008, password)
    set_field(server, 1009, password)


def test_a_key_file_that_cannot_be_read_is_replaced_at_the_next_save(make_server, korvane_folder):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=secret"])
    key = server.workdir / (server.settings_path.name + ".key")
    key.write_bytes(b"not a sealed key")  # another user's or machine's, or damaged
    driver(server, "command", 105)
    fill_valid(server, korvane_folder, "carol", "new pw")
    driver(server, "click", IDOK)
    driver(server, "gone")
    stored = server.settings_path.read_text()
    assert "USERNAME=carol" in stored and "new pw" not in stored
    assert key.read_bytes() != b"not a sealed key"
    assert digest_get(server.port, "carol", "new pw") == 200
    # The new key opens the sealed password after a restart.
    server.stop()
    server.start()
    assert digest_get(server.port, "carol", "new pw") == 200


def test_a_save_that_fails_keeps_the_dialog_open_and_says_so(make_server, korvane_folder):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=secret"])
    before = server.settings_path.read_bytes()
    # The settings file cannot be written: a folder stands in its place.
    server.settings_path.unlink()
    server.settings_path.mkdir()
    driver(server, "command", 105)
    fill_valid(server, korvane_folder, "carol", "new pw")
    driver(server, "click", IDOK)
    box = driver(server, "message")
    assert box["caption"] == "エラー" and "書き込めませんでした" in box["text"], box
    driver(server, "dialog")  # still open
    driver(server, "click", IDCANCEL)
    driver(server, "gone")
    # Nothing was stored: the running server still wants the old credentials.
    assert digest_get(server.port, "alice", "secret") == 200
    assert digest_get(server.port, "carol", "new pw") == 401
    server.settings_path.rmdir()
    server.settings_path.write_bytes(before)


def test_a_sealed_password_that_does_not_open_is_said_once_and_refuses_everyone(make_server):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=aescbc:00112233445566778899aabbccddeeff"])
    notice = driver(server, "notice")
    assert notice["caption"] == "エラー" and "復号できません" in notice["text"], notice
    assert digest_get(server.port, "alice", "") == 401
    assert digest_get(server.port, "alice", "aescbc:00112233445566778899aabbccddeeff") == 401
