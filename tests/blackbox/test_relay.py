"""The tuner relay end to end: the real Zentrolink, the Korvane simulator
playing the host (the Linux host link, or the window, named pipe and file
mapping under Wine), and clients over real sockets: raw HTTP and raw
TCP/UDP where bytes and timing matter, zentrolink-recv where a person's
client is the point.

Every packet the simulator writes carries its area's PID (0x100 + area), a
continuity counter, a sequence number per area and a known payload, so a
client can tell which area a packet came from and whether any was lost,
repeated or changed."""

import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import BUILD, SYSTEM_CODEPAGE, WIN64, free_port, launcher, posix_only, win64_only
from korvane_site import Simulator, init_folder

# Batches, send pacing, keep-alives and silences are timed: the timing group.
pytestmark = pytest.mark.timing

SUFFIX = ".exe" if WIN64 else ""
RECV = BUILD / ("zentrolink-recv" + SUFFIX)
DRIVER = BUILD / "desktop-driver.exe"

PACKET = 188
BOM = b"\xef\xbb\xbf"
# Under Wine everything takes longer; the limits below are what the relay
# promises plus this much room.
SLACK = 3.0 if WIN64 else 1.0


def packets_per_second_to_mbps(rate):
    return rate * PACKET * 8 / 1e6


class Relay:
    """One Zentrolink with its Korvane simulator, sharing a runtime folder."""

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        self.sim = None

    def run_sim(self, *args):
        self.sim = Simulator(self.server.env, self.folder, args)
        return self.sim

    def bdv(self, target, source="127.0.0.1"):
        """One /bdv/ request from `source`; the body text after the byte
        order mark. The connection is closed by the server after it."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(30)
            connection.bind((source, 0))
            connection.connect(("127.0.0.1", self.server.port))
            connection.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                               % target.encode())
            data = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
        assert b"\r\nConnection: Close\r\n" in head + b"\r\n"
        assert b"Content-Type: text/plain" in head
        assert body.startswith(BOM), body
        return body[len(BOM):].decode()

    def recv(self, *args, timeout=60):
        """Runs zentrolink-recv against this server; (exit code, summary
        dict, standard error)."""
        done = subprocess.run(
            [*launcher(RECV), "--server", "127.0.0.1:%d" % self.server.port, *map(str, args)],
            env=self.server.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        err = done.stderr.decode(SYSTEM_CODEPAGE, "replace")
        summary = {}
        for line in err.splitlines():
            if line.startswith("summary "):
                for field in line.split()[1:]:
                    key, _, value = field.partition("=")
                    summary[key] = value
        return done.returncode, summary, err


@pytest.fixture
def relay(make_server, tmp_path):
    r = Relay(make_server(), init_folder(tmp_path / "korvane", events_per_day=2))
    yield r
    if r.sim:
        # Whatever ended the session, the tuner was given back.
        seen = " ".join(r.sim.seen)
        code = r.sim.stop()
        assert code is not None, "korvane-sim did not end on SIGTERM"
        assert seen.count("pipe-connected") == seen.count("pipe-closed"), seen


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def tcp_listener(rcvbuf=None):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(15)
    return listener


def parse_packets(data):
    """[(pid, sequence)] of whole packets; asserts each is as written."""
    assert len(data) % PACKET == 0
    out = []
    for offset in range(0, len(data), PACKET):
        packet = data[offset:offset + PACKET]
        assert packet[0] == 0x47
        pid = (packet[1] & 0x1F) << 8 | packet[2]
        sequence = struct.unpack(">I", packet[4:8])[0]
        assert packet[3] & 0x0F == sequence & 0x0F
        assert packet[8] == pid - 0x100
        # Bytes 9..16 hold the time Korvane wrote the packet.
        assert packet[17:] == bytes((sequence + i) & 0xFF for i in range(17, PACKET))
        out.append((pid, sequence))
    return out


def segments(packets):
    """Runs of one PID: [(pid, [sequences])]."""
    runs = []
    for pid, sequence in packets:
        if not runs or runs[-1][0] != pid:
            runs.append((pid, []))
        runs[-1][1].append(sequence)
    return runs


def consecutive(sequences):
    return all(b == a + 1 for a, b in zip(sequences, sequences[1:]))


def read_for(connection, seconds, sizes=None):
    """Everything a stream socket receives within `seconds`."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        connection.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = connection.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        if sizes is not None:
            sizes.append(len(chunk))
        data += chunk
    return data


