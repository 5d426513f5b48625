// Implements the per-system primitives of net.h with Windows Sockets 2;
// the loops over them are in net.cpp.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstdlib>
#include <cstring>

static SOCKET nativeOf(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

bool netStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void netCleanup() {
    WSACleanup();
}

SocketHandle netOpenListener(uint16_t port, int backlog) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return invalidSocket;
    // No SO_REUSEADDR: on Windows it would let another program take the port
    // from under a running listener.
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0) {
        closesocket(listener);
        return invalidSocket;
    }
    return static_cast<SocketHandle>(listener);
}

SocketHandle netAccept(SocketHandle listener, PeerAddress* peer) {
    sockaddr_in address;
    int size = sizeof address;
    memset(&address, 0, sizeof address);
    SOCKET accepted = accept(nativeOf(listener), reinterpret_cast<sockaddr*>(&address), &size);
    if (accepted == INVALID_SOCKET) return invalidSocket;
    // An accepted socket inherits the listener's asynchronous notification,
    // which aims its events at the main window; the worker waits with select
    // itself. The socket stays non-blocking: a blocking send takes the whole
    // remainder and waits, without a limit, for a client that has stopped
    // reading, so a send could outlast the wait for room before it.
    WSAAsyncSelect(accepted, nullptr, 0, 0);
    u_long nonBlocking = 1;
    ioctlsocket(accepted, FIONBIO, &nonBlocking);
    netSendPromptly(static_cast<SocketHandle>(accepted));
    static_assert(sizeof address == sizeof peer->bytes, "sockaddr_in is the 16-byte peer layout");
    memcpy(peer->bytes, &address, sizeof peer->bytes);
    return static_cast<SocketHandle>(accepted);
}

static int selectOnce(SocketHandle socket, bool forWriting, int waitMs) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(nativeOf(socket), &ready);
    FD_SET(nativeOf(socket), &failed);
    timeval limit;
    limit.tv_sec = waitMs / 1000;
    limit.tv_usec = (waitMs % 1000) * 1000;
    int result = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed,
                        waitMs < 0 ? nullptr : &limit);
    if (result == SOCKET_ERROR) return -1;
    // An error condition counts as ready: the next receive or send reports it.
    return result == 0 ? 0 : 1;
}

int netWaitReadable(SocketHandle socket, int waitMs) { return selectOnce(socket, false, waitMs); }
int netWaitWritable(SocketHandle socket, int waitMs) { return selectOnce(socket, true, waitMs); }

int netWaitReadableUs(SocketHandle socket, int waitUs) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(nativeOf(socket), &ready);
    timeval limit;
    limit.tv_sec = waitUs / 1000000;
    limit.tv_usec = waitUs % 1000000;
    int result = select(0, &ready, nullptr, nullptr, &limit);
    if (result == SOCKET_ERROR) return -1;
    return result == 0 ? 0 : 1;
}

static bool wouldBlock() {
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// The sockets in use are non-blocking (accepted, connected and datagram
// sockets alike), so a receive or send here never waits.
int netReceiveNow(SocketHandle socket, void* buffer, int size) {
    int n = recv(nativeOf(socket), static_cast<char*>(buffer), size, 0);
    if (n > 0) return n;
    // 0 bytes is the peer's orderly close.
    return n == SOCKET_ERROR && wouldBlock() ? 0 : -1;
}

// Winsock has no flag for holding a part segment back: a head sent before
// more would leave alone, so callers join it with the first part of the
// body instead.
int netSendNow(SocketHandle socket, const void* bytes, int count, bool) {
    int n = send(nativeOf(socket), static_cast<const char*>(bytes), count, 0);
    if (n != SOCKET_ERROR) return n;
    return wouldBlock() ? 0 : -1;
}

bool netSendMoreHolds() {
    return false;
}

// ---- Client sockets ----

namespace {

sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in out;
    memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address;
    out.sin_port = port;
    return out;
}

bool setNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

SocketHandle netOpenStream() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? invalidSocket : static_cast<SocketHandle>(s);
}

SocketHandle netOpenDatagram() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return invalidSocket;
    setNonBlocking(s);
    // A datagram answered by "port unreachable" would otherwise make the
    // next receive on this socket fail with WSAECONNRESET.
    DWORD off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    return static_cast<SocketHandle>(s);
}

