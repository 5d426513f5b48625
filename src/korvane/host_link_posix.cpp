// Linux implementation of the Korvane boundary (host_link.h): the host link
// of the design notes. Korvane's window is a stream socket R/<class>.window
// that takes one 12-byte request per connection and answers 4 bytes; the
// tuner pipe is a stream socket under R/pipe; the ring is a file under R/shm.
// R is trusted only when it is our own directory that nobody else can write,
// since whoever can put a socket there could pose as Korvane.
#include "korvane/host_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "foundation/format.h"

namespace {

// Waits, in milliseconds. A message is normally answered within
// microseconds; the limits only keep a hung Korvane from holding a worker.
const int findWaitMs = 1000;
const int messageWaitMs = 2000;
const int tunerMessageWaitMs = 5000;
const int pipeWaitMs = 1000;

const int socketPathSize = sizeof(((sockaddr_un*)nullptr)->sun_path);

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int remainingMs(int64_t deadline) {
    int64_t left = deadline - monotonicMs();
    return left > 0 ? (int)left : 0;
}

// R into `out`, or false when it is absent or fails the check: a real
// directory (not a link), owned by our user, not writable by group or others.
bool trustedRuntimeDir(char* out, int size) {
    if (hostRuntimeDirFrom(getenv("XDG_RUNTIME_DIR"), (unsigned)getuid(), out, size) == 0)
        return false;
    struct stat info;
    if (lstat(out, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != geteuid()) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return true;
}

// "R/<sub><name><suffix>" into `out` when R passes the check and the path
// fits a socket address.
bool runtimePath(const char* sub, const char* name, const char* suffix, char* out, int size) {
    char dir[512];
    if (!trustedRuntimeDir(dir, sizeof dir)) return false;
    // A name is built by us, but a slash in it would leave R.
    if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || name[0] == '\0') return false;
    size_t need = strlen(dir) + 1 + strlen(sub) + strlen(name) + strlen(suffix);
    if (need + 1 > (size_t)size) return false;
    formatText(out, size, "%s/%s%s%s", dir, sub, name, suffix);
    return true;
}

// Connects a non-blocking stream socket to `path`; -1 when nothing listens
// there within `waitMs`. A full listen queue makes a non-blocking connect
// fail with EAGAIN at once, so that case is retried until the deadline.
int connectWithin(const char* path, int waitMs) {
    if ((int)strlen(path) >= socketPathSize) return -1;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    int64_t deadline = monotonicMs() + waitMs;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, (sockaddr*)&address, sizeof address) == 0) return fd;
        int error = errno;
        if (error == EINPROGRESS) {
            pollfd waiter = {fd, POLLOUT, 0};
            int soError = 0;
            socklen_t length = sizeof soError;
            if (poll(&waiter, 1, remainingMs(deadline)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0)
                return fd;
            close(fd);
            return -1;
        }
        close(fd);
        if (error != EAGAIN || remainingMs(deadline) == 0) return -1;
        struct timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Sends all `count` bytes before the deadline.
bool sendAll(int fd, const uint8_t* bytes, size_t count, int64_t deadline) {
    size_t done = 0;
    while (done < count) {
        ssize_t sent = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += (size_t)sent;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd waiter = {fd, POLLOUT, 0};
        if (poll(&waiter, 1, remainingMs(deadline)) != 1) return false;
    }
    return true;
}

// Receives exactly `count` bytes before the deadline; false on a short read.
bool receiveAll(int fd, uint8_t* bytes, size_t count, int64_t deadline) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = recv(fd, bytes + done, count - done, 0);
        if (got > 0) {
            done += (size_t)got;
            continue;
        }
        if (got == 0) return false;
        if (errno != EAGAIN && errno != EINTR) return false;
        pollfd waiter = {fd, POLLIN, 0};
        if (poll(&waiter, 1, remainingMs(deadline)) != 1) return false;
    }
    return true;
}

void putLe32(uint8_t* out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
    out[3] = (uint8_t)(value >> 24);
}

