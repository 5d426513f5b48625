"""Clients that do not read their large answer hold a worker each while it
waits for room to send; everybody else is still served: a new connection, and
the next request on a connection kept alive from before."""

from conftest import hold_busy_worker, read_response

STALLED = 6


def ask(connection):
    connection.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
    return read_response(connection, timeout=10.0)


def test_requests_are_served_while_other_clients_stall_their_downloads(make_server):
    server = make_server()
    (server.htdocs / "big.bin").write_bytes(b"z" * (32 << 20))
    (server.htdocs / "small.txt").write_bytes(b"ok")
    stalled = []
    kept = None
    try:
        stalled = [hold_busy_worker(server, timeout=10.0) for _ in range(STALLED)]
        kept = server.connect(timeout=10.0)
        head, body = ask(kept)
        assert head.startswith("HTTP/1.1 200 OK") and body == b"ok", head
        with server.connect(timeout=10.0) as fresh:
            head, body = ask(fresh)
            assert head.startswith("HTTP/1.1 200 OK") and body == b"ok", head
        # The kept connection's next request, within its idle second.
        head, body = ask(kept)
        assert head.startswith("HTTP/1.1 200 OK") and body == b"ok", head
    finally:
        if kept:
            kept.close()
        for connection in stalled:
            connection.close()
