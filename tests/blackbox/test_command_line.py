"""The instance on the command line on both targets: "-1" is Korvane's
instance 1 (the plain names) and runs as with no argument; on Windows an
argument the program does not know ("-9", "-12", a mistyped switch) is
refused in a message box that names it, before any window or port (the
Linux refusals, with the usage on standard error, are in test_newcomer)."""

import subprocess

import pytest

from conftest import WIN64, ZENTROLINK, launcher, wait_for_port, win64_only


def test_minus_one_runs_instance_one_with_the_plain_names(make_server):
    server = make_server(start=False)
    process = subprocess.Popen(launcher(ZENTROLINK) + ["-1"], cwd=server.workdir, env=server.env,
                               stdin=subprocess.DEVNULL, stdout=open(server.stdout_path, "wb"),
                               stderr=open(server.stderr_path, "wb"))
    server.process = process  # stopped with the others
    wait_for_port(server.port, process)
    assert server.get("/").startswith(b"HTTP/1.1 200 OK\r\n")
    if not WIN64:
        assert "(instance" not in server.stdout()


@win64_only
@pytest.mark.parametrize("argument", ["-9", "-12", "-0", "--bogus"])
def test_an_unknown_argument_is_refused_in_a_box_that_names_it(make_server, argument):
    from test_desktop import DRIVER
    server = make_server(start=False)
    process = subprocess.Popen(launcher(ZENTROLINK) + [argument], cwd=server.workdir, env=server.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        needle = ("使えない引数です: %s\n" % argument).encode("utf-8").hex()
        result = subprocess.run(launcher(DRIVER) + ["lonebox", needle], env=server.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        assert result.returncode == 0, result
        assert process.wait(timeout=30) == 2
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    with pytest.raises(OSError):
        server.connect(timeout=2).close()
