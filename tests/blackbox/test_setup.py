"""The console setup, driven through a pseudo-terminal as a person would
type it: the fields, their checks and messages, what is saved, and cancel."""

import os
import pty
import select
import signal
import stat
import termios
import time

import pytest

from conftest import TARGET, ZENTROLINK, free_port, launcher

pytestmark = pytest.mark.skipif(TARGET != "linux", reason="the console setup is the Linux target's")

PORT_ERROR = "1 以上の数値を入力して下さい".encode()
USER_ERROR = "ユーザー名を入力して下さい".encode()
PASSWORD_ERROR = "パスワードを入力して下さい".encode()
MISMATCH_ERROR = "パスワードが一致しません".encode()
FOLDER_ERROR = "Korvaneの場所を指定して下さい".encode()
PORT_WARNING = "ポート番号を変更した場合はZentrolinkを再起動して下さい".encode()
CONTENT_ERROR = "指定したパスにWEBコンテンツが見つかりません".encode()
DATABASE_ERROR = "指定したパスにデータベースファイルが見つかりません".encode()
CHANNEL_ERROR = "指定したパスにチャンネル情報ファイルが見つかりません".encode()

PORT = "待受けポート番号".encode()
CONTENT = "コンテンツの場所".encode()
FOLDER = "Korvaneの場所".encode()
USER = "ユーザー名".encode()
PASSWORD = "パスワード (最大".encode()
CONFIRM = "パスワード (確認)".encode()


