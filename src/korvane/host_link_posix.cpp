// Linux implementation of the Korvane boundary (host_link.h): the host link
// of the design notes. Korvane's window is a stream socket R/<class>.window
// that takes one 12-byte request per connection and answers 4 bytes
// (host_message.h); the tuner pipe is a stream socket under R/pipe; the ring
// is a file under R/shm.
//
// Whoever can put a socket in R or R/pipe could pose as Korvane, and whoever
// can write the ring feeds the stream, so R, R/pipe, R/shm and the ring file
// are trusted only when they are our own user's and nobody else can write
// them, and none of them is a symbolic link.
#include "korvane/host_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "foundation/format.h"
#include "korvane/host_message.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

// Waits, in milliseconds. A message is normally answered within
// microseconds; the limits only keep a hung Korvane from holding a worker.
const int findWaitMs = 1000;
const int messageWaitMs = 2000;
const int tunerMessageWaitMs = 5000;
const int pipeWaitMs = 1000;

// Ours alone: owned by our user, not writable by group or others.
bool ownedAndClosed(const struct stat* info) {
    return info->st_uid == geteuid() && (info->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A real directory (lstat: not a link) that is ours alone.
bool trustedFolder(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && ownedAndClosed(&info);
}

// R into `out`, or false when it is absent or fails the check.
bool trustedRuntimeDir(char* out, int size) {
    if (hostRuntimeDirFrom(getenv("XDG_RUNTIME_DIR"), (unsigned)getuid(), out, size) == 0)
        return false;
    return trustedFolder(out);
}

// "R/<sub>/<name><suffix>" (or "R/<name><suffix>" for an empty `sub`) into
// `out` when R, and R/<sub> as well, pass the check.
bool runtimePath(const char* sub, const char* name, const char* suffix, char* out, int size) {
    char dir[512];
    if (!trustedRuntimeDir(dir, sizeof dir)) return false;
    // A name is built by us, but a slash in it would leave the folder.
    if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || name[0] == '\0') return false;
    if (sub[0] != '\0') {
        char folder[600];
        if ((size_t)formatText(folder, sizeof folder, "%s/%s", dir, sub) != strlen(dir) + 1 + strlen(sub))
            return false;
        if (!trustedFolder(folder)) return false;
    }
    size_t need = strlen(dir) + 1 + strlen(sub) + (sub[0] ? 1 : 0) + strlen(name) + strlen(suffix);
    if (need + 1 > (size_t)size) return false;
    if (sub[0] != '\0')
        formatText(out, size, "%s/%s/%s%s", dir, sub, name, suffix);
    else
        formatText(out, size, "%s/%s%s", dir, name, suffix);
    return true;
}

// A socket file of our own user at `path`, connected within `waitMs`.
SocketHandle connectOwnSocket(const char* path, int waitMs) {
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid())
        return invalidSocket;
    return netConnectLocal(path, waitMs);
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

HostWindow rememberWindow(const char* className) {
    std::lock_guard<std::mutex> guard(windowTable.lock);
    for (int i = 0; i < windowTable.used; i++)
        if (strcmp(windowTable.names[i], className) == 0) return HostWindow{i};
    int slot;
    if (windowTable.used < windowTableSize) {
        slot = windowTable.used++;
    } else {
        slot = windowTable.next;
        windowTable.next = (windowTable.next + 1) % windowTableSize;
    }
    formatText(windowTable.names[slot], sizeof windowTable.names[slot], "%s", className);
    return HostWindow{slot};
}

bool windowClassOf(HostWindow window, char* out, int size) {
    if (window.id < 0 || window.id >= windowTableSize) return false;
    std::lock_guard<std::mutex> guard(windowTable.lock);
    if (window.id >= windowTable.used) return false;
    formatText(out, size, "%s", windowTable.names[window.id]);
    return true;
}

// One exchange with the window: connect, send the request, receive the
// 4-byte result. Returns the connected socket for further reading (the
// title), or invalidSocket when any step fails.
SocketHandle exchange(HostWindow window, const HostRequest* request, int waitMs, uint32_t* result,
                      uint64_t* deadlineOut) {
    char className[64];
    char path[512];
    if (!windowClassOf(window, className, sizeof className)) return invalidSocket;
    if (!runtimePath("", className, ".window", path, sizeof path)) return invalidSocket;
    uint64_t deadline = clockMonotonicMs() + (uint64_t)waitMs;
    SocketHandle socket = connectOwnSocket(path, waitMs);
    if (socket == invalidSocket) return invalidSocket;
    if (!hostWriteRequest(socket, request, deadline) || !hostReadResult(socket, result, deadline)) {
        netClose(socket);
        return invalidSocket;
    }
    *deadlineOut = deadline;
    return socket;
}

}  // namespace

