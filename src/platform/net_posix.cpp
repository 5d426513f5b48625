// Implements the per-system primitives of net.h with BSD sockets; the
// loops over them are in net.cpp.
#include "platform/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"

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
        // The caller names the reason (a port in use, one below 1024).
        int saved = errno;
        close(fd);
        errno = saved;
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
        fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return invalidSocket;
    // Non-blocking for good: every receive, send and sendfile comes back
    // rather than waiting, and the waits are the bounded ones of net.cpp,
    // with no switch of the mode around each call.
    netSendPromptly(fd);
    // Same 16-byte layout as the Windows SOCKADDR_IN: family, port, address, zeros.
    memset(peer->bytes, 0, sizeof peer->bytes);
    uint16_t family = AF_INET;
    memcpy(peer->bytes, &family, 2);
    memcpy(peer->bytes + 2, &address.sin_port, 2);
    memcpy(peer->bytes + 4, &address.sin_addr.s_addr, 4);
    return fd;
}

static int waitFor(SocketHandle socket, short events, int waitMs) {
    pollfd entry;
    entry.fd = static_cast<int>(socket);
    entry.events = events;
    entry.revents = 0;
    int result;
    do {
        result = poll(&entry, 1, waitMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return -1;
    if (result == 0) return 0;
    if (entry.revents & POLLNVAL) return -1;
    // Hang-up and errors count as ready: the next receive or send reports them.
    return 1;
}

int netWaitReadable(SocketHandle socket, int waitMs) { return waitFor(socket, POLLIN, waitMs); }
int netWaitWritable(SocketHandle socket, int waitMs) { return waitFor(socket, POLLOUT, waitMs); }

int netWaitReadableUs(SocketHandle socket, int waitUs) {
    pollfd entry = {static_cast<int>(socket), POLLIN, 0};
    timespec limit = {waitUs / 1000000, static_cast<long>(waitUs % 1000000) * 1000L};
    int result;
    do {
        result = ppoll(&entry, 1, &limit, nullptr);
    } while (result < 0 && errno == EINTR);
    if (result < 0 || (result > 0 && (entry.revents & POLLNVAL))) return -1;
    return result;
}

static bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

int netReceiveNow(SocketHandle socket, void* buffer, int size) {
    ssize_t n;
    do {
        n = recv(static_cast<int>(socket), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    // 0 bytes is the peer's orderly close.
    return n < 0 && wouldBlock() ? 0 : -1;
}

// MSG_MORE holds the last part segment until the next send or sendfile on
// the socket (whose last call pushes it all out), or until the close.
int netSendNow(SocketHandle socket, const void* bytes, int count, bool moreFollows) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = send(static_cast<int>(socket), bytes, static_cast<size_t>(count), flags);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    return wouldBlock() ? 0 : -1;
}

bool netSendMoreHolds() {
    return true;
}

// ---- Client sockets ----

namespace {

int fdOf(SocketHandle socket) {
    return static_cast<int>(socket);
}

sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in out;
    memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address;
    out.sin_port = port;
    return out;
}

}  // namespace

SocketHandle netOpenStream() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? invalidSocket : fd;
}

SocketHandle netOpenDatagram() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd < 0 ? invalidSocket : fd;
}

bool netConnectWithinMs(SocketHandle socket, uint32_t address, uint16_t port, int waitMs) {
    int fd = fdOf(socket);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    sockaddr_in target = ipv4Address(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (netWaitWritable(socket, waitMs) != 1) return false;
    int pending = 0;
    socklen_t length = sizeof pending;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

void netSendPromptly(SocketHandle socket) {
    int on = 1;
    setsockopt(fdOf(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool netBind(SocketHandle socket, uint16_t port) {
    sockaddr_in local = ipv4Address(htonl(INADDR_ANY), htons(port));
    return bind(fdOf(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

uint16_t netLocalPort(SocketHandle socket) {
    sockaddr_in local;
    socklen_t length = sizeof local;
    if (getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return local.sin_port;
}

void netSetBuffers(SocketHandle socket, int sendBytes, int receiveBytes) {
    if (sendBytes > 0) setsockopt(fdOf(socket), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    if (receiveBytes > 0) setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

SocketHandle netConnectLocal(const char* path, int waitMs) {
    sockaddr_un address;
    size_t length = strlen(path);
    if (length >= sizeof address.sun_path) return invalidSocket;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length + 1);
    uint64_t deadline = clockMonotonicMs() + static_cast<uint64_t>(waitMs);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return invalidSocket;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        int error = errno;
        if (error == EINPROGRESS) {
            int pending = 0;
            socklen_t size = sizeof pending;
            if (netWaitWritable(fd, netWaitLeftMs(waitMs, deadline)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0)
                return fd;
            close(fd);
            return invalidSocket;
        }
        close(fd);
        // A full listen queue refuses a non-blocking connect with EAGAIN at
        // once: try again until the deadline.
        if (error != EAGAIN || netWaitLeftMs(waitMs, deadline) == 0) return invalidSocket;
        clockSleepMs(10);
    }
}

int netReceiveDatagramNow(SocketHandle socket, void* buffer, int size, uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in from;
    socklen_t length = sizeof from;
    memset(&from, 0, sizeof from);
    // MSG_TRUNC: the datagram's real length, so that one longer than the
    // buffer is seen as such rather than as its first `size` bytes.
    ssize_t got;
    do {
        got = recvfrom(fdOf(socket), buffer, static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&from), &length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return wouldBlock() ? 0 : -1;
    *fromAddress = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
    *fromPort = from.sin_port;
    return static_cast<int>(got);
}

int netSendDatagramsNow(SocketHandle socket, const void* bytes, int datagramBytes, int count, uint32_t address,
                        uint16_t port) {
    sockaddr_in target = ipv4Address(address, port);
    // One system call for up to this many datagrams: at the highest rates a
    // call per datagram is what the sender's core spends most on.
    const int perCall = 64;
    iovec pieces[perCall];
    mmsghdr messages[perCall];
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    int now = count < perCall ? count : perCall;
    for (int i = 0; i < now; i++) {
        pieces[i].iov_base = const_cast<uint8_t*>(cursor + static_cast<size_t>(i) * datagramBytes);
        pieces[i].iov_len = static_cast<size_t>(datagramBytes);
        memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_name = &target;
        messages[i].msg_hdr.msg_namelen = sizeof target;
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
        sent = sendmmsg(fdOf(socket), messages, static_cast<unsigned>(now), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return sent;
    return wouldBlock() ? 0 : -1;
}

int64_t netSendFile(SocketHandle socket, FileHandle file, uint32_t count, int waitMs) {
    int fd = static_cast<int>(socket);
    // The socket is non-blocking (netAccept makes it so): a sendfile that
    // would wait for room comes back, and the wait is announced and bounded
    // here.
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            netAnnounceSendWait();
            if (waitFor(socket, POLLOUT, waitMs) == 1) continue;
            break;
        }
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