class Terminal:
    """A program running on its own pseudo-terminal."""

    def __init__(self, args, cwd, env):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.seen = b""
        self.mark = 0  # where the next expect starts looking
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the program closed the terminal
            data = b""
        self.seen += data
        return bool(data)

    def expect(self, text, timeout=10.0):
        """Waits until `text` appears after the previous match."""
        deadline = time.monotonic() + timeout
        while text not in self.seen[self.mark:]:
            if time.monotonic() > deadline or not self._read(deadline - time.monotonic()):
                raise AssertionError("did not see %r; output was:\n%s" % (text, self.seen.decode(errors="replace")))
        self.mark = self.seen.index(text, self.mark) + len(text)

    def send(self, data):
        os.write(self.fd, data)

    def answer(self, prompt, reply):
        self.expect(prompt)
        self.expect(b": ")
        self.send(reply.encode() + b"\n")

    def finish(self, timeout=15.0):
        """Reads to the end and returns the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._read(0.2):
            pass
        while self.status is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.05)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            raise AssertionError("program did not end; output was:\n%s" % self.seen.decode(errors="replace"))
        return self.status

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.fd)


class Place:
    """The working directory of one test and the runner of the program in it."""

    def __init__(self, path, env):
        self.path = path
        self.env = env
        self.terminals = []

    def __truediv__(self, name):
        return self.path / name

    def __str__(self):
        return str(self.path)

    def start(self, *arguments):
        terminal = Terminal(launcher(ZENTROLINK) + list(arguments), self.path, self.env)
        self.terminals.append(terminal)
        return terminal


@pytest.fixture
def place(tmp_path):
    """A working directory with web content, a Korvane folder and some
    folders that fail the checks, plus the runner of the setup."""
    work = tmp_path / "work"
    (work / "htdocs").mkdir(parents=True)
    (work / "htdocs" / "index.html").write_text("<html></html>\n")
    (work / "empty-web").mkdir()
    for name, files in {"korvane": ["Korvane.db", "channel.txt"],
                        "no-database": ["channel.txt"],
                        "no-channels": ["Korvane.db"],
                        "korvane-3": ["Korvane-3.db", "channel-3.txt"]}.items():
        (work / name).mkdir()
        for file in files:
            (work / name / file).write_bytes(b"x")
    (work / "database-is-folder").mkdir()
    (work / "database-is-folder" / "Korvane.db").mkdir()
    (work / "database-is-folder" / "channel.txt").write_bytes(b"x")
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    # The console speaks the dialog's own Japanese words to a Japanese user;
    # those words are what these tests check.
    env["LC_ALL"] = "ja_JP.UTF-8"
    place = Place(work, env)
    yield place
    for terminal in place.terminals:
        terminal.close()


def settings_lines(path):
    return path.read_text().splitlines()


def test_answers_are_saved_with_the_password_protected(place):
    term = place.start("--setup")
    term.expect("SETUPダイアログ\r\n".encode())
    term.answer(PORT, "8080")
    term.answer(CONTENT, "htdocs")
    term.answer(FOLDER, "korvane")
    term.answer(USER, "alice")
    term.answer(PASSWORD, "s3cret pw")
    term.answer(CONFIRM, "s3cret pw")
    term.expect(PORT_WARNING)
    assert term.finish() == 0
    assert b"s3cret" not in term.seen  # typed with echo off
    assert b"alice" in term.seen

    lines = settings_lines(place / "Zentrolink.ini")
    assert lines[:4] == ["HTTPPORT=8080", "DOCUMENTROOT=%s/htdocs" % place,
                         "KORVANEPATH=%s/korvane" % place, "USERNAME=alice"]
    assert lines[4].startswith("PASSWORD=aesgcm:")
    # A login comes with a player key, protected like the password.
    assert lines[5].startswith("PLAYERKEY=aesgcm:")
    assert len(lines) == 6
    key = place / "Zentrolink.ini.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600


def test_each_field_is_asked_again_after_its_message(place):
    term = place.start("--setup")
    for bad in ["0", "-1", "abc", "2147483648", "80x", "99999999999"]:
        term.answer(PORT, bad)
        term.expect(PORT_ERROR)
    # Past the last port: refused on Linux, where no listener could take it.
    term.answer(PORT, "2147483647")
    term.expect("65535 以下の数値を入力して下さい".encode())
    term.answer(PORT, "65535")
    term.answer(CONTENT, "empty-web")
    term.expect(CONTENT_ERROR)
    term.answer(CONTENT, "missing-folder")
    term.expect(CONTENT_ERROR)
    term.answer(CONTENT, "htdocs")
    term.answer(FOLDER, "")  # nothing held yet
    term.expect(FOLDER_ERROR)
    term.answer(FOLDER, "no-database")
    term.expect(DATABASE_ERROR)
    term.answer(FOLDER, "database-is-folder")
    term.expect(DATABASE_ERROR)
    term.answer(FOLDER, "no-channels")
    term.expect(CHANNEL_ERROR)
    term.answer(FOLDER, "korvane-3")  # another instance's files
    term.expect(DATABASE_ERROR)
    term.answer(FOLDER, "korvane")
    term.answer(USER, "")
    term.expect(USER_ERROR)
    term.answer(USER, "bob")
    term.answer(PASSWORD, "")
    term.expect(PASSWORD_ERROR)
    term.answer(PASSWORD, "abc")
    term.answer(CONFIRM, "")
    term.expect(PASSWORD_ERROR)
    term.answer(CONFIRM, "abd")
    term.expect(MISMATCH_ERROR)
    term.answer(PASSWORD, "abc")
    term.answer(CONFIRM, "abc")
    term.expect(PORT_WARNING)
    assert term.finish() == 0
    lines = settings_lines(place / "Zentrolink.ini")
    assert lines[0] == "HTTPPORT=65535"
    assert lines[2] == "KORVANEPATH=%s/korvane" % place
    assert lines[3] == "USERNAME=bob"


def test_enter_keeps_the_values_held(place):
    (place / "Zentrolink.ini").write_text(
        "HTTPPORT=18180\nDOCUMENTROOT=/srv/web\nKORVANEPATH=/opt/korvane\nUSERNAME=carol\n"
        "PASSWORD=plain\nSERVERNAME=Box\n")
    term = place.start("--setup")
    term.answer(PORT, "")
    term.answer(CONTENT, "")
    term.answer(FOLDER, "")
    term.answer(USER, "")
    term.answer(PASSWORD, "")
    term.answer(CONFIRM, "")
    assert term.finish() == 0
    assert PORT_WARNING not in term.seen
    assert b"[18180]" in term.seen and b"[carol]" in term.seen
    assert b"plain" not in term.seen  # the password held is never shown
    lines = settings_lines(place / "Zentrolink.ini")
    assert lines[:4] == ["HTTPPORT=18180", "DOCUMENTROOT=/srv/web", "KORVANEPATH=/opt/korvane", "USERNAME=carol"]
    assert lines[4].startswith("PASSWORD=aesgcm:")  # now stored protected
    assert lines[5] == "SERVERNAME=Box"
    assert lines[6].startswith("PLAYERKEY=aesgcm:") and len(lines) == 7


@pytest.mark.parametrize("where, keys", [
    ("port prompt, end of input", [(PORT, b"\x04")]),
    ("port prompt, Ctrl-C", [(PORT, b"\x03")]),
    ("password prompt, Ctrl-C", [(PORT, b"1234\n"), (CONTENT, b"\n"), (FOLDER, b"korvane\n"),
                                 (USER, b"u\n"), (PASSWORD, b"\x03")]),
    ("confirmation prompt, end of input", [(PORT, b"1234\n"), (CONTENT, b"\n"), (FOLDER, b"korvane\n"),
                                           (USER, b"u\n"), (PASSWORD, b"pw\n"), (CONFIRM, b"\x04")]),
])
def test_cancel_saves_nothing(place, where, keys):
    term = place.start("--setup")
    for prompt, data in keys:
        term.expect(prompt)
        term.expect(b": ")
        term.send(data)
    assert term.finish() == 1, where
    assert not (place / "Zentrolink.ini").exists()
    assert not (place / "Zentrolink.ini.key").exists()
    assert PORT_WARNING not in term.seen
    # Echo is back on after a cancel during a password.
    assert termios.tcgetattr(term.fd)[3] & termios.ECHO


def test_instance_three_asks_for_its_own_files(place):
    term = place.start("--setup", "-3")
    term.expect("SETUPダイアログ(3)\r\n".encode())
    term.answer(PORT + b" [18182]", "")
    term.answer(CONTENT, "")
    term.answer(FOLDER, "korvane")
    term.expect(DATABASE_ERROR)
    term.answer(FOLDER, "korvane-3")
    term.answer(USER, "dave")
    term.answer(PASSWORD, "pw")
    term.answer(CONFIRM, "pw")
    assert term.finish() == 0
    assert PORT_WARNING not in term.seen
    lines = settings_lines(place / "Zentrolink-3.ini")
    assert lines[0] == "HTTPPORT=18182"
    assert lines[2] == "KORVANEPATH=%s/korvane-3" % place
    assert not (place / "Zentrolink.ini").exists()


def test_first_start_on_a_terminal_asks_then_listens(place):
    import socket
    port = free_port()
    term = place.start()
    term.answer(PORT, str(port))
    term.answer(CONTENT, "htdocs")
    term.answer(FOLDER, "korvane")
    term.answer(USER, "erin")
    term.answer(PASSWORD, "pw")
    term.answer(CONFIRM, "pw")
    term.expect(PORT_WARNING)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline, term.seen.decode(errors="replace")
            time.sleep(0.05)
    os.kill(term.pid, signal.SIGTERM)
    assert term.finish() == 0
    assert settings_lines(place / "Zentrolink.ini")[0] == "HTTPPORT=%d" % port


@pytest.mark.parametrize("where", ["port prompt", "password prompt"])
@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGHUP])
def test_a_stop_signal_ends_the_setup_without_writing(place, where, how):
    term = place.start("--setup")
    if where == "password prompt":
        for prompt, reply in ((PORT, "1234"), (CONTENT, ""), (FOLDER, "korvane"), (USER, "u")):
            term.answer(prompt, reply)
    term.expect(PORT if where == "port prompt" else PASSWORD)
    term.expect(b": ")
    time.sleep(0.2)
    os.kill(term.pid, how)
    assert term.finish(timeout=5) != 0
    assert not (place / "Zentrolink.ini").exists()
    assert not (place / "Zentrolink.ini.key").exists()
    assert termios.tcgetattr(term.fd)[3] & termios.ECHO


def test_the_settings_file_is_its_owners_alone(place):
    (place / "Zentrolink.ini").write_text("HTTPPORT=18180\nUSERNAME=old\n")
    os.chmod(place / "Zentrolink.ini", 0o644)
    term = place.start("--setup")
    for prompt, reply in ((PORT, ""), (CONTENT, "htdocs"), (FOLDER, "korvane"), (USER, ""), (PASSWORD, "pw"),
                          (CONFIRM, "pw")):
        term.answer(prompt, reply)
    assert term.finish() == 0
    for name in ("Zentrolink.ini", "Zentrolink.ini.key"):
        assert stat.S_IMODE((place / name).stat().st_mode) == 0o600, name