bool netConnectWithinMs(SocketHandle socket, uint32_t address, uint16_t port, int waitMs) {
    SOCKET s = nativeOf(socket);
    if (!setNonBlocking(s)) return false;
    sockaddr_in target = ipv4Address(address, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    // A refused connect shows in the exception set, not as writable.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = waitMs / 1000;
    limit.tv_usec = (waitMs % 1000) * 1000;
    if (select(0, nullptr, &writable, &failed, &limit) <= 0 || !FD_ISSET(s, &writable)) return false;
    int pending = 0;
    int length = sizeof pending;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) == 0 && pending == 0;
}

void netSendPromptly(SocketHandle socket) {
    BOOL on = TRUE;
    setsockopt(nativeOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool netBind(SocketHandle socket, uint16_t port) {
    sockaddr_in local = ipv4Address(htonl(INADDR_ANY), htons(port));
    return bind(nativeOf(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

uint16_t netLocalPort(SocketHandle socket) {
    sockaddr_in local;
    int length = sizeof local;
    if (getsockname(nativeOf(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return local.sin_port;
}

void netSetBuffers(SocketHandle socket, int sendBytes, int receiveBytes) {
    if (sendBytes > 0)
        setsockopt(nativeOf(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBytes), sizeof sendBytes);
    if (receiveBytes > 0)
        setsockopt(nativeOf(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBytes),
                   sizeof receiveBytes);
}

SocketHandle netConnectLocal(const char*, int) {
    // Korvane's window, pipe and ring are the system's own objects here.
    return invalidSocket;
}

int netReceiveDatagramNow(SocketHandle socket, void* buffer, int size, uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in from;
    int length = sizeof from;
    memset(&from, 0, sizeof from);
    int got = recvfrom(nativeOf(socket), static_cast<char*>(buffer), size, 0, reinterpret_cast<sockaddr*>(&from),
                       &length);
    *fromAddress = from.sin_addr.s_addr;
    *fromPort = from.sin_port;
    if (got != SOCKET_ERROR) return got;
    // Winsock keeps the first `size` bytes of a longer datagram and reports
    // it as an error; its length is lost, but it is longer than the buffer.
    if (WSAGetLastError() == WSAEMSGSIZE) return size + 1;
    return wouldBlock() ? 0 : -1;
}

// No sendmmsg here: a call per datagram.
int netSendDatagramsNow(SocketHandle socket, const void* bytes, int datagramBytes, int count, uint32_t address,
                        uint16_t port) {
    sockaddr_in target = ipv4Address(address, port);
    const char* cursor = static_cast<const char*>(bytes);
    for (int i = 0; i < count; i++) {
        int sent = sendto(nativeOf(socket), cursor + static_cast<size_t>(i) * datagramBytes, datagramBytes, 0,
                          reinterpret_cast<sockaddr*>(&target), sizeof target);
        if (sent != SOCKET_ERROR) continue;
        if (i > 0) return i;
        return wouldBlock() ? 0 : -1;
    }
    return count;
}

static bool sendWhole(SocketHandle socket, const char* bytes, int count, int waitMs) {
    while (count > 0) {
        int sent = netSendWithinMs(socket, bytes, count, waitMs);
        if (sent <= 0) return false;
        bytes += sent;
        count -= sent;
    }
    return true;
}

int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int waitMs) {
    // Large blocks: few reads and sends per file, each send filling the
    // socket's buffer.
    const int blockSize = 65536;
    char* block = static_cast<char*>(malloc(blockSize));
    if (!block) return 0;
    uint32_t sent = 0;
    while (sent < count) {
        uint32_t want = count - sent < static_cast<uint32_t>(blockSize) ? count - sent : blockSize;
        int got = fsRead(file, block, static_cast<int>(want));
        if (got <= 0) break;
        // Counted once read: a block whose send fails was still taken.
        sent += static_cast<uint32_t>(got);
        if (!sendWhole(socket, block, got, waitMs)) break;
    }
    free(block);
    return sent;
}

void netShutdownClose(SocketHandle socket) {
    if (socket == invalidSocket) return;
    shutdown(nativeOf(socket), SD_BOTH);
    closesocket(nativeOf(socket));
}

void netClose(SocketHandle socket) {
    if (socket != invalidSocket) closesocket(nativeOf(socket));
}
