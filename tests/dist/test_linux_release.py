"""The Linux release: the version on the command line, `make install` with
DESTDIR and PREFIX, and the Debian package installed into this machine with
dpkg, its user unit checked by systemd-analyze, the installed program set up
in a fresh folder and serving the installed front end, and the package
removed again. Run by `make test-dist` after `make dist`."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
VERSION = (REPO / "VERSION").read_text().strip()
BUILD = REPO / "build" / "linux"
DEB = REPO / "dist" / ("zentrolink_%s_amd64.deb" % VERSION)

# What the tree holds under PREFIX, besides the front end's files.
TREE = {
    "bin/zentrolink": 0o755,
    "bin/zentrolink-recv": 0o755,
    "share/doc/zentrolink/README.md": 0o644,
    "share/man/man1/zentrolink.1.gz": 0o644,
    "share/man/man1/zentrolink-recv.1.gz": 0o644,
    "lib/systemd/user/zentrolink.service": 0o644,
    "lib/systemd/system-sleep/zentrolink": 0o755,
}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, "the program ended with %s" % process.returncode
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("port %d never opened" % port)


def tree_of(base):
    """Relative file paths under `base` with their permission bits."""
    return {str(p.relative_to(base)): stat.S_IMODE(p.stat().st_mode)
            for p in base.rglob("*") if p.is_file()}


def front_end_files():
    return {"share/zentrolink/htdocs/" + str(p.relative_to(REPO / "htdocs")): 0o644
            for p in (REPO / "htdocs").rglob("*") if p.is_file()}


@pytest.mark.parametrize("argument", ["--version", "--help"])
def test_version_and_help_answer_without_starting(tmp_path, argument):
    # In a folder without settings and without a terminal the program would
    # end with status 2 and a message; these two must not get that far.
    for command in ([argument], ["-3", argument]):
        result = subprocess.run([str(BUILD / "zentrolink")] + command, cwd=tmp_path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=10)
        assert result.returncode == 0, result
        assert result.stderr == b""
        if argument == "--version":
            assert result.stdout == ("zentrolink %s\n" % VERSION).encode()
        else:
            assert result.stdout.startswith(b"Usage: zentrolink [-N] [--setup")
            assert b"--version" in result.stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("prefix", ["/usr", "/opt/zentrolink"])
def test_make_install_lays_out_the_tree_under_destdir(tmp_path, prefix):
    root = tmp_path / "root"
    installed = subprocess.run(["make", "-s", "install", "DESTDIR=%s" % root, "PREFIX=%s" % prefix], cwd=REPO,
                               check=True, capture_output=True, text=True, timeout=300)
    # systemd never runs a sleep hook from under another prefix: said, with the link that enables it.
    hook = "%s/lib/systemd/system-sleep/zentrolink" % prefix
    note = "sudo ln -s %s /usr/lib/systemd/system-sleep/zentrolink" % hook
    assert (note in installed.stdout) == (prefix != "/usr"), installed.stdout
    base = root / prefix.lstrip("/")
    assert tree_of(base) == dict(TREE, **front_end_files())
    unit = (base / "lib/systemd/user/zentrolink.service").read_text()
    assert "ExecStart=%s/bin/zentrolink\n" % prefix in unit
    assert "WorkingDirectory=%E/zentrolink\n" in unit
    assert not re.search(r"@[A-Z]+@", unit)  # every placeholder filled
    # Nothing outside PREFIX, and the installed program is the built one.
    assert [p.name for p in root.iterdir()] == [prefix.strip("/").split("/")[0]]
    result = subprocess.run([str(base / "bin/zentrolink"), "--version"], capture_output=True, timeout=10)
    assert result.stdout == ("zentrolink %s\n" % VERSION).encode()

    # make uninstall takes every file away again, the suggested link with it.
    link = root / "usr/lib/systemd/system-sleep/zentrolink"
    link.parent.mkdir(parents=True, exist_ok=True)
    if prefix != "/usr":
        link.symlink_to(hook)
    removed = subprocess.run(["make", "-s", "uninstall", "DESTDIR=%s" % root, "PREFIX=%s" % prefix], cwd=REPO,
                             capture_output=True, text=True, timeout=120)
    assert removed.returncode == 0, removed.stderr
    assert [p for p in root.rglob("*") if p.is_file() or p.is_symlink()] == []


def dpkg(*args, timeout=180):
    """dpkg, waiting while another installation holds the package database."""
    deadline = time.monotonic() + timeout
    while True:
        result = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, timeout=timeout)
        if "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(2)


@pytest.fixture(scope="module")
def installed_package():
    """The package installed into this machine for the module's tests and
    removed afterwards, whatever happened. A lock keeps two runs of these
    tests (two working copies) from installing and removing over each other."""
    assert DEB.is_file(), "%s is missing: run make deb" % DEB
    with open("/tmp/zentrolink-dist-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            result = dpkg("-i", str(DEB))
            assert result.returncode == 0, result.stderr
            yield
        finally:
            dpkg("-r", "zentrolink")
            fcntl.flock(lock, fcntl.LOCK_UN)


def test_package_states_its_dependencies_and_is_clean_under_lintian():
    fields = subprocess.run(["dpkg-deb", "-f", str(DEB)], capture_output=True, text=True, check=True).stdout
    assert "Version: %s\n" % VERSION in fields
    depends = next(line for line in fields.splitlines() if line.startswith("Depends: "))
    for library in ("libssl3", "libsqlite3-0", "libc6"):
        assert library in depends
    # The package holds the same tree as make install, plus Debian's two files.
    listing = subprocess.run(["dpkg-deb", "-c", str(DEB)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines() if not line.startswith("d")}
    assert files == set(TREE) | set(front_end_files()) | {"share/doc/zentrolink/copyright",
                                                           "share/doc/zentrolink/changelog.gz"}
    # Clean at the pedantic level: every tag shown fails, but those the
    # package keeps with their reason.
    lint = subprocess.run(["lintian", "--pedantic", "--info", "--fail-on", "error,warning,info,pedantic",
                           "--suppress-tags-from-file", str(REPO / "packaging/linux/lintian-explained"), str(DEB)],
                          capture_output=True, text=True, timeout=300)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    assert lint.returncode == 0 and tags == [], lint.stdout + lint.stderr


def test_package_holds_md5sums_of_every_file(tmp_path):
    subprocess.run(["dpkg-deb", "-R", str(DEB), str(tmp_path / "root")], check=True, timeout=60)
    root = tmp_path / "root"
    sums = (root / "DEBIAN" / "md5sums").read_text().splitlines()
    listed = {line.split(None, 1)[1] for line in sums}
    shipped = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and "DEBIAN" not in p.parts}
    assert listed == shipped
    check = subprocess.run(["md5sum", "--check", "--quiet", str(root / "DEBIAN" / "md5sums")], cwd=root,
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("program", ["zentrolink", "zentrolink-recv"])
def test_packaged_programs_are_hardened(tmp_path, program):
    subprocess.run(["dpkg-deb", "-x", str(DEB), str(tmp_path)], check=True, timeout=60)
    binary = str(tmp_path / "usr" / "bin" / program)

    def readelf(*args):
        return subprocess.run(["readelf", "-W", *args, binary], capture_output=True, text=True, check=True).stdout
    # Full RELRO: the relocations read-only after start-up, all bound at once.
    assert "GNU_RELRO" in readelf("-l")
    dynamic = readelf("-d")
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) or re.search(r"FLAGS_1.*\bNOW\b", dynamic), dynamic
    assert re.search(r"FLAGS_1.*\bPIE\b", dynamic), dynamic
    symbols = readelf("--dyn-syms")
    assert "__stack_chk_fail" in symbols  # the stack protector
    fortified = set(re.findall(r"__\w+_chk\b", symbols)) - {"__stack_chk_fail"}
    assert {"__printf_chk", "__snprintf_chk"} <= fortified, fortified


def test_manual_pages_open_with_man(tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(DEB), str(tmp_path)], check=True, timeout=60)
    for page in ("zentrolink", "zentrolink-recv"):
        path = tmp_path / "usr" / "share" / "man" / "man1" / ("%s.1.gz" % page)
        shown = subprocess.run(["man", "--warnings", "-l", "-E", "UTF-8", str(path)], capture_output=True,
                               text=True, timeout=60, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
        assert shown.returncode == 0 and shown.stderr == "", shown.stderr
        assert "EXIT STATUS" in shown.stdout and page in shown.stdout


def test_installed_unit_is_accepted_by_systemd(installed_package, tmp_path):
    unit = Path("/usr/lib/systemd/user/zentrolink.service")
    assert unit.is_file()
    # Offline: no user service manager runs on this machine.
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_RUNTIME_DIR=str(tmp_path))
    result = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr.strip() == "", result.stderr
    hook = Path("/usr/lib/systemd/system-sleep/zentrolink")
    assert os.access(hook, os.X_OK)
    # The hook runs for every sleep; after a resume and with no user manager
    # it must do nothing and succeed.
    for phase in ("post", "pre"):
        assert subprocess.run([str(hook), phase, "suspend"], timeout=30).returncode == 0


class Terminal:
    """The program on a pseudo-terminal, answered as a person would."""

    def __init__(self, args, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(args[0], args, dict(os.environ, LC_ALL="ja_JP.UTF-8"))
            finally:
                os._exit(127)
        self.seen = b""

    def answer(self, prompt, reply, timeout=15.0):
        deadline = time.monotonic() + timeout
        while prompt not in self.seen or not self.seen.endswith(b": "):
            assert time.monotonic() < deadline, self.seen.decode(errors="replace")
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096)
                except OSError:
                    raise AssertionError(self.seen.decode(errors="replace"))
        line = self.seen[self.seen.rindex(prompt):]
        self.seen = b""
        os.write(self.fd, reply.encode() + b"\n")
        return line.decode()

    def finish(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    os.read(self.fd, 4096)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError("the setup did not end")


def test_installed_program_set_up_in_a_fresh_folder_serves_the_installed_front_end(installed_package, tmp_path):
    korvane = tmp_path / "korvane"
    subprocess.run([str(BUILD / "korvane-sim"), "init", str(korvane)], check=True, capture_output=True, timeout=60)
    work = tmp_path / "zentrolink"
    work.mkdir()
    port = free_port()
    setup = Terminal(["/usr/bin/zentrolink", "--setup"], work)
    setup.answer("待受けポート番号".encode(), str(port))
    # The installed front end is what Enter takes.
    offered = setup.answer("コンテンツの場所".encode(), "")
    assert "[/usr/share/zentrolink/htdocs]" in offered, offered
    setup.answer("Korvaneの場所".encode(), str(korvane))
    setup.answer("ユーザー名".encode(), "viewer")
    setup.answer("パスワード (最大".encode(), "s3cret")
    setup.answer("パスワード (確認)".encode(), "s3cret")
    assert setup.finish() == 0
    assert "DOCUMENTROOT=/usr/share/zentrolink/htdocs\n" in (work / "Zentrolink.ini").read_text()

    server = subprocess.Popen(["/usr/bin/zentrolink"], cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_port(port, server)
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, "http://127.0.0.1:%d/" % port, "viewer", "s3cret")
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))
        for name in ("index.html", "style.css"):
            with opener.open("http://127.0.0.1:%d/%s" % (port, name), timeout=10) as response:
                assert response.read() == (REPO / "htdocs" / name).read_bytes()
    finally:
        server.terminate()
        server.communicate(timeout=15)
    assert (work / "access.log").is_file()


def test_package_removal_takes_everything_away(installed_package):
    # Last in the module: the fixture removes the package again at the end,
    # and this checks what a removal leaves.
    result = dpkg("-r", "zentrolink")
    assert result.returncode == 0, result.stderr
    for path in ("/usr/bin/zentrolink", "/usr/bin/zentrolink-recv", "/usr/share/zentrolink",
                 "/usr/lib/systemd/user/zentrolink.service", "/usr/lib/systemd/system-sleep/zentrolink"):
        assert not os.path.exists(path), path
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "zentrolink"], capture_output=True, text=True)
    assert "install ok installed" not in status.stdout
