// Sockets: the listener, select-bounded receive and send, and closing.
// Implemented by net_posix.cpp (BSD sockets) and net_win32.cpp (Winsock 2).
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

// Accepts one connection; invalidSocket when accepting fails.
SocketHandle netAccept(SocketHandle listener, PeerAddress* peer);

// Waits until readable / writable: 1 ready, 0 time-out, -1 error.
int netWaitReadable(SocketHandle socket, int timeoutMs);
int netWaitWritable(SocketHandle socket, int timeoutMs);

// One receive: bytes received (>0), 0 when the peer closed, -1 on error.
int netReceive(SocketHandle socket, void* buffer, int size);

// One send: bytes sent, or -1 on error. Never raises SIGPIPE.
int netSend(SocketHandle socket, const void* bytes, int count);

// One receive that waits at most `timeoutMs` for data: bytes received
// (>0), 0 when the time passed without data, -1 when the peer closed the
// connection or the wait or the receive failed.
int netReceiveWithin(SocketHandle socket, void* buffer, int size, int timeoutMs);

// One send that waits at most `timeoutMs` for room in the socket: bytes
// sent (possibly fewer than `count`, 0 when the room went to nobody), or -1
// when no room came in time or the send failed. Never raises SIGPIPE.
int netSendWithin(SocketHandle socket, const void* bytes, int count, int timeoutMs);

// Sends `count` bytes of `file` from its current position, each wait for
// room in the socket bounded by `timeoutMs`. Where the system can, the bytes
// go to the socket without a copy through the program (sendfile); elsewhere
// in large blocks. Never sends more than `count` bytes, even from a file
// that grew. Returns the bytes taken for sending: fewer than `count` when
// the file ended early or a send failed or waited in vain.
int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int timeoutMs);

// Shuts both directions down, then closes.
void netShutdownClose(SocketHandle socket);
void netClose(SocketHandle socket);