# ---- TCP ----

@pytest.mark.parametrize("size, send", [(1, 188), (7, 1316)])
def test_tcp_relay_sends_whole_batches_in_ring_order(relay, size, send):
    # Ten packets a second: each batch arrives on its own.
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(10))
    listener = tcp_listener()
    port = listener.getsockname()[1]
    assert relay.bdv("/bdv/connect?type=1&port=%d&size=%d" % (port, size)) == "1"
    connection, _ = listener.accept()
    sizes = []
    data = read_for(connection, 4.5, sizes)
    assert relay.bdv("/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    connection.close()
    # Every receive is a whole number of batches, most of them one.
    assert sizes and all(n % send == 0 for n in sizes), sizes
    assert sizes.count(send) >= len(sizes) // 2, sizes
    packets = parse_packets(data)
    assert {pid for pid, _ in packets} == {0x100}
    assert consecutive([sequence for _, sequence in packets])


def test_connect_without_parameters_is_tcp_to_17999_one_packet_per_send(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(20))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.bind(("127.0.0.1", 17999))
    except OSError:
        pytest.skip("port 17999 is taken on this machine")
    listener.listen(1)
    listener.settimeout(15)
    with listener:
        assert relay.bdv("/bdv/connect") == "1"
        connection, _ = listener.accept()
        sizes = []
        read_for(connection, 5, sizes)
    assert relay.bdv("/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    assert sizes and all(n % PACKET == 0 for n in sizes)
    assert PACKET in sizes


def test_packets_of_the_first_1500_ms_are_not_sent(relay):
    rate = 1000
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(rate))
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d&size=1" % listener.getsockname()[1]) == "1"
    connected_at, _ = sim.wait_for("pipe-connected")
    connection, _ = listener.accept()
    data = read_for(connection, 3)
    relay.bdv("/bdv/close")
    sim.wait_for("pipe-closed")
    connection.close()
    packets = parse_packets(data[:PACKET * 10])
    # Korvane numbers its packets from the moment the pipe is held; the
    # first one sent was written about 1.5 s later.
    first = packets[0][1]
    assert 1.3 * rate <= first <= (1.5 + 2 * SLACK) * rate, first


def test_ring_wrap_and_a_fast_stream_lose_nothing(relay):
    # Sends cost more under Wine; the rate stays within what it carries.
    relay.run_sim("--bitrate", 20 if WIN64 else 100)
    code, summary, err = relay.recv("--port", free_port(), "--size", 7, "--check", "--discard", "--quiet",
                                    "--packets", 60000, "--duration", 30)
    # 60000 packets pass slot 16383 three times.
    assert code == 0, err
    assert int(summary["packets"]) >= 60000, err
    assert summary["lost"] == "0" and summary["reordered"] == "0" and summary["corrupt"] == "0", err
    assert summary["ended"] == "packets", err


def test_channel_switch_continues_from_the_areas_write_position(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(2000))
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d&size=7" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    data = b""
    for space in (1, 0, 1):
        data += read_for(connection, 2.5)
        assert relay.bdv("/bdv/devchan?space=%d&channel=2" % space) == "1"
        assert sim.wait_for("tune ")[1] == "tune %d 2 1" % space
    data += read_for(connection, 1.5)
    relay.bdv("/bdv/close")
    sim.wait_for("pipe-closed")
    connection.close()
    runs = segments(parse_packets(data[:len(data) - len(data) % PACKET]))
    assert [pid for pid, _ in runs] == [0x100, 0x101, 0x100, 0x101], [(p, len(s)) for p, s in runs]
    for _, sequences in runs:
        assert consecutive(sequences)
    # Back in an area, the stream goes on from where Korvane is writing
    # now: never an older slot of that area, and nothing of what was
    # written while the stream was elsewhere.
    for earlier, later in ((runs[0], runs[2]), (runs[1], runs[3])):
        assert later[1][0] > earlier[1][-1]


def test_refused_channel_still_moves_the_stream(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(1000))
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    assert len(read_for(connection, 2.5)) > 100 * PACKET
    assert relay.bdv("/bdv/cnval") == "23.45"
    assert relay.bdv("/bdv/devchan?space=1&channel=99") == "0"
    assert sim.wait_for("tune ")[1] == "tune 1 99 0"
    # Korvane goes on writing area 0, but the stream now follows area 1,
    # where nothing is written: only what was on its way still comes.
    read_for(connection, 0.3)
    assert len(read_for(connection, 1.5)) == 0
    assert relay.bdv("/bdv/cnval") == "24.45"
    relay.bdv("/bdv/close")
    connection.close()
    sim.wait_for("pipe-closed")


def test_devchan_refusals_send_nothing_to_korvane(relay):
    sim = relay.run_sim("--bitrate", 1)
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    for query in ("channel=5", "space=4&channel=1", "space=-1&channel=1", "space=65535&channel=1"):
        assert relay.bdv("/bdv/devchan?" + query) == "0", query
    # From another address even a good channel is refused.
    assert relay.bdv("/bdv/devchan?space=1&channel=1", source="127.0.0.2") == "0"
    # The first tune Korvane hears of is the marker sent now.
    assert relay.bdv("/bdv/devchan?space=0&channel=1") == "1"
    assert sim.wait_for("tune ")[1] == "tune 0 1 1"
    relay.bdv("/bdv/close")
    connection.close()
    sim.wait_for("pipe-closed")


def test_second_connect_and_foreign_requests_change_nothing(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(500))
    listener = tcp_listener()
    port = listener.getsockname()[1]
    assert relay.bdv("/bdv/connect?port=%d" % port) == "1"
    connection, _ = listener.accept()
    # The same client, and another, may not open a second relay.
    assert relay.bdv("/bdv/connect?port=%d" % port) == "0"
    assert relay.bdv("/bdv/connect?port=%d" % port, source="127.0.0.2") == "0"
    # Another address may not close it or read its signal.
    assert relay.bdv("/bdv/close", source="127.0.0.2") == "1"
    assert relay.bdv("/bdv/cnval", source="127.0.0.2") == "0.00"
    assert relay.bdv("/bdv/cnval") == "23.45"
    assert sim.quiet_for("pipe-closed", 1.0)
    data = read_for(connection, 2.5)
    assert len(data) > 100 * PACKET
    assert relay.bdv("/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    connection.close()
    # Only one tuner was ever asked for.
    assert sum(line.startswith("tuner-open") for line in sim.seen) == 1


# The value is held as a 32-bit float, so 999999.99 becomes 1000000.
@pytest.mark.parametrize("answer, text", [(2345, "23.45"), (0, "0.00"), (5, "0.05"),
                                          (99999999, "1000000"), (4294967295, "4294967")])
def test_signal_value_text(relay, answer, text):
    sim = relay.run_sim("--bitrate", 1, "--signal", answer)
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    assert relay.bdv("/bdv/cnval") == text
    relay.bdv("/bdv/close")
    connection.close()
    sim.wait_for("pipe-closed")


def test_close_without_a_relay_answers_1(relay):
    relay.run_sim()
    assert relay.bdv("/bdv/close") == "1"
    assert relay.bdv("/bdv/cnval") == "0.00"
    assert relay.bdv("/bdv/devchan?space=0&channel=1") == "0"


@pytest.mark.parametrize("size", [349, 100000])
def test_size_above_one_datagram_is_refused(relay, size):
    sim = relay.run_sim()
    assert relay.bdv("/bdv/connect?type=2&port=%d&size=%d" % (free_udp_port(), size)) == "0"
    # Korvane was not asked for a tuner.
    assert sim.quiet_for("tuner-open", 1.0)


def test_client_that_stops_reading_ends_the_session(relay):
    sim = relay.run_sim("--bitrate", 200)
    listener = tcp_listener(rcvbuf=16384)
    assert relay.bdv("/bdv/connect?port=%d&size=7" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    accepted = time.monotonic()
    # Never read: the buffers fill within a moment at 200 Mbit/s, then one
    # send waits half a second in vain and the sender gives up.
    closed_at, _ = sim.wait_for("pipe-closed", timeout=20)
    assert closed_at - accepted < 1.5 + 1.0 + 2.0 * SLACK
    connection.close()
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    assert len(read_for(connection, 2.5)) > 0
    relay.bdv("/bdv/close")
    sim.wait_for("pipe-closed")
    connection.close()


def test_client_that_resets_mid_stream(relay):
    sim = relay.run_sim("--bitrate", 20)
    for _ in range(2):
        listener = tcp_listener()
        assert relay.bdv("/bdv/connect?port=%d&size=7" % listener.getsockname()[1]) == "1"
        connection, _ = listener.accept()
        assert len(read_for(connection, 2.0)) > 0
        # Close with a reset, not an orderly end.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        listener.close()
        sim.wait_for("pipe-closed", timeout=10)
    # The process lives on and serves.
    assert relay.server.process.poll() is None
    assert relay.bdv("/bdv/cnval") == "23.45"


def test_client_that_stops_sending_still_receives(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(500))
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d&size=7" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    connection.sendall(b"bytes the sender reads and drops")
    connection.shutdown(socket.SHUT_WR)
    data = read_for(connection, 3.5)
    packets = parse_packets(data[:len(data) - len(data) % PACKET])
    assert len(packets) > 500 and consecutive([s for _, s in packets])
    assert sim.quiet_for("pipe-closed", 0.2)
    assert relay.bdv("/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    connection.close()


def test_client_that_does_not_listen(relay):
    sim = relay.run_sim("--bitrate", 1)
    # The connect gets its tuner, the sender finds nobody and gives it back.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    assert relay.bdv("/bdv/connect?port=%d" % port) == "1"
    sim.wait_for("pipe-closed", timeout=10)
    if not WIN64:  # the trace line; a Windows program without a console has nowhere to write it
        time.sleep(0.3)
        assert "ready=0" in relay.server.stdout()


def test_udp_port_is_the_low_16_bits_and_small_sizes_mean_one_packet(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(200))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    port = receiver.getsockname()[1]
    receiver.settimeout(5)
    for query in ("type=2&port=%d&size=0" % (port + 65536), "type=0&port=%d&size=-3" % port):
        assert relay.bdv("/bdv/connect?" + query) == "1"
        datagram, sender = receiver.recvfrom(65536)
        assert len(datagram) == PACKET
        assert relay.bdv("/bdv/close") == "1"
        sim.wait_for("pipe-closed")
        while True:  # what was under way when it closed
            receiver.settimeout(0.3)
            try:
                receiver.recvfrom(65536)
            except socket.timeout:
                break
        receiver.settimeout(5)
    receiver.close()


def receive_udp(receiver, seconds, keepalive=None, every=2.0, extra=None):
    """Receives datagrams for `seconds`, sending `keepalive` to the relay's
    sender every `every` seconds and calling extra(sender) as often.
    Returns [(time, datagram)]."""
    got = []
    sender = None
    last_sent = 0.0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        receiver.settimeout(0.05)
        try:
            datagram, source = receiver.recvfrom(65536)
            got.append((time.monotonic(), datagram))
            sender = source
        except socket.timeout:
            pass
        now = time.monotonic()
        if sender and now - last_sent >= every:
            if keepalive is not None:
                receiver.sendto(keepalive, sender)
            if extra:
                extra(sender)
            last_sent = now
    return got


def test_udp_kept_alive_by_4_bytes_every_2_s(relay):
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(300))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    assert relay.bdv("/bdv/connect?type=2&port=%d&size=7" % receiver.getsockname()[1]) == "1"
    got = receive_udp(receiver, 15, keepalive=b"live")
    assert all(len(d) == 7 * PACKET for _, d in got)
    # Still streaming at the end: nothing was closed on the way.
    assert got[-1][0] > time.monotonic() - 1.0
    assert not any(line.startswith("pipe-closed") for line in sim.seen)
    packets = parse_packets(b"".join(d for _, d in got))
    assert consecutive([s for _, s in packets])
    assert relay.bdv("/bdv/close") == "1"
    sim.wait_for("pipe-closed")
    receiver.close()


def test_udp_silence_ends_the_session(relay):
    """A client that sends nothing, or only what does not count (empty or
    17-byte datagrams, or anything from another address), loses the stream
    about 6 s after the sender started."""
    sim = relay.run_sim("--bitrate", packets_per_second_to_mbps(300))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))

    def not_counting(sender):
        receiver.sendto(b"x" * 17, sender)
        receiver.sendto(b"", sender)
        stranger.sendto(b"live", sender)

    for extra in (None, not_counting):
        assert relay.bdv("/bdv/connect?type=2&port=%d" % receiver.getsockname()[1]) == "1"
        got = receive_udp(receiver, 10 + 2 * SLACK, every=1.0, extra=extra)
        closed_at, _ = sim.wait_for("pipe-closed", timeout=5)
        first = got[0][0]
        # Last heard is set when the stream starts; more than 5 whole
        # seconds later the sender ends at its next idle pass.
        assert 4.5 <= closed_at - first <= 6.5 + SLACK, closed_at - first
        assert got[-1][0] <= closed_at + 0.5
    stranger.close()
    receiver.close()


# ---- zentrolink-recv, digest and the suspend ----

def test_recv_with_digest_and_tune(make_server, tmp_path):
    server = make_server(extra=["USERNAME=alice", "PASSWORD=s3cret pass"])
    relay = Relay(server, init_folder(tmp_path / "korvane", events_per_day=2))
    sim = relay.run_sim("--bitrate", 10)
    try:
        password = server.workdir / "password.txt"
        password.write_text("s3cret pass\n")
        code, summary, err = relay.recv("--user", "alice", "--password-file", password, "--port", free_port(),
                                        "--space", 2, "--channel", 1, "--check", "--discard", "--duration", 4)
        assert code == 0, err
        assert "tune 2 1: 1" in err
        assert re.search(r"signal 25\.45 ", err), err
        assert summary["lost"] == "0" and int(summary["packets"]) > 1000, err
        sim.wait_for("pipe-closed")
        # A wrong password opens nothing.
        password.write_text("wrong\n")
        code, _, err = relay.recv("--user", "alice", "--password-file", password, "--port", free_port(),
                                  "--duration", 1)
        assert code != 0 and "401" in err, err
    finally:
        sim.stop()


def test_recv_over_udp_writes_the_stream(relay, tmp_path):
    relay.run_sim("--bitrate", 5)
    out = tmp_path / "stream.ts"
    code, summary, err = relay.recv("--udp", "--port", free_udp_port(), "--size", 7, "--output", out, "--check",
                                    "--duration", 5)
    assert code == 0, err
    data = out.read_bytes()
    assert len(data) == int(summary["bytes"]) > 0
    packets = parse_packets(data)
    assert consecutive([s for _, s in packets])
    relay.sim.wait_for("pipe-closed")


@posix_only
def test_suspend_signal_stops_the_sender(relay):
    sim = relay.run_sim("--bitrate", 5)
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    read_for(connection, 0.5)
    sent = time.monotonic()
    relay.server.process.send_signal(signal.SIGUSR1)
    closed_at, _ = sim.wait_for("pipe-closed", timeout=10)
    assert closed_at - sent < 5.0
    assert read_for(connection, 2) is not None  # the stream ended
    connection.close()
    assert relay.bdv("/bdv/cnval") == "23.45"  # and the server carries on


@win64_only
def test_suspend_broadcast_stops_the_sender(relay):
    sim = relay.run_sim("--bitrate", 5)
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    read_for(connection, 0.5)
    sent = time.monotonic()
    PBT_APMSUSPEND = 4
    subprocess.run(launcher(DRIVER) + ["power", "Zentrolink", str(PBT_APMSUSPEND)], env=relay.server.env,
                   check=True, timeout=60)
    closed_at, _ = sim.wait_for("pipe-closed", timeout=10)
    assert closed_at - sent < 5.0 + SLACK
    connection.close()


@posix_only
def test_ring_released_after_the_end(relay):
    sim = relay.run_sim("--bitrate", 1)
    listener = tcp_listener()
    assert relay.bdv("/bdv/connect?port=%d" % listener.getsockname()[1]) == "1"
    connection, _ = listener.accept()
    maps = "/proc/%d/maps" % relay.server.process.pid
    assert "Korvane-SMH" in open(maps).read()
    relay.bdv("/bdv/close")
    sim.wait_for("pipe-closed")
    connection.close()
    assert "Korvane-SMH" not in open(maps).read()
