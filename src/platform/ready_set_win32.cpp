// Implements ready_set.h with Winsock 2 select. select hands a readiness to
// every thread that watches the socket, so one waiter at a time, the leader,
// selects over every armed socket while the others wait for the leadership;
// the sockets are the non-blocking ones netAccept makes, and only select waits.
#include "platform/ready_set.h"

// Winsock's fd_set is a counted array whose size is fixed here, at its
// first inclusion: room for every entry and the wake socket.
#define FD_SETSIZE 128

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/clock.h"

namespace {

// Connections are at most the 20 connection slots plus those just accepted.
const int readySetCapacity = 64;

// select failing on a socket closed between building its set and the call
// (forgotten and closed at once by another thread) is retried at once this
// many times, then the set is searched for a socket that is no socket.
const int notSocketRetries = 3;

struct ReadyEntry {
    SOCKET socket;
    uint64_t token;
    // Tells a socket apart from a later one that got the same handle after
    // a forget and close: a readiness seen for the first is not the second's.
    uint64_t serial;
    bool armed;
};

// What the leader selects over, copied under the lock.
struct WatchedSocket {
    SOCKET socket;
    uint64_t serial;
};

SOCKET nativeOf(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

struct ReadySet {
    CRITICAL_SECTION lock;
    ReadyEntry entries[readySetCapacity];
    int count;
    uint64_t nextSerial;
    // Signalled while nobody leads; auto-reset, so one waiter takes it.
    HANDLE leaderFree;
    // Manual-reset: once set by readySetWakeAll it stays set for every
    // waiter to come.
    HANDLE closing;
    // A UDP socket connected to itself: a byte sent to it ends the leader's
    // select, which then reads the entries again.
    SOCKET wake;
    // Under the lock: a leader is in select, and a byte is already on its
    // way to it (one is enough, however many changes follow).
    bool selecting;
    bool wakeSent;
};

namespace {

int findEntry(const ReadySet* set, SOCKET socket) {
    for (int i = 0; i < set->count; i++) {
        if (set->entries[i].socket == socket) return i;
    }
    return -1;
}

// Called under the lock after a change the leader must see.
void wakeLeader(ReadySet* set) {
    if (!set->selecting || set->wakeSent) return;
    set->wakeSent = true;
    send(set->wake, "w", 1, 0);
}

void drainWake(ReadySet* set) {
    char bytes[16];
    while (recv(set->wake, bytes, sizeof bytes, 0) > 0) {
    }
}

bool isClosing(const ReadySet* set) {
    return WaitForSingleObject(set->closing, 0) == WAIT_OBJECT_0;
}

SOCKET openWakeSocket() {
    SOCKET wake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    u_long nonBlocking = 1;
    // Connected to its own address: sends need no target, and nothing from
    // another sender is taken in.
    if (bind(wake, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(wake, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ioctlsocket(wake, FIONBIO, &nonBlocking) != 0) {
        closesocket(wake);
        return INVALID_SOCKET;
    }
    return wake;
}

// A wait without a time limit.
const uint64_t noDeadline = UINT64_MAX;

// Milliseconds left before `deadline`, 0 when passed.
DWORD remainingMs(uint64_t deadline) {
    if (deadline == noDeadline) return INFINITE;
    uint64_t now = clockMonotonicMs();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Under the lock: disarms the entry that `watched` still names and gives its
// token; false when it was forgotten (or disarmed) since the set was built.
bool takeReady(ReadySet* set, const WatchedSocket& watched, uint64_t* token) {
    int index = findEntry(set, watched.socket);
    if (index < 0) return false;
    ReadyEntry& entry = set->entries[index];
    if (entry.serial != watched.serial || !entry.armed) return false;
    entry.armed = false;
    *token = entry.token;
    return true;
}

// Under the lock, after select kept failing for want of a socket: an armed
// handle that is no socket any more (closed without being forgotten) is
// reported, so its owner's next receive fails and it drops the connection,
// instead of every wait failing from then on.
bool takeNotSocket(ReadySet* set, uint64_t* token) {
    for (int i = 0; i < set->count; i++) {
        ReadyEntry& entry = set->entries[i];
        if (!entry.armed) continue;
        int type = 0;
        int length = sizeof type;
        if (getsockopt(entry.socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0 &&
            WSAGetLastError() == WSAENOTSOCK) {
            entry.armed = false;
            *token = entry.token;
            return true;
        }
    }
    return false;
}

// The leader's part of readySetWait: 1, 0 or -1 as there.
int lead(ReadySet* set, uint64_t deadline, uint64_t* token) {
    WatchedSocket watched[readySetCapacity];
    fd_set readable;
    fd_set failed;
    int notSocketFailures = 0;
    for (;;) {
        if (isClosing(set)) return -1;
        FD_ZERO(&readable);
        FD_ZERO(&failed);
        // Always in the set: Winsock refuses a select over no socket at all.
        FD_SET(set->wake, &readable);
        int watchedCount = 0;
        EnterCriticalSection(&set->lock);
        for (int i = 0; i < set->count; i++) {
            const ReadyEntry& entry = set->entries[i];
            if (!entry.armed) continue;
            watched[watchedCount++] = WatchedSocket{entry.socket, entry.serial};
            FD_SET(entry.socket, &readable);
            // An error condition counts as ready: the owner's receive reports it.
            FD_SET(entry.socket, &failed);
        }
        set->selecting = true;
        LeaveCriticalSection(&set->lock);

        DWORD left = remainingMs(deadline);
        timeval limit;
        if (left != INFINITE) {
            limit.tv_sec = static_cast<long>(left / 1000);
            limit.tv_usec = static_cast<long>(left % 1000) * 1000;
        }
        int result = select(0, &readable, nullptr, &failed, left == INFINITE ? nullptr : &limit);
        int error = result == SOCKET_ERROR ? WSAGetLastError() : 0;

        EnterCriticalSection(&set->lock);
        set->selecting = false;
        bool drain = set->wakeSent;
        set->wakeSent = false;
        bool taken = false;
        if (result > 0) {
            for (int i = 0; i < watchedCount && !taken; i++) {
                if (FD_ISSET(watched[i].socket, &readable) || FD_ISSET(watched[i].socket, &failed))
                    taken = takeReady(set, watched[i], token);
            }
        } else if (result == SOCKET_ERROR && error == WSAENOTSOCK && ++notSocketFailures > notSocketRetries) {
            taken = takeNotSocket(set, token);
        }
        LeaveCriticalSection(&set->lock);
        // Drained after the entries were read and before they are read
        // again: a change made later sends a byte of its own.
        if (drain || (result > 0 && FD_ISSET(set->wake, &readable))) drainWake(set);

        if (isClosing(set)) return -1;
        if (taken) return 1;
        if (result == SOCKET_ERROR) {
            if (error != WSAENOTSOCK) return -1;
            // Rebuilt at once: the socket is most likely gone from the
            // entries by now. A while later, not hot, when it is not.
            if (notSocketFailures > notSocketRetries) Sleep(10);
            if (remainingMs(deadline) == 0) return 0;
            continue;
        }
        notSocketFailures = 0;
        if (result == 0 || remainingMs(deadline) == 0) return 0;
    }
}

}  // namespace

ReadySet* readySetOpen() {
    ReadySet* set = new (std::nothrow) ReadySet();
    if (!set) return nullptr;
    set->wake = openWakeSocket();
    set->leaderFree = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    set->closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (set->wake == INVALID_SOCKET || !set->leaderFree || !set->closing) {
        if (set->wake != INVALID_SOCKET) closesocket(set->wake);
        if (set->leaderFree) CloseHandle(set->leaderFree);
        if (set->closing) CloseHandle(set->closing);
        delete set;
        return nullptr;
    }
    InitializeCriticalSection(&set->lock);
    set->count = 0;
    set->nextSerial = 1;
    set->selecting = false;
    set->wakeSent = false;
    return set;
}

void readySetClose(ReadySet* set) {
    if (!set) return;
    DeleteCriticalSection(&set->lock);
    CloseHandle(set->leaderFree);
    CloseHandle(set->closing);
    closesocket(set->wake);
    delete set;
}

bool readySetAdd(ReadySet* set, SocketHandle socket, uint64_t token) {
    if (socket == invalidSocket) return false;
    EnterCriticalSection(&set->lock);
    // A socket already in the set is refused, as the Linux set refuses it.
    bool added = set->count < readySetCapacity && findEntry(set, nativeOf(socket)) < 0;
    if (added) {
        set->entries[set->count++] = ReadyEntry{nativeOf(socket), token, set->nextSerial++, true};
        wakeLeader(set);
    }
    LeaveCriticalSection(&set->lock);
    return added;
}

bool readySetRearm(ReadySet* set, SocketHandle socket, uint64_t token) {
    EnterCriticalSection(&set->lock);
    int index = findEntry(set, nativeOf(socket));
    if (index >= 0) {
        set->entries[index].token = token;
        set->entries[index].armed = true;
        wakeLeader(set);
    }
    LeaveCriticalSection(&set->lock);
    return index >= 0;
}

void readySetForget(ReadySet* set, SocketHandle socket) {
    EnterCriticalSection(&set->lock);
    int index = findEntry(set, nativeOf(socket));
    if (index >= 0) {
        set->entries[index] = set->entries[--set->count];
        // The leader's set still holds the socket, which is about to be
        // closed: it must select again without it.
        wakeLeader(set);
    }
    LeaveCriticalSection(&set->lock);
}

int readySetWait(ReadySet* set, int timeoutMs, uint64_t* token) {
    uint64_t deadline = timeoutMs < 0 ? noDeadline : clockMonotonicMs() + static_cast<uint64_t>(timeoutMs);
    // The closing event comes first: with both signalled, the wait reports
    // it and leaves the leadership to nobody.
    HANDLE waitFor[2] = {set->closing, set->leaderFree};
    DWORD got = WaitForMultipleObjects(2, waitFor, FALSE, remainingMs(deadline));
    if (got == WAIT_TIMEOUT) return 0;
    if (got != WAIT_OBJECT_0 + 1) return -1;
    int result = lead(set, deadline, token);
    SetEvent(set->leaderFree);
    return result;
}

void readySetWakeAll(ReadySet* set) {
    SetEvent(set->closing);
    EnterCriticalSection(&set->lock);
    // Sent whether or not a leader selects now: one that is about to select
    // finds the byte waiting and looks at the closing event.
    set->wakeSent = true;
    send(set->wake, "w", 1, 0);
    LeaveCriticalSection(&set->lock);
}