HostWindow hostFindWindow(const char* className) {
    char path[512];
    if (!runtimePath("", className, ".window", path, sizeof path)) return noHostWindow;
    // A socket file left by a Korvane that died refuses the connection.
    SocketHandle socket = connectOwnSocket(path, findWaitMs);
    if (socket == invalidSocket) return noHostWindow;
    netClose(socket);
    return rememberWindow(className);
}

int hostReadTitle(HostWindow window, char* out, int size) {
    if (size <= 0) return -1;
    out[0] = '\0';
    uint32_t length = 0;
    uint64_t deadline = 0;
    HostRequest request = {hostMessageGetTitle, (uint32_t)size, 0};
    SocketHandle socket = exchange(window, &request, messageWaitMs, &length, &deadline);
    if (socket == invalidSocket) return -1;
    // A length beyond what we asked for is not an answer to our request.
    if (length > (uint32_t)size - 1 || !netReceiveExactly(socket, out, (int)length, deadline)) {
        netClose(socket);
        out[0] = '\0';
        return -1;
    }
    netClose(socket);
    out[length] = '\0';
    return (int)length;
}

uint32_t hostSendMessage(HostWindow window, uint32_t message, uint32_t wParam, uint32_t lParam) {
    bool tuner = message == hostMessageOpenTuner || message == hostMessageTune;
    uint32_t result = 0;
    uint64_t deadline = 0;
    HostRequest request = {message, wParam, lParam};
    SocketHandle socket = exchange(window, &request, tuner ? tunerMessageWaitMs : messageWaitMs, &result,
                                   &deadline);
    if (socket == invalidSocket) return 0;
    netClose(socket);
    return result;
}

HostPipe hostOpenPipe(const char* pipeBaseName) {
    char path[512];
    if (!runtimePath("pipe", pipeBaseName, "", path, sizeof path)) return noHostPipe;
    SocketHandle socket = connectOwnSocket(path, pipeWaitMs);
    return socket == invalidSocket ? noHostPipe : HostPipe{(intptr_t)socket};
}

void hostClosePipe(HostPipe pipe) {
    if (isOpenPipe(pipe)) netClose((SocketHandle)pipe.id);
}

HostRing hostOpenRing(const char* ringName) {
    char path[512];
    if (!runtimePath("shm", ringName, "", path, sizeof path)) return noHostRing;
    // O_NOFOLLOW refuses a link; the checks run on what was opened, so the
    // file cannot be swapped between a check and the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return noHostRing;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !ownedAndClosed(&info) || info.st_size < 0 ||
        (uint64_t)info.st_size < ringMappedSize) {
        close(fd);
        return noHostRing;
    }
    return HostRing{fd};
}

const uint8_t* hostMapRing(HostRing ring, size_t size) {
    if (!isOpenRing(ring) || size == 0) return nullptr;
    // Reading past the end of a mapped file faults, so a short file is
    // refused here, as a view larger than the mapping fails on Windows.
    struct stat info;
    if (fstat((int)ring.id, &info) != 0 || info.st_size < 0 || (size_t)info.st_size < size) return nullptr;
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, (int)ring.id, 0);
    if (view == MAP_FAILED) return nullptr;
    return (const uint8_t*)view;
}

void hostUnmapRing(const uint8_t* view, size_t size) {
    if (view != nullptr) munmap((void*)view, size);
}

void hostCloseRing(HostRing ring) {
    if (isOpenRing(ring)) close((int)ring.id);
}
