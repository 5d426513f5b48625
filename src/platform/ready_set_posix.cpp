// Implements ready_set.h with epoll: one-shot entries, so that a readiness
// goes to one waiter and the connection is nobody else's until re-armed,
// and an eventfd that, once written, stays readable and wakes every waiter.
#include "platform/ready_set.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct ReadySet {
    int poller;
    int wakeAll;
    std::atomic<bool> closing;  // a socket's report may come out beside the wake-up's
};

// The wake-up's own token: no connection's token has all bits set.
static const uint64_t wakeToken = ~static_cast<uint64_t>(0);

ReadySet* readySetOpen() {
    ReadySet* set = new (std::nothrow) ReadySet;
    if (!set) return nullptr;
    set->poller = epoll_create1(EPOLL_CLOEXEC);
    set->wakeAll = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    set->closing.store(false);
    epoll_event event = {};
    event.events = EPOLLIN;  // level-triggered: it wakes waiter after waiter
    event.data.u64 = wakeToken;
    if (set->poller < 0 || set->wakeAll < 0 || epoll_ctl(set->poller, EPOLL_CTL_ADD, set->wakeAll, &event) != 0) {
        readySetClose(set);
        return nullptr;
    }
    return set;
}

void readySetClose(ReadySet* set) {
    if (!set) return;
    if (set->poller >= 0) close(set->poller);
    if (set->wakeAll >= 0) close(set->wakeAll);
    delete set;
}

static bool arm(ReadySet* set, SocketHandle socket, uint64_t token, int operation) {
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = token;
    return epoll_ctl(set->poller, operation, static_cast<int>(socket), &event) == 0;
}

bool readySetAdd(ReadySet* set, SocketHandle socket, uint64_t token) {
    return arm(set, socket, token, EPOLL_CTL_ADD);
}

bool readySetRearm(ReadySet* set, SocketHandle socket, uint64_t token) {
    return arm(set, socket, token, EPOLL_CTL_MOD);
}

void readySetForget(ReadySet*, SocketHandle) {
    // Closing the descriptor takes it out of the set (the program never
    // duplicates a connection's descriptor), which saves a call per
    // connection; a report already taken carries a token its owner no
    // longer accepts.
}

int readySetWait(ReadySet* set, int timeoutMs, uint64_t* token) {
    if (set->closing.load(std::memory_order_acquire)) return -1;
    epoll_event event;
    int count = epoll_wait(set->poller, &event, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (count < 0) return errno == EINTR ? 0 : -1;
    if (count == 0) return 0;
    if (event.data.u64 == wakeToken || set->closing.load(std::memory_order_acquire)) return -1;
    *token = event.data.u64;
    return 1;
}

void readySetWakeAll(ReadySet* set) {
    set->closing.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t written = write(set->wakeAll, &one, sizeof one);
    (void)written;  // a counter already at its limit is readable all the same
}
