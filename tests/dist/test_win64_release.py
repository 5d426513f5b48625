"""The Windows release under Wine: the zip unpacked into the session's fresh
prefix runs and serves the front end; the installer run silently puts the
files, the Start-menu shortcut with its working folder and the uninstall
entry in place, the installed program serves, and the silent uninstaller
ends it and removes the program but keeps the settings and the log.
Screenshots of the installer's first page and of the installed program's
settings dialog go to build/artifacts/. Run by `make test-dist` inside
scripts/wine-session.sh."""

import hashlib
import os
import shutil
import socket
import struct
import subprocess
import time
import urllib.request
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
VERSION = (REPO / "VERSION").read_text().strip()
DIST = REPO / "dist"
ZIP = DIST / ("zentrolink-%s-win64.zip" % VERSION)
SETUP = DIST / ("zentrolink-%s-setup.exe" % VERSION)
DRIVER = REPO / "build" / "win64" / "desktop-driver.exe"
ARTIFACTS = REPO / "build" / "artifacts"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zentrolink"
IDM_EXIT, IDCANCEL, WM_RBUTTONDOWN = 106, 2, 0x204

pytestmark = pytest.mark.skipif(not os.environ.get("ZL_WINE_SESSION"), reason="runs inside scripts/wine-session.sh")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wine(*args, cwd=None, timeout=120):
    return subprocess.run(["wine"] + [str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def windows_path(path):
    return wine("winepath", "-w", path).stdout.decode().strip()


def user_folder():
    """The prefix's profile folder of the user Wine runs as."""
    users = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
    return next(p for p in users.iterdir() if p.name not in ("Public", "public"))


def driver(*args, check=True):
    result = subprocess.run(["wine", str(DRIVER), args[0], "Zentrolink"] + [str(a) for a in args[1:]],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
    found = {"rc": result.returncode}
    for line in result.stdout.decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        found[key] = value
    if check:
        assert result.returncode == 0, (args, found, result.stderr[-2000:])
    return found


def start_serving(folder):
    """The program started in `folder` with a settings file of a free port."""
    port = free_port()
    (folder / "Zentrolink.ini").write_text("HTTPPORT=%d\r\n" % port)
    process = subprocess.Popen(["wine", str(folder / "zentrolink.exe")], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert process.poll() is None, "the program ended with %s" % process.returncode
            assert time.monotonic() < deadline, "port %d never opened" % port
            time.sleep(0.2)
    with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=20) as response:
        assert response.read() == (REPO / "htdocs" / "index.html").read_bytes()
    return process, port


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.3)


def version_resource_of(data):
    """The fixed file and product versions and the string table's texts of
    a PE file's version resource, found by their signatures."""
    fixed = data.index(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, fixed + 8)
    texts = {}
    for key in ("FileVersion", "ProductVersion", "ProductName", "OriginalFilename"):
        at = data.index((key + "\0").encode("utf-16-le"), fixed)
        at += len(key) * 2 + 2
        at += (-at) % 4  # values are aligned to 32 bits
        end = data.index(b"\0\0", at)
        end += (end - at) % 2
        texts[key] = data[at:end].decode("utf-16-le")
    return (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF), \
           (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF), texts


def shortcut_paths(link):
    """Target and working folder of a .lnk file (the shell link format)."""
    data = link.read_bytes()
    flags = struct.unpack_from("<I", data, 20)[0]
    at = 76
    if flags & 0x1:  # the target's item list
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:  # link info: the local base path
        info_size, _, info_flags, _, base_offset = struct.unpack_from("<5I", data, at)
        if info_flags & 0x1:
            start = at + base_offset
            target = data[start:data.index(b"\0", start)].decode("mbcs" if os.name == "nt" else "latin-1")
        at += info_size
    unicode = bool(flags & 0x80)
    strings = {}
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "working"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            size = count * 2 if unicode else count
            # Wine counts the terminating zero in; the format does not.
            strings[name] = data[at:at + size].decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += size
    return target, strings.get("working")


def keep_screenshot(name, rect=None):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    whole = ARTIFACTS / ("whole-" + name)
    subprocess.run(["import", "-window", "root", str(whole)], check=True, timeout=30)
    if rect:
        left, top, right, bottom = rect
        subprocess.run(["convert", str(whole), "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                        "+repage", str(ARTIFACTS / name)], check=True, timeout=30)
        whole.unlink()
    else:
        whole.rename(ARTIFACTS / name)
    assert (ARTIFACTS / name).stat().st_size > 1000


def test_zip_unpacked_in_a_fresh_prefix_runs_and_serves():
    # A folder of the prefix's own drive: the profile's Documents is a link
    # to the home folder outside the prefix.
    folder = Path(os.environ["WINEPREFIX"]) / "drive_c" / "Zentrolink-zip"
    folder.mkdir()
    with zipfile.ZipFile(ZIP) as archive:
        names = set(archive.namelist())
        archive.extractall(folder)
    top = "Zentrolink-%s/" % VERSION
    assert all(name.startswith(top) for name in names)
    for name in ("zentrolink.exe", "zentrolink-recv.exe", "README.txt", "htdocs/index.html",
                 "licenses/SQLite.txt", "licenses/OpenSSL.txt", "licenses/MinGW-w64-runtime.txt",
                 "licenses/GCC-runtime-libraries.txt"):
        assert top + name in names, name
    unpacked = folder / top
    readme = (unpacked / "README.txt").read_bytes()
    assert readme.startswith(b"\xef\xbb\xbf") and b"\r\n" in readme
    text = readme.decode("utf-8-sig")
    assert VERSION in text and "展開" in text and "Unpack" in text and "shell:startup" in text
    assert "public domain" in (unpacked / "licenses" / "SQLite.txt").read_text(encoding="utf-8-sig")
    openssl_licence = (unpacked / "licenses" / "OpenSSL.txt").read_text(encoding="utf-8-sig")
    assert openssl_licence.startswith("OpenSSL 3.0.") and "Apache License" in openssl_licence

    # The version, on the command line and in each program's resource.
    result = wine(unpacked / "zentrolink.exe", "--version", cwd=unpacked)
    assert result.returncode == 0 and result.stdout == ("zentrolink %s\r\n" % VERSION).encode()
    numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
    for program in ("zentrolink.exe", "zentrolink-recv.exe"):
        file_version, product_version, texts = version_resource_of((unpacked / program).read_bytes())
        assert file_version == product_version == numbers
        assert texts == {"FileVersion": VERSION, "ProductVersion": VERSION, "ProductName": "Zentrolink",
                         "OriginalFilename": program}
    assert not (unpacked / "Zentrolink.ini").exists()  # --version wrote nothing

    process, port = start_serving(unpacked)
    try:
        driver("command", IDM_EXIT)
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    assert (unpacked / "access.log").is_file()


def test_sums_of_the_release_files():
    sums = {}
    for line in (DIST / "SHA256SUMS").read_text().splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    for release in (ZIP, SETUP):
        assert sums[release.name] == hashlib.sha256(release.read_bytes()).hexdigest(), release.name
    # sha256sum itself reads the file as a user would check it.
    result = subprocess.run(["sha256sum", "--check", "--ignore-missing", "SHA256SUMS"], cwd=DIST,
                            capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    assert result.returncode == 0 and "win64.zip: OK" in result.stdout, result


def test_signing_with_a_certificate_and_without(tmp_path):
    """scripts/sign-win64.sh as make-win64-dist.sh runs it, on a copy of the
    program: with a throwaway code-signing certificate the file carries a
    signature osslsigncode reads back; without one it says it did not sign
    and leaves the file alone."""
    with zipfile.ZipFile(ZIP) as archive:
        program = tmp_path / "zentrolink.exe"
        program.write_bytes(archive.read("Zentrolink-%s/zentrolink.exe" % VERSION))
    before = program.read_bytes()
    unsigned = subprocess.run([str(REPO / "scripts" / "sign-win64.sh"), str(program)], capture_output=True,
                              text=True, env={k: v for k, v in os.environ.items() if not k.startswith("ZL_SIGN")})
    assert unsigned.returncode == 0 and "not signed" in unsigned.stderr
    assert program.read_bytes() == before

    password = tmp_path / "password"
    password.write_text("test pass\n")
    key, cert, bundle = tmp_path / "key.pem", tmp_path / "cert.pem", tmp_path / "sign.p12"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Zentrolink test signer", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", bundle,
                    "-passout", "file:%s" % password], check=True, capture_output=True)
    env = dict(os.environ, ZL_SIGN_PKCS12=str(bundle), ZL_SIGN_PASSWORD_FILE=str(password))
    signed = subprocess.run([str(REPO / "scripts" / "sign-win64.sh"), str(program)], capture_output=True,
                            text=True, env=env)
    assert signed.returncode == 0, signed.stderr
    verify = subprocess.run(["osslsigncode", "verify", "-in", str(program), "-CAfile", str(cert)],
                            capture_output=True, text=True)
    assert "Zentrolink test signer" in verify.stdout, verify.stdout
    assert "Message digest algorithm: SHA256" in verify.stdout


def test_installer_and_uninstaller_silently_per_user():
    result = wine(SETUP, "/S", timeout=180)
    assert result.returncode == 0, result
    installed = user_folder() / "AppData" / "Local" / "Programs" / "Zentrolink"
    for name in ("zentrolink.exe", "zentrolink-recv.exe", "README.txt", "uninstall.exe", "htdocs/index.html",
                 "licenses/SQLite.txt", "licenses/OpenSSL.txt"):
        assert (installed / name).is_file(), name
    installed_windows = windows_path(installed)

    menu = user_folder() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Zentrolink"
    target, working = shortcut_paths(menu / "Zentrolink.lnk")
    assert working.lower() == installed_windows.lower()
    assert target is None or target.lower() == (installed_windows + "\\zentrolink.exe").lower()
    # "Start when I sign in": on for a first install, then what the user
    # chose, both ways (the command line stands in for the checkbox).
    # Wine spells the folder "StartUp": on Linux the case matters.
    startup = next(p for p in menu.parent.iterdir() if p.name.lower() == "startup") / "Zentrolink.lnk"
    assert startup.exists()
    assert shortcut_paths(startup)[1].lower() == installed_windows.lower()
    for options, present in ((["/STARTUP=0"], False), ([], False), (["/STARTUP=1"], True), ([], True)):
        result = wine(SETUP, "/S", *options, timeout=180)
        assert result.returncode == 0, result
        assert startup.exists() == present, options

    entry = wine("reg", "query", UNINSTALL_KEY).stdout.decode(errors="replace")
    assert "DisplayVersion" in entry and VERSION in entry
    assert "uninstall.exe" in entry and "QuietUninstallString" in entry

    process, port = start_serving(installed)
    try:
        # The settings dialog opened from the tray icon's menu.
        driver("tray", WM_RBUTTONDOWN)
        driver("menu", "S")
        dialog = driver("dialog")
        keep_screenshot("installed-settings-dialog.png", tuple(int(v) for v in dialog["rect"].split(",")))
        driver("click", IDCANCEL)
        driver("gone")
        (installed / "Zentrolink.ini.key").write_bytes(b"k" * 32)

        # Uninstalled while it runs: the uninstaller ends it first. It hands
        # over to a copy of itself and returns at once; the copy goes on.
        result = wine(installed / "uninstall.exe", "/S")
        assert result.returncode == 0, result
        wait_until(lambda: not (installed / "zentrolink.exe").exists(), "the program file stayed", timeout=90)
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    wait_until(lambda: not (installed / "uninstall.exe").exists(), "the uninstaller stayed")
    assert not (installed / "htdocs").exists() and not (installed / "zentrolink-recv.exe").exists()
    assert sorted(p.name for p in installed.iterdir()) == ["Zentrolink.ini", "Zentrolink.ini.key", "access.log"]
    assert not menu.exists() and not startup.exists()
    assert wine("reg", "query", UNINSTALL_KEY).returncode != 0


def test_install_and_uninstall_leave_a_copy_running_elsewhere():
    """Only a Zentrolink started from the installed folder is ended: a copy
    unzipped elsewhere serves on through an install and an uninstall."""
    folder = Path(os.environ["WINEPREFIX"]) / "drive_c" / "Zentrolink-portable"
    folder.mkdir()
    with zipfile.ZipFile(ZIP) as archive:
        archive.extractall(folder)
    portable = folder / ("Zentrolink-%s" % VERSION)
    process, port = start_serving(portable)
    installed = user_folder() / "AppData" / "Local" / "Programs" / "Zentrolink"
    try:
        assert wine(SETUP, "/S", timeout=180).returncode == 0
        assert (installed / "zentrolink.exe").is_file()
        assert wine(installed / "uninstall.exe", "/S").returncode == 0
        wait_until(lambda: not (installed / "uninstall.exe").exists(), "the uninstaller stayed")
        assert process.poll() is None
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=20) as response:
            assert response.status == 200
        driver("command", IDM_EXIT)
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()


def press(caption, button):
    """Presses a button of the installer's window (1: Next)."""
    result = subprocess.run(["wine", str(DRIVER), "button", caption, str(button)], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=90)
    assert result.returncode == 0, result


def test_installer_pages_screenshots():
    """The welcome page and the components page, in the session's Japanese,
    as a user meets them on a first install."""
    process = subprocess.Popen(["wine", str(SETUP)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        title = "Zentrolink %s" % VERSION
        geometry = None
        deadline = time.monotonic() + 60
        while geometry is None:
            assert time.monotonic() < deadline, "the installer's window never appeared"
            time.sleep(0.5)
            tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
            for line in tree.splitlines():
                if '"%s ' % title in line:  # "Zentrolink 1.0.0 Setup", or セットアップ
                    geometry = line
        time.sleep(2)  # the page's controls drawn
        window = geometry.split()[0]
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        value = {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in info.splitlines()) if v}
        left, top = int(value["Absolute upper-left X"]), int(value["Absolute upper-left Y"])
        rect = (left, top, left + int(value["Width"]), top + int(value["Height"]))
        keep_screenshot("installer-first-page.png", rect)
        press(title, 1)
        keep_screenshot("installer-components-page.png", rect)
    finally:
        process.kill()
        process.wait(timeout=30)
