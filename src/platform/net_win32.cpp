// Implements net.h with Windows Sockets 2.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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
    // which makes it non-blocking and aims its events at the main window.
    // The worker waits with select itself, so it gets a plain blocking socket.
    WSAAsyncSelect(accepted, nullptr, 0, 0);
    u_long blocking = 0;
    ioctlsocket(accepted, FIONBIO, &blocking);
    static_assert(sizeof address == sizeof peer->bytes, "sockaddr_in is the 16-byte peer layout");
    memcpy(peer->bytes, &address, sizeof peer->bytes);
    return static_cast<SocketHandle>(accepted);
}

static int waitFor(SocketHandle socket, bool forWriting, int timeoutMs) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(nativeOf(socket), &ready);
    FD_SET(nativeOf(socket), &failed);
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    int result = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed,
                        timeoutMs < 0 ? nullptr : &limit);
    if (result == SOCKET_ERROR) return -1;
    // An error condition counts as ready: the next receive or send reports it.
    return result == 0 ? 0 : 1;
}

int netWaitReadable(SocketHandle socket, int timeoutMs) { return waitFor(socket, false, timeoutMs); }
int netWaitWritable(SocketHandle socket, int timeoutMs) { return waitFor(socket, true, timeoutMs); }

int netReceive(SocketHandle socket, void* buffer, int size) {
    int n = recv(nativeOf(socket), static_cast<char*>(buffer), size, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int netSend(SocketHandle socket, const void* bytes, int count) {
    int n = send(nativeOf(socket), static_cast<const char*>(bytes), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int netReceiveWithin(SocketHandle socket, void* buffer, int size, int timeoutMs) {
    int ready = waitFor(socket, false, timeoutMs);
    if (ready <= 0) return ready;
    int n = netReceive(socket, buffer, size);
    // 0 bytes is the peer's orderly close.
    return n > 0 ? n : -1;
}

int netSendWithin(SocketHandle socket, const void* bytes, int count, int timeoutMs) {
    if (waitFor(socket, true, timeoutMs) != 1) return -1;
    return netSend(socket, bytes, count);
}

static bool sendWhole(SocketHandle socket, const char* bytes, int count, int timeoutMs) {
    while (count > 0) {
        int sent = netSendWithin(socket, bytes, count, timeoutMs);
        if (sent < 0) return false;
        bytes += sent;
        count -= sent;
    }
    return true;
}

int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int timeoutMs) {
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
        if (!sendWhole(socket, block, got, timeoutMs)) break;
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
