// Implements net.h with BSD sockets.
#include "platform/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Set once netStartup has made the process ignore SIGPIPE: a send to a peer
// that is gone then fails with EPIPE instead of ending the program, and
// netSendFile need not hold the signal back around each sendfile.
static std::atomic<bool> pipeSignalIgnored(false);

bool netStartup() {
    signal(SIGPIPE, SIG_IGN);
    pipeSignalIgnored.store(true);
    return true;
}
void netCleanup() {}

SocketHandle netOpenListener(uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return invalidSocket;
    // A restarted server must get its port back while old connections linger.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return invalidSocket;
    }
    return fd;
}

SocketHandle netAccept(SocketHandle listener, PeerAddress* peer) {
    sockaddr_in address;
    socklen_t size = sizeof address;
    memset(&address, 0, sizeof address);
    int fd;
    do {
        fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return invalidSocket;
    // Same 16-byte layout as the Windows SOCKADDR_IN: family, port, address, zeros.
    memset(peer->bytes, 0, sizeof peer->bytes);
    uint16_t family = AF_INET;
    memcpy(peer->bytes, &family, 2);
    memcpy(peer->bytes + 2, &address.sin_port, 2);
    memcpy(peer->bytes + 4, &address.sin_addr.s_addr, 4);
    return fd;
}

static int waitFor(SocketHandle socket, short events, int timeoutMs) {
    pollfd entry;
    entry.fd = static_cast<int>(socket);
    entry.events = events;
    entry.revents = 0;
    int result;
    do {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return -1;
    if (result == 0) return 0;
    if (entry.revents & POLLNVAL) return -1;
    // Hang-up and errors count as ready: the next receive or send reports them.
    return 1;
}

int netWaitReadable(SocketHandle socket, int timeoutMs) { return waitFor(socket, POLLIN, timeoutMs); }
int netWaitWritable(SocketHandle socket, int timeoutMs) { return waitFor(socket, POLLOUT, timeoutMs); }

int netReceive(SocketHandle socket, void* buffer, int size) {
    ssize_t n;
    do {
        n = recv(static_cast<int>(socket), buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int netSend(SocketHandle socket, const void* bytes, int count) {
    ssize_t n;
    do {
        n = send(static_cast<int>(socket), bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int netReceiveWithin(SocketHandle socket, void* buffer, int size, int timeoutMs) {
    // Waiting first: on a kept connection the next request is seldom there
    // yet when the answer to the last has gone, so a receive tried first
    // would mostly cost a call for nothing.
    int ready = waitFor(socket, POLLIN, timeoutMs);
    if (ready <= 0) return ready;
    int n = netReceive(socket, buffer, size);
    // 0 bytes is the peer's orderly close.
    return n > 0 ? n : -1;
}

static ssize_t sendNow(int fd, const void* bytes, int count, int flags) {
    ssize_t n;
    do {
        n = send(fd, bytes, static_cast<size_t>(count), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

int netSendWithin(SocketHandle socket, const void* bytes, int count, int timeoutMs) {
    int fd = static_cast<int>(socket);
    // Tried before waiting: there is room nearly always, and the wait would
    // cost a call of its own.
    ssize_t n = sendNow(fd, bytes, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (waitFor(socket, POLLOUT, timeoutMs) != 1) return -1;
    n = sendNow(fd, bytes, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int timeoutMs) {
    int fd = static_cast<int>(socket);
    // sendfile blocks until its bytes are queued; the socket's send time-out
    // ends a wait without room after this long, as a wait for a writable
    // socket would. (Later sends on the socket try before they wait.)
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // sendfile has no MSG_NOSIGNAL: unless the process ignores SIGPIPE, the
    // signal is held back for this thread meanwhile, and one it raised is
    // taken off before it is let through.
    bool holdBack = !pipeSignalIgnored.load(std::memory_order_relaxed);
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (holdBack) pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    uint64_t sent = 0;
    bool broken = false;
    while (sent < count) {
        ssize_t n = sendfile(fd, static_cast<int>(file), nullptr, static_cast<size_t>(count - sent));
        if (n < 0 && errno == EINTR) continue;
        // 0: the file ended early; below 0: the send failed or timed out.
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        sent += static_cast<uint64_t>(n);
    }
    if (holdBack) {
        if (broken && !sigismember(&previous, SIGPIPE)) {
            timespec none = {0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return static_cast<int64_t>(sent);
}

void netShutdownClose(SocketHandle socket) {
    if (socket == invalidSocket) return;
    shutdown(static_cast<int>(socket), SHUT_RDWR);
    close(static_cast<int>(socket));
}

void netClose(SocketHandle socket) {
    if (socket != invalidSocket) close(static_cast<int>(socket));
}