uint32_t getLe32(const uint8_t* in) {
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

// Window handles are small numbers naming a remembered class name, so that a
// handle keeps naming the same window socket (like a window handle, it
// points nowhere once Korvane has gone). Sixteen names cover the eight
// instances with room to spare; beyond that the oldest is reused.
const int windowTableSize = 16;
struct WindowTable {
    std::mutex lock;
    char names[windowTableSize][64];
    int used;
    int next;
};
WindowTable windowTable;

HostHandle rememberWindow(const char* className) {
    std::lock_guard<std::mutex> guard(windowTable.lock);
    for (int i = 0; i < windowTable.used; i++)
        if (strcmp(windowTable.names[i], className) == 0) return i;
    int slot;
    if (windowTable.used < windowTableSize) {
        slot = windowTable.used++;
    } else {
        slot = windowTable.next;
        windowTable.next = (windowTable.next + 1) % windowTableSize;
    }
    formatText(windowTable.names[slot], sizeof windowTable.names[slot], "%s", className);
    return slot;
}

bool windowClassOf(HostHandle window, char* out, int size) {
    if (window < 0 || window >= windowTableSize) return false;
    std::lock_guard<std::mutex> guard(windowTable.lock);
    if (window >= windowTable.used) return false;
    formatText(out, size, "%s", windowTable.names[window]);
    return true;
}

// One exchange with the window: connect, send the request, receive the
// 4-byte result. Returns the connected socket for further reading (the
// title), or -1 when any step fails.
int exchange(HostHandle window, uint32_t message, uint32_t wParam, uint32_t lParam,
             int waitMs, uint32_t* result, int64_t* deadlineOut) {
    char className[64];
    char path[512];
    if (!windowClassOf(window, className, sizeof className)) return -1;
    if (!runtimePath("", className, ".window", path, sizeof path)) return -1;
    int64_t deadline = monotonicMs() + waitMs;
    int fd = connectWithin(path, waitMs);
    if (fd < 0) return -1;
    uint8_t request[12];
    putLe32(request, message);
    putLe32(request + 4, wParam);
    putLe32(request + 8, lParam);
    uint8_t answer[4];
    if (!sendAll(fd, request, sizeof request, deadline) ||
        !receiveAll(fd, answer, sizeof answer, deadline)) {
        close(fd);
        return -1;
    }
    *result = getLe32(answer);
    *deadlineOut = deadline;
    return fd;
}

}  // namespace

HostHandle hostFindWindow(const char* className) {
    char path[512];
    if (!runtimePath("", className, ".window", path, sizeof path)) return invalidHostHandle;
    // A socket file left by a Korvane that died refuses the connection.
    int fd = connectWithin(path, findWaitMs);
    if (fd < 0) return invalidHostHandle;
    close(fd);
    return rememberWindow(className);
}

int hostReadTitle(HostHandle window, char* out, int size) {
    if (size <= 0) return -1;
    out[0] = '\0';
    uint32_t length = 0;
    int64_t deadline = 0;
    int fd = exchange(window, hostMessageGetTitle, (uint32_t)size, 0, messageWaitMs, &length,
                      &deadline);
    if (fd < 0) return -1;
    // A length beyond what we asked for is not an answer to our request.
    if (length > (uint32_t)size - 1 ||
        !receiveAll(fd, (uint8_t*)out, length, deadline)) {
        close(fd);
        out[0] = '\0';
        return -1;
    }
    close(fd);
    out[length] = '\0';
    return (int)length;
}

uint32_t hostSendMessage(HostHandle window, uint32_t message, uint32_t wParam, uint32_t lParam) {
    bool tuner = message == hostMessageOpenTuner || message == hostMessageTune;
    uint32_t result = 0;
    int64_t deadline = 0;
    int fd = exchange(window, message, wParam, lParam, tuner ? tunerMessageWaitMs : messageWaitMs,
                      &result, &deadline);
    if (fd < 0) return 0;
    close(fd);
    return result;
}

HostHandle hostOpenPipe(const char* pipeBaseName) {
    char path[512];
    if (!runtimePath("pipe/", pipeBaseName, "", path, sizeof path)) return invalidHostHandle;
    int fd = connectWithin(path, pipeWaitMs);
    return fd < 0 ? invalidHostHandle : fd;
}

void hostClosePipe(HostHandle pipe) {
    if (pipe >= 0) close((int)pipe);
}

HostHandle hostOpenRing(const char* ringName) {
    char path[512];
    if (!runtimePath("shm/", ringName, "", path, sizeof path)) return invalidHostHandle;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return invalidHostHandle;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return invalidHostHandle;
    }
    return fd;
}

const uint8_t* hostMapRing(HostHandle ring, size_t size) {
    if (ring < 0 || size == 0) return nullptr;
    // Reading past the end of a mapped file faults, so a short file is
    // refused here, as a view larger than the mapping fails on Windows.
    struct stat info;
    if (fstat((int)ring, &info) != 0 || info.st_size < 0 || (size_t)info.st_size < size)
        return nullptr;
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, (int)ring, 0);
    if (view == MAP_FAILED) return nullptr;
    return (const uint8_t*)view;
}

void hostUnmapRing(const uint8_t* view, size_t size) {
    if (view != nullptr) munmap((void*)view, size);
}

void hostCloseRing(HostHandle ring) {
    if (ring >= 0) close((int)ring);
}
