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
ZENTROLINK_EXE = BUILD / "zentrolink.exe"
ARTIFACTS = REPO / "build" / "artifacts"

WM_MOUSEMOVE = 0x200
WM_LBUTTONDOWN = 0x201
WM_LBUTTONUP = 0x202
WM_RBUTTONDOWN = 0x204
IDOK, IDCANCEL = 1, 2

PORT_ERROR = "1 から 65535 までの数値を入力して下さい"
IDYES, IDNO = 6, 7
MENU_IDS = [107, 105, 0, 106]
MENU_TEXTS = ["ブラウザで開く(&O)", "設定(&S)...", "", "アプリケーションの終了(&X)"]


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
        if key in ("caption", "text", "title", "label", "manifest") or key.startswith("field"):
            value = bytes.fromhex(value).decode("utf-8")
            if key == "label" and key in found:  # the browser's labels, one per line
                value = found[key] + "\n" + value
        elif key in ("rect", "workarea", "cursor"):
            value = tuple(int(v) for v in value.split(","))
        elif key not in ("error",):
            value = int(value)
        if (args[0], key) in (("menu", "id"), ("menu", "text"), ("resources", "icon")):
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


def test_tray_button_down_opens_the_menu_at_the_cursor_with_its_commands(server):
    for button in (WM_RBUTTONDOWN, WM_LBUTTONDOWN):
        driver(server, "tray", button)
        menu = driver(server, "menu", *(["keep"] if button == WM_RBUTTONDOWN else []))
        # Open in the browser first; settings and exit keep their ids and order.
        assert menu["id"] == MENU_IDS
        assert menu["text"] == MENU_TEXTS
        if button == WM_RBUTTONDOWN:
            keep_screenshot(menu["rect"], "tray-menu.png")
            driver(server, "menu")  # closed with Escape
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


