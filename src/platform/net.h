// Sockets: the listener, select-bounded receive and send, client sockets
// with bounded connects (TCP, UDP, and the local stream sockets of the Linux
// host link), and closing. Implemented by net_posix.cpp (BSD sockets) and
// net_win32.cpp (Winsock 2) as a few primitives each; the loops built on
// them (send-all, receive-exactly, the bounded waits) are written once in
// net.cpp.
//
// One convention for every send, receive and wait below that returns an
// int, unless its comment says otherwise:
//   > 0  bytes (datagrams, or "ready") moved,
//   0    nothing within the wait (no data, no room, the time ran out),
//   -1   the peer closed the connection, or the call failed.
// Every time is in milliseconds with the unit in the name (`waitMs`,
// `deadlineMs` on clockMonotonicMs); the relay's short pauses are the one
// exception, in microseconds, and their functions end in `Us`.
#pragma once

#include <cstdint>

#include "platform/fs.h"

// An opaque socket: a file descriptor or a SOCKET, widened.
typedef intptr_t SocketHandle;
const SocketHandle invalidSocket = -1;

// IPv4 socket address exactly as accept() returns it: family (2 bytes),
// port (2, network order), address (4, network order), 8 zero bytes.
struct PeerAddress {
    uint8_t bytes[16];
};

// Starts and ends the socket library (Winsock); true on success. On POSIX
// systems it makes the process ignore SIGPIPE: a send to a peer that is
// gone fails instead of ending the program.
bool netStartup();
void netCleanup();

// TCP listener on all IPv4 addresses; -1 (invalidSocket) on any failure.
SocketHandle netOpenListener(uint16_t port, int backlog);

// Accepts one connection; invalidSocket when accepting fails. The socket is
// non-blocking for good (every wait is one of the bounded ones below) and
// sends each segment at once (TCP_NODELAY): an answer's last part segment
// held back for the client's delayed acknowledgement would stall it about
// 40 ms; a head sent with more to follow is still held for the body.
SocketHandle netAccept(SocketHandle listener, PeerAddress* peer);

// ---- Per-system primitives (net_posix.cpp, net_win32.cpp) ----

// Waits until readable / writable, at most `waitMs` (below 0: no limit):
// 1 ready, 0 nothing within the wait, -1 error. Hang-up and error
// conditions count as ready: the next receive or send reports them.
int netWaitReadable(SocketHandle socket, int waitMs);
int netWaitWritable(SocketHandle socket, int waitMs);

// The same wait for readability in microseconds: the relay's pauses
// between passes are counted in them.
int netWaitReadableUs(SocketHandle socket, int waitUs);

// One receive that never waits: bytes received (>0), 0 when nothing is
// waiting, -1 when the peer closed or the receive failed.
int netReceiveNow(SocketHandle socket, void* buffer, int size);

// One send that never waits: bytes sent (>0, possibly fewer than `count`),
// 0 when the socket has no room, -1 on error. Never raises SIGPIPE. With
// `moreFollows` and netSendMoreHolds(), the system keeps a part segment back
// for the bytes that follow.
int netSendNow(SocketHandle socket, const void* bytes, int count, bool moreFollows);
bool netSendMoreHolds();

// Sends `count` bytes of `file` from its current position to a
// non-blocking `socket` (as netAccept gives), each wait for
// room in the socket bounded by `waitMs`. Where the system can, the bytes
// go to the socket without a copy through the program (sendfile); elsewhere
// in large blocks. Never sends more than `count` bytes, even from a file
// that grew. Returns the bytes taken for sending: fewer than `count` when
// the file ended early or a send failed or waited in vain.
int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int waitMs);

// ---- Client sockets ----
// Addresses and ports are IPv4 in network byte order, as they sit in a
// PeerAddress (bytes 4..7 and 2..3).

// A TCP or UDP socket; invalidSocket on failure.
SocketHandle netOpenStream();
SocketHandle netOpenDatagram();

// Non-blocking connect to `address`:`port`, waiting at most `waitMs` for
// the socket to become ready; true when connected without a pending error.
// The socket stays non-blocking, so that every later wait is one of ours.
bool netConnectWithinMs(SocketHandle socket, uint32_t address, uint16_t port, int waitMs);

// Sends each TCP send at once (TCP_NODELAY): the relay and the answers
// gather their sends themselves, and holding a small one back until the
// last is acknowledged would delay it by up to the peer's delayed
// acknowledgement.
void netSendPromptly(SocketHandle socket);

// Binds to any local address and `port` (0: a port of the system's choice).
bool netBind(SocketHandle socket, uint16_t port);

// The local port a socket is bound to (network order), 0 when unknown.
uint16_t netLocalPort(SocketHandle socket);

