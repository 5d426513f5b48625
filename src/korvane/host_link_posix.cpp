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

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

// ---- Guarded ring views ----
//
// The ring is a file that any process of our user can cut short (Korvane
// re-creating it, or `truncate`), and a read of a mapped page that now lies
// past the file's end raises SIGBUS, which would end the whole server. So
// every view is registered here, and a SIGBUS handler that finds the
// faulting address inside a view maps zero pages over the whole view in its
// place and marks it lost: the read that faulted is repeated by the system
// and reads zeros, and the reader, which asks hostRingLost before it uses
// what it read, drops it and ends. Reads stay plain loads and copies, so the
// stream pays nothing for the guard (reading through the descriptor would
// cost system calls per batch). A fault anywhere else goes on to the handler
// that was there before, or to the default, which ends the process.

const int guardedViewSlots = 4;  // the relay maps one ring at a time

struct GuardedView {
    std::atomic<uintptr_t> start;  // 0 when the slot is free
    std::atomic<size_t> size;
    std::atomic<bool> lost;
};
GuardedView guardedViews[guardedViewSlots];
std::mutex guardedViewsLock;  // registration only; the handler never takes it
struct sigaction previousBusAction;

void onBusFault(int number, siginfo_t* info, void* context) {
    uintptr_t address = (uintptr_t)info->si_addr;
    for (GuardedView& slot : guardedViews) {
        uintptr_t start = slot.start.load(std::memory_order_acquire);
        size_t size = slot.size.load(std::memory_order_relaxed);
        if (start == 0 || address - start >= size) continue;
        // The system call itself, not the C library's mmap (which a sanitizer
        // may wrap in code unfit for a signal handler): it replaces the file's
        // pages at once. The interrupted code keeps its errno.
        int savedErrno = errno;
        long zeros = syscall(SYS_mmap, start, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
        errno = savedErrno;
        if (zeros == -1) break;
        slot.lost.store(true, std::memory_order_release);
        return;
    }
    if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
        previousBusAction.sa_sigaction(number, info, context);
        return;
    }
    if ((previousBusAction.sa_flags & SA_SIGINFO) == 0 && previousBusAction.sa_handler != SIG_DFL &&
        previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(number);
        return;
    }
    // The default action: the faulting read runs again and ends the process.
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

bool busGuardInstalled() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = onBusFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGBUS, &action, &previousBusAction) == 0;
    });
    return installed;
}

bool guardView(uintptr_t start, size_t size) {
    std::lock_guard<std::mutex> guard(guardedViewsLock);
    for (GuardedView& slot : guardedViews) {
        if (slot.start.load(std::memory_order_relaxed) != 0) continue;
        slot.lost.store(false, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.start.store(start, std::memory_order_release);
        return true;
    }
    return false;
}

void unguardView(uintptr_t start) {
    std::lock_guard<std::mutex> guard(guardedViewsLock);
    for (GuardedView& slot : guardedViews)
        if (slot.start.load(std::memory_order_relaxed) == start) slot.start.store(0, std::memory_order_release);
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
    if (length > (uint32_t)size - 1 || netReceiveExactly(socket, out, (int)length, deadline) != 1) {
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
    if (!busGuardInstalled()) return nullptr;
    // A file already shorter than the view is refused here, as a view larger
    // than the mapping fails on Windows; one cut short later is the guard's.
    struct stat info;
    if (fstat((int)ring.id, &info) != 0 || info.st_size < 0 || (size_t)info.st_size < size) return nullptr;
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, (int)ring.id, 0);
    if (view == MAP_FAILED) return nullptr;
    if (!guardView((uintptr_t)view, size)) {
        munmap(view, size);
        return nullptr;
    }
    return (const uint8_t*)view;
}

void hostUnmapRing(const uint8_t* view, size_t size) {
    if (view == nullptr) return;
    // Unguarded first: nothing reads the view any more, and a new view at
    // the same address must not inherit its slot.
    unguardView((uintptr_t)view);
    munmap((void*)view, size);
}

void hostCloseRing(HostRing ring) {
    if (isOpenRing(ring)) close((int)ring.id);
}

bool hostRingLost(const uint8_t* view) {
    for (GuardedView& slot : guardedViews)
        if (slot.start.load(std::memory_order_acquire) == (uintptr_t)view && view != nullptr)
            return slot.lost.load(std::memory_order_acquire);
    return false;
}

bool hostRingWhole(HostRing ring, size_t size) {
    // A file with no name left was removed or replaced: Korvane writes to
    // another one now. One cut short loses pages the guard has not met yet.
    struct stat info;
    if (!isOpenRing(ring) || fstat((int)ring.id, &info) != 0) return false;
    return info.st_nlink > 0 && info.st_size >= 0 && (uint64_t)info.st_size >= size;
}
