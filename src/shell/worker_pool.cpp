// Implements worker_pool.h: the worker threads, and the policy of how many
// wait in the ready set, when one steps aside or hands its turn on, and
// whom the acceptor wakes. The measurements behind each rule are in
// bench/README.md ("One ready set shared by the workers" and the sections
// after it).
//
// Each ready set of the slot table has its own group of workers (worker i
// serves set i % readySetCount(), as slot i sits in it, so a group has a
// thread for each of its slots) and its own share of the cores; the rules
// below hold within a group, whose counts are its own: active, the threads
// allowed in the group's set (waiting there or serving what it reported);
// aside, the threads waiting on its `wake`; watching, those of them that
// wait with a time limit, to look out for stuck requests. They change only
// under the group's lock; they are atomic so that the quick looks
// (stepAside, sendWaitBegins) need no lock.
#include "shell/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "http/connection.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "shell/slot_table.h"

namespace {

// servingSince's two values that are not times. The monotonic clock counts
// milliseconds since the system started, far past both by the time a
// request is served.
const uint64_t notServing = 0;     // between requests
const uint64_t waitingToSend = 1;  // its send waits for room: stuck from now on

struct WorkerRecord {
    // clockMonotonicMs when its request began, notServing or waitingToSend.
    std::atomic<uint64_t> servingSince;
    int group;  // the ready set it waits on, set before it starts
};

struct WorkerGroup {
    std::mutex lock;
    std::condition_variable wake;  // a thread waiting aside
    std::atomic<int> active;       // changed under lock
    std::atomic<int> aside;        // changed under lock
    std::atomic<int> watching;     // of those, waiting with a time limit; changed under lock
    int waiters;                   // what its share of the cores is worth in waiters (at least 2)
};

// Workers allowed to wait in a ready set at once: the group's `waiters`. A
// thread beyond them, put in the set as well, would be woken for every
// request that arrives while the others work, and the switch costs more
// than the request; it waits aside instead. One that is serving a request
// for longer than `stuckMs` (a slow client, a wait for Korvane) no longer
// counts, and a thread waiting aside takes its place, so a slow request
// holds up nobody else for longer than that.
const int stuckMs = 100;

// Cores that share one ready set, and of those, how many per thread that
// waits in it: with every core's thread in one set, a third of the
// server's time went into waiting for the set's lock; with a thread per
// core in a set of their own, each thread slept and was woken for nearly
// every request. A few threads to a set, fewer than its cores, find the
// next report waiting more often than not, and the loopback's and the
// client's work has the other cores (see bench/README.md, "Several ready
// sets"). A waiter per four cores, so two to a set of eight: with three,
// a thread still slept for almost every new connection, and the third
// waiter's sleeps and wake-ups cost more than the core it kept busy
// ("Two waiters to a ready set").
const int coresPerReadySet = 8;
const int coresPerWaiter = 4;

WorkerRecord workerRecords[connectionSlotCount];
// The main thread's alone.
ThreadHandle workerThreads[connectionSlotCount];
WorkerGroup workerGroups[maxReadySets];
int groupCount = 1;  // set by clearWorkerPool, before any worker starts
thread_local WorkerRecord* currentWorker = nullptr;

// A worker's send is about to wait for room (a slow client, a large file):
// it counts as stuck at once, and a thread waiting aside takes its place
// now rather than after `stuckMs`.
void sendWaitBegins() {
    WorkerRecord* self = currentWorker;
    if (!self) return;
    uint64_t since = self->servingSince.load(std::memory_order_relaxed);
    if (since == notServing || since == waitingToSend) return;  // not serving, or said already
    self->servingSince.store(waitingToSend, std::memory_order_relaxed);
    WorkerGroup& group = workerGroups[self->group];
    if (group.aside.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(group.lock);
    group.wake.notify_one();
}

bool serveSlotOnThread(WorkerRecord* self, int index) {
    self->servingSince.store(clockMonotonicMs(), std::memory_order_relaxed);
    bool keptEnded = serveSlot(index);
    self->servingSince.store(notServing, std::memory_order_relaxed);
    return keptEnded;
}

void serveIdleSlot(void* context, int index) {
    serveSlotOnThread(static_cast<WorkerRecord*>(context), index);
}

// The active limit of group `g`: its waiters, and never more than its
// connections open, so that a single connection is always served by the
// same thread, which wakes on the core it slept on. One more while more
// kept connections wait than that: otherwise a core sits idle whenever its
// thread is held in a call (a send waiting briefly for room) while
// requests wait in the set. New connections do not raise it, since each
// would wake that extra thread for its first request.
int activeLimit(int g) {
    int cores = workerGroups[g].waiters;
    int connections = 0;
    int kept = 0;
    countOccupiedSlots(g, &connections, &kept);
    int limit = kept > cores ? cores + 1 : cores;
    return connections < 1 ? 1 : connections < limit ? connections : limit;
}

int stuckWorkers(int g, uint64_t now) {
    int stuck = 0;
    for (int i = g; i < connectionSlotCount; i += groupCount) {
        WorkerRecord& record = workerRecords[i];
        uint64_t since = record.servingSince.load(std::memory_order_relaxed);
        // waitingToSend is always more than stuckMs ago.
        if (since != notServing && now - since >= static_cast<uint64_t>(stuckMs)) ++stuck;
    }
    return stuck;
}

// Waits aside until the thread may wait in the ready set; false at shutdown.
// `othersFirst`: the thread has handed its turn on and waits to be woken
// before it looks.
bool becomeActive(int g, bool othersFirst) {
    WorkerGroup& group = workerGroups[g];
    std::unique_lock<std::mutex> hold(group.lock);
    for (;;) {
        if (serverQuitting()) return false;
        if (!othersFirst &&
            group.active.load(std::memory_order_relaxed) < activeLimit(g) + stuckWorkers(g, clockMonotonicMs())) {
            group.active.fetch_add(1, std::memory_order_relaxed);
            // The watch for stuck requests passes to the next thread aside.
            if (group.aside.load(std::memory_order_relaxed) > 0) group.wake.notify_one();
            return true;
        }
        // Only a request in progress can get stuck: with no connection at all
        // there is nothing to look at, and the acceptor's first connection
        // wakes this thread.
        group.aside.fetch_add(1, std::memory_order_relaxed);
        if (anySlotOccupied(g)) {
            group.watching.fetch_add(1, std::memory_order_relaxed);
            group.wake.wait_for(hold, std::chrono::milliseconds(stuckMs));
            group.watching.fetch_sub(1, std::memory_order_relaxed);
        } else {
            group.wake.wait(hold);
        }
        group.aside.fetch_sub(1, std::memory_order_relaxed);
        othersFirst = false;
    }
}

// After a kept connection ends with no other connection open, the thread
// leaves the next connection to a thread waiting aside, which the scheduler
// places afresh: a woken thread returns to the core it last ran on while
// that core is idle, so one thread serving every connection in turn keeps
// whatever core it first got, and a client on the other core then crosses
// the cores twice per request. Not after a connection of one request: with a
// new connection per request the slots drop to none many times a second,
// and each hand-over would cost a wake-up. Under the lock, against
// wakeWorkerForConnection: a connection accepted before this keeps the
// thread, one accepted after it wakes a thread aside. True when handed on.
bool handTurnOn(int g) {
    WorkerGroup& group = workerGroups[g];
    std::lock_guard<std::mutex> hold(group.lock);
    if (group.aside.load(std::memory_order_relaxed) == 0 || anySlotOccupied(g)) return false;
    group.active.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// An active worker beyond the limit (a stuck one has come back) steps aside;
// true when it did. While the set keeps giving it work (`idle` false) one
// thread over the limit may stay: when each request comes on a connection of
// its own, the limit drops to one or none between one connection's end and
// the next one's start, and a thread sent aside at each drop would be woken
// again for the next connection. Any more than one over would take turns
// with the others on the cores.
bool stepAside(int g, bool idle) {
    WorkerGroup& group = workerGroups[g];
    int over = idle ? 0 : 1;
    if (group.active.load(std::memory_order_relaxed) <= activeLimit(g) + over) return false;
    std::lock_guard<std::mutex> hold(group.lock);
    if (group.active.load(std::memory_order_relaxed) <= activeLimit(g) + over + stuckWorkers(g, clockMonotonicMs())) {
        return false;
    }
    group.active.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void stepOut(int g) {
    std::lock_guard<std::mutex> hold(workerGroups[g].lock);
    workerGroups[g].active.fetch_sub(1, std::memory_order_relaxed);
}

int workerEntry(void* argument) {
    WorkerRecord* self = static_cast<WorkerRecord*>(argument);
    currentWorker = self;
    int g = self->group;
    bool handedOn = false;
    while (becomeActive(g, handedOn)) {
        handedOn = false;
        int waitMs = 0;
        // No waiting connection is due before this: a connection that begins
        // to wait later is due a whole wait after the scan, so the scan of
        // the slots is skipped after every request until then.
        uint64_t idleCheckDue = 0;
        for (;;) {
            if (serverQuitting()) {
                stepOut(g);
                break;
            }
            uint64_t token = 0;
            // No look again before the sleep: spinning on the set for the
            // kept connection's next request won a fifth more requests a
            // second and cost half as much CPU again per request.
            int ready = waitForSlotReport(g, waitMs, &token);
            if (ready < 0) {
                stepOut(g);
                break;
            }
            bool keptEnded = false;
            if (ready > 0) {
                int index = claimReportedSlot(token);
                if (index >= 0) keptEnded = serveSlotOnThread(self, index);
            }
            uint64_t now = clockMonotonicMs();
            if (now >= idleCheckDue) {
                waitMs = endIdleSlots(g, serveIdleSlot, self);
                idleCheckDue = now + static_cast<uint64_t>(waitMs);
            } else {
                waitMs = static_cast<int>(idleCheckDue - now);
            }
            if (keptEnded && handTurnOn(g)) {
                handedOn = true;
                break;
            }
            if (stepAside(g, ready == 0)) break;
        }
    }
    releaseWorkerCaches();
    return 0;
}

}  // namespace

int readySetsFor(int cores) {
    int sets = (cores + coresPerReadySet - 1) / coresPerReadySet;
    return sets < 1 ? 1 : sets > maxReadySets ? maxReadySets : sets;
}

void clearWorkerPool() {
    netSetSendWaitNotice(sendWaitBegins);
    for (ThreadHandle& thread : workerThreads) thread = 0;
    clearQuitting();
    // At least two cores' worth of threads: one can be held in a call (a
    // send waiting briefly for room) while requests wait.
    int cores = threadUsableCores();
    if (cores < 2) cores = 2;
    groupCount = readySetsFor(cores);
    for (int g = 0; g < groupCount; ++g) {
        int share = cores / groupCount + (g < cores % groupCount ? 1 : 0);
        int waiters = (share + coresPerWaiter - 1) / coresPerWaiter;
        workerGroups[g].waiters = waiters < 2 ? 2 : waiters;
    }
    for (int i = 0; i < connectionSlotCount; ++i) workerRecords[i].group = i % groupCount;
}

bool openWorkerSlots() {
    return openSlotTable(groupCount);
}

bool ensureWorkers(int index) {
    int g = readySetOfSlot(index);
    // A thread for each occupied slot of the set and the one being taken.
    int wanted = occupiedSlotCount(g) + 1;
    int running = 0;
    for (int i = g; i < connectionSlotCount; i += groupCount) {
        ThreadHandle& thread = workerThreads[i];
        if (thread && threadHasEnded(thread)) {
            threadRelease(thread);
            thread = 0;
        }
        if (thread) ++running;
    }
    for (int i = g; i < connectionSlotCount; i += groupCount) {
        ThreadHandle& thread = workerThreads[i];
        if (running >= wanted) break;
        if (thread) continue;
        workerRecords[i].servingSince.store(notServing);
        thread = threadStart(workerEntry, &workerRecords[i]);
        if (!thread) break;
        ++running;
    }
    return running > 0;
}

void wakeWorkerForConnection(int index) {
    int g = readySetOfSlot(index);
    WorkerGroup& group = workerGroups[g];
    // The slot was claimed: it counts already.
    int occupiedBefore = occupiedSlotCount(g) - 1;
    // Decided under the lock, against a worker handing its turn on (see
    // handTurnOn), after which no thread waits in the set.
    std::lock_guard<std::mutex> hold(group.lock);
    int active = group.active.load(std::memory_order_relaxed);
    bool wake;
    if (occupiedBefore == 0) {
        // One thread waiting aside begins to look out for a stuck request
        // (it hands that watch on when it leaves), unless one still does:
        // waking them all for each first connection would cost a client that
        // reconnects a sleep per thread. A watcher whose time has just run
        // out sees this connection when it looks again.
        wake = active == 0 || group.watching.load(std::memory_order_relaxed) == 0;
    } else {
        // One connection more may mean one worker more.
        wake = group.aside.load(std::memory_order_relaxed) > 0 && active < activeLimit(g);
    }
    if (wake) group.wake.notify_one();
}

void reapWorkers() {
    for (ThreadHandle& thread : workerThreads) {
        if (thread && threadHasEnded(thread)) {
            threadRelease(thread);
            thread = 0;
        }
    }
}

void stopWorkers(int waitMs) {
    // Every worker is told at once; an idle one ends at once, one serving a
    // request gets up to `waitMs` to finish it, and ends the connections it
    // meets afterwards instead of serving them. Connections still waiting
    // for a request end with the process.
    {
        // Under the lock, so that a thread about to wait aside sees it.
        for (int g = 0; g < groupCount; ++g) workerGroups[g].lock.lock();
        beginQuitting();
        for (int g = 0; g < groupCount; ++g) {
            workerGroups[g].wake.notify_all();
            workerGroups[g].lock.unlock();
        }
    }
    wakeAllSlotWaiters();
    for (ThreadHandle& thread : workerThreads) {
        if (!thread) continue;
        // Also for one that has ended already: the wait lets its exit
        // handlers finish before the process goes on to exit.
        threadWait(thread, waitMs);
        threadRelease(thread);
        thread = 0;
    }
}