// Asks for send and receive buffers of `bytes` each (0 leaves one alone);
// the system may give less.
void netSetBuffers(SocketHandle socket, int sendBytes, int receiveBytes);

// A non-blocking local stream socket connected to the socket file `path`,
// within `waitMs`; invalidSocket when nothing accepts there in time. Only the
// Linux host link has such sockets; on Windows this always fails.
SocketHandle netConnectLocal(const char* path, int waitMs);

// ---- Datagrams ----

// One receive of a datagram that never waits, with its sender's address and
// port (network order): the datagram's whole length, which is above `size`
// when it was cut to fit; 0 when nothing was waiting (or the datagram was
// empty), -1 on error.
int netReceiveDatagramNow(SocketHandle socket, void* buffer, int size, uint32_t* fromAddress, uint16_t* fromPort);

// Sends up to `count` datagrams of `datagramBytes` each, back to back in
// `bytes`, to `address`:`port` without waiting; where the system can,
// several go in one call (sendmmsg). The datagrams sent (>0), 0 when the
// socket had room for none, -1 on error.
int netSendDatagramsNow(SocketHandle socket, const void* bytes, int datagramBytes, int count, uint32_t address,
                        uint16_t port);

// ---- The loops (net.cpp, the same on every system) ----

// The wait of at most `waitMs` that ends by `deadlineMs` (0: no deadline):
// the milliseconds left, 0 once the deadline has passed.
int netWaitLeftMs(int waitMs, uint64_t deadlineMs);

// Sends all `count` bytes. Whenever the socket has no room, it waits at
// most `waitMs` for writability, and never past `deadlineMs` (0: no
// deadline). 1 when all was sent, 0 when a wait ran out, -1 on error.
int netSendAll(SocketHandle socket, const void* bytes, int count, int waitMs, uint64_t deadlineMs);

// Receives exactly `count` bytes before `deadlineMs`: 1 when all came, 0
// when the deadline passed first, -1 when the peer closed early or the
// receive failed.
int netReceiveExactly(SocketHandle socket, void* buffer, int count, uint64_t deadlineMs);

// One receive that waits at most `waitMs` for data: bytes received (>0), 0
// when the time passed without data, -1 when the peer closed the connection
// or the wait or the receive failed.
int netReceiveWithinMs(SocketHandle socket, void* buffer, int size, int waitMs);

// The same, for data that has most likely arrived already (the first
// request of a connection just handed over): the receive is tried before
// the wait, which it then mostly saves.
int netReceivePromptWithinMs(SocketHandle socket, void* buffer, int size, int waitMs);

// The same with a wait of `waitUs` microseconds, tried once: 0 also when the
// readiness was gone by the receive.
int netReceiveWithinUs(SocketHandle socket, void* buffer, int size, int waitUs);

// Waits at most `waitUs` microseconds for a datagram and receives it as
// netReceiveDatagramNow does (the same results).
int netReceiveDatagramWithinUs(SocketHandle socket, void* buffer, int size, int waitUs, uint32_t* fromAddress,
                               uint16_t* fromPort);

// Sends one datagram of `count` (>0) bytes to `address`:`port`, waiting at
// most `waitMs` for room when the socket has none: `count` when sent, 0
// when no room came in time, -1 on error.
int netSendDatagram(SocketHandle socket, const void* bytes, int count, uint32_t address, uint16_t port,
                    int waitMs);

// Sends all `count` datagrams as netSendDatagramsNow does; whenever the
// socket has no room it waits at most `waitMs` for it. `count` when all
// were sent, 0 when a wait ran out, -1 on error.
int netSendDatagrams(SocketHandle socket, const void* bytes, int datagramBytes, int count, uint32_t address,
                     uint16_t port, int waitMs);

// One send that waits at most `waitMs` for room in the socket: bytes sent
// (>0, possibly fewer than `count`), 0 when no room came in time, -1 when
// the send failed. A send that has to wait is announced first (below).
int netSendWithinMs(SocketHandle socket, const void* bytes, int count, int waitMs);

// Like netSendWithinMs, for bytes that more will follow at once (a head
// before netSendFile): where netSendMoreHolds() is true, the system keeps a
// part segment back until those follow, so the head does not leave alone
// and the client gets the start of the body with it.
int netSendMoreWithinMs(SocketHandle socket, const void* bytes, int count, int waitMs);

// Announces, on the calling thread, that a send is about to wait for room
// in its socket, where a slow client may keep it for long: the worker pool
// then lets another thread take over meanwhile. Set once, before any
// connection is served; null (the default) announces nothing.
void netSetSendWaitNotice(void (*notice)());

// Gives that notice (if any) on the calling thread: for a send that waits
// outside these functions (the TLS layer's).
void netAnnounceSendWait();

// Shuts both directions down, then closes.
void netShutdownClose(SocketHandle socket);
void netClose(SocketHandle socket);