def keep_screenshot(rect, name, smallest=1000):
    """The dialog as the display shows it, kept under build/artifacts."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    whole = ARTIFACTS / ("whole-" + name)
    subprocess.run(["import", "-window", "root", str(whole)], check=True, timeout=30)
    left, top, right, bottom = rect
    subprocess.run(["convert", str(whole), "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                    "+repage", str(ARTIFACTS / name)], check=True, timeout=30)
    whole.unlink()
    assert (ARTIFACTS / name).stat().st_size > smallest


# Each case: what the fields hold, then the box text and where focus goes.
VALIDATION_CASES = [
    ({1000: "0"}, PORT_ERROR, 1000),
    ({1000: "-1"}, PORT_ERROR, 1000),
    ({1000: "abc"}, PORT_ERROR, 1000),
    ({1000: ""}, PORT_ERROR, 1000),
    ({1000: "2147483648"}, PORT_ERROR, 1000),
    ({1000: "65536"}, PORT_ERROR, 1000),
    ({1000: "70000"}, PORT_ERROR, 1000),
    ({1006: ""}, "ユーザー名を入力して下さい", 1006),
    ({1008: ""}, "パスワードを入力して下さい", 1008),
    ({1009: ""}, "パスワードを入力して下さい", 1009),
    ({1008: "abc", 1009: "abd"}, "パスワードが一致しません", 1009),
    ({1004: ""}, "Korvaneの場所を指定して下さい", 1005),
    # The fields hold 63 bytes of the ANSI code page (932: two for a kana):
    # a longer value is refused, never cut unseen.
    ({1006: "u" * 64}, "ユーザー名は 63 バイトまでです (日本語ではおよそ 31 文字)", 1006),
    ({1006: "あ" * 32}, "ユーザー名は 63 バイトまでです (日本語ではおよそ 31 文字)", 1006),
    ({1008: "p" * 70, 1009: "p" * 70}, "パスワードは 63 バイトまでです (日本語ではおよそ 31 文字)", 1008),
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
        if change == {1000: "70000"}:
            keep_screenshot(driver(server, "message", 0)["rect"], "dialog-port-range.png")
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
    # Nothing listens yet, so the port chosen is no change to restart for.
    driver(server, "gone")
    wait_for_port(server.port, server.process)
    assert server.settings_path.read_text().startswith("HTTPPORT=%d\n" % server.port)
    assert digest_get(server.port, "dave", "dave") == 200
    # Once, after the first setup: the address to open from a phone.
    balloon = driver(server, "balloon")
    assert ":%d/" % server.port in balloon["text"] and socket.gethostname().split(".")[0].lower() \
        in balloon["text"].lower(), balloon
    keep_screenshot(balloon["rect"], "first-setup-balloon.png")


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
    assert dialog["rect"][2] == dialog["workarea"][2] or dialog["rect"][3] == dialog["workarea"][3], dialog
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


@pytest.mark.parametrize("menu", ["esc", "keep"])
def test_the_installers_exit_ends_the_process_after_the_menu_was_opened(server, menu):
    """The installer's and uninstaller's exit is WM_COMMAND 106, sent. Once
    the tray menu had been open (closed with Escape, or still open) its
    modal loop must not keep the process alive."""
    driver(server, "tray", WM_RBUTTONDOWN)
    driver(server, "menu", menu)
    driver(server, "send", 106)
    assert server.process.wait(timeout=20) == 0


@pytest.mark.parametrize("value, reads", [("0", 0), ("abc", 0), ("65536", 65536)])
def test_a_bad_httpport_in_the_file_stops_the_start_naming_the_setting(make_server, value, reads):
    server = make_server(settings=["HTTPPORT=" + value], start=False)
    server.start(wait=False)
    notice = driver(server, "notice", 0)
    assert notice["caption"] == "エラー"
    assert "Zentrolink.ini の HTTPPORT" in notice["text"] and "1 から 65535" in notice["text"], notice
    assert "(読み取った値: %d)" % reads in notice["text"]
    if value == "abc":
        keep_screenshot(notice["rect"], "bad-httpport.png")
    driver(server, "notice")
    assert server.process.wait(timeout=20) == 0


def test_a_busy_port_is_named_and_the_start_ends(make_server):
    server = make_server(start=False)
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", server.port))
        holder.listen(1)
        server.start(wait=False)
        notice = driver(server, "notice", 0)
        assert notice["caption"] == "エラー"
        assert "ポート %d" % server.port in notice["text"] and "HTTPPORT" in notice["text"], notice
        keep_screenshot(notice["rect"], "busy-port.png")
        driver(server, "notice")
        assert server.process.wait(timeout=20) == 0


def test_a_second_start_says_the_first_runs_with_its_port_and_ends(server):
    second = subprocess.Popen(launcher(ZENTROLINK_EXE), cwd=server.workdir, env=server.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The box's caption is the program's name, as the window class.
        box = driver(server, "box", 0)
        assert "Zentrolink はすでに実行中です (ポート %d)" % server.port in box["text"], box
        assert "ブラウザで開きますか" in box["text"]
        keep_screenshot(box["rect"], "second-start.png")
        driver(server, "box", IDNO)
        assert second.wait(timeout=20) == 0
    finally:
        if second.poll() is None:
            second.kill()
    # The first copy goes on serving.
    assert server.get("/index.html").startswith(b"HTTP/1.1 200")


def test_the_tip_shows_the_port(server):
    tip = driver(server, "tip")
    assert tip["text"] == "Zentrolink（ポート %d）" % server.port
    # The tip with the notification area it points at.
    keep_screenshot((0, 0, tip["rect"][2] + 20, tip["rect"][3] + 20), "tray-tip.png", smallest=300)


def test_the_program_file_has_a_manifest_and_icons_of_four_sizes(server):
    found = driver(server, "resources")
    assert "PerMonitorV2" in found["manifest"] and "true/pm" in found["manifest"]
    assert "Microsoft.Windows.Common-Controls" in found["manifest"] and 'version="6.0.0.0"' in found["manifest"]
    assert 'level="asInvoker"' in found["manifest"]
    assert sorted(found["icon"]) == [16, 32, 48, 256]


def test_saving_the_port_in_use_gives_no_restart_warning(make_server, korvane_folder):
    server = make_server()
    driver(server, "command", 105)
    fill_valid(server, korvane_folder, "erin", "pw")
    driver(server, "click", IDOK)
    driver(server, "gone")
    assert "USERNAME=erin" in server.settings_path.read_text()


def test_a_content_folder_without_index_html_is_said_at_start(make_server, tmp_path):
    empty = tmp_path / "moved-away"
    empty.mkdir()
    server = make_server(extra=["DOCUMENTROOT=%s" % host_path(empty)])
    notice = driver(server, "notice", 0)
    assert notice["caption"] == "警告"
    assert "コンテンツの場所 %s に index.html がありません" % host_path(empty) in notice["text"], notice
    keep_screenshot(notice["rect"], "content-missing-at-start.png")
    driver(server, "notice")
    # The server runs on: the API and everything else still answer.
    assert server.get("/api/liveCheck").startswith(b"HTTP/1.1 200")


def test_the_dialog_offers_the_programs_own_htdocs_and_warns_before_saving_without_index(make_server, tmp_path,
                                                                                        korvane_folder):
    """Unpacked anew elsewhere: the program's folder has its htdocs, the
    working folder none, and no settings file."""
    program = tmp_path / "Zentrolink-new"
    program.mkdir()
    shutil.copy(ZENTROLINK_EXE, program / "zentrolink.exe")
    (program / "htdocs").mkdir()
    (program / "htdocs" / "index.html").write_bytes(b"<!DOCTYPE html><title>new</title>\n")
    server = make_server(settings=False, start=False)
    shutil.rmtree(server.workdir / "htdocs")
    process = subprocess.Popen(launcher(program / "zentrolink.exe"), cwd=server.workdir, env=server.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server.process = process
    try:
        dialog = driver(server, "dialog")
        assert dialog["field1002"] == host_path(program / "htdocs")
        time.sleep(1)  # the dialog's buttons drawn too
        keep_screenshot(dialog["rect"], "dialog-offers-own-htdocs.png")
        # A folder without index.html: a warning, and "No" keeps the dialog.
        empty = tmp_path / "empty"
        empty.mkdir()
        fill_valid(server, korvane_folder, "fay", "pw")
        set_field(server, 1002, host_path(empty))
        driver(server, "click", IDOK)
        box = driver(server, "message", 0)
        assert box["caption"] == "警告" and host_path(empty) in box["text"] and "保存しますか" in box["text"], box
        keep_screenshot(box["rect"], "dialog-content-warning.png")
        assert driver(server, "message", IDNO)["focus"] == 1003
        assert not server.settings_path.exists()
        set_field(server, 1002, host_path(program / "htdocs"))
        driver(server, "click", IDOK)
        driver(server, "gone")
        wait_for_port(server.port, process)
        assert "DOCUMENTROOT=%s\n" % host_path(program / "htdocs") in server.settings_path.read_text()
        assert digest_get(server.port, "fay", "pw") == 200
    finally:
        if process.poll() is None:
            driver(server, "command", 106, check=False)
            process.wait(timeout=30)


def test_a_save_that_keeps_a_folder_without_index_html_is_said_in_a_balloon(make_server, korvane_folder, tmp_path):
    server = make_server()
    empty = tmp_path / "empty"
    empty.mkdir()
    driver(server, "command", 105)
    fill_valid(server, korvane_folder, "gil", "pw")
    set_field(server, 1002, host_path(empty))
    driver(server, "click", IDOK)
    assert driver(server, "message", IDYES)["caption"] == "警告"
    driver(server, "gone")
    balloon = driver(server, "balloon")
    assert host_path(empty) in balloon["text"] and "index.html" in balloon["text"], balloon
    keep_screenshot(balloon["rect"], "content-missing-after-save.png")
    assert "DOCUMENTROOT=%s" % host_path(empty) in server.settings_path.read_text()


@pytest.fixture
def stand_in_browser(tmp_path):
    """The session's http handler replaced by the driver's record command,
    so that what the program opens is written to a file and no browser
    starts; Wine's own handler is put back afterwards."""
    opened = tmp_path / "opened.txt"
    key = r"HKCR\http\shell\open\command"

    def set_handler(command):
        subprocess.run(["wine", "reg", "add", key, "/ve", "/d", command, "/f"], stdin=subprocess.DEVNULL,
                       capture_output=True, check=True, timeout=60)

    set_handler('"%s" record "%s" "%%1"' % (host_path(DRIVER), host_path(opened)))
    yield opened
    set_handler(r'"C:\windows\system32\winebrowser.exe" "%1"')


def wait_for_file(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not (path.exists() and path.stat().st_size):
        assert time.monotonic() < deadline, "%s was never written" % path
        time.sleep(0.2)
    return path.read_text()


def test_open_in_browser_from_the_menu_and_from_a_second_start(server, stand_in_browser):
    driver(server, "tray", WM_RBUTTONDOWN)
    driver(server, "menu", "o")
    assert wait_for_file(stand_in_browser) == "http://127.0.0.1:%d/" % server.port
    stand_in_browser.unlink()
    second = subprocess.Popen(launcher(ZENTROLINK_EXE), cwd=server.workdir, env=server.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        driver(server, "box", IDYES)
        assert wait_for_file(stand_in_browser) == "http://127.0.0.1:%d/" % server.port
        assert second.wait(timeout=20) == 0
    finally:
        if second.poll() is None:
            second.kill()
