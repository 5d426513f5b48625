// Implements worker_table.h: the 20 connection slots, acceptance, and the
// worker threads that serve them.
//
// A connection waiting for its next request holds a slot but no thread: it
// sits in one ready set that every idle worker waits on, and the worker that
// wakes serves that one request and puts the connection back. A worker that
// has finished a request thus mostly finds the next one waiting and goes on
// without sleeping, instead of each connection keeping a thread of its own
// asleep on its socket; a request in progress still has a thread to itself,
// so a slow client delays nobody else. There are as many workers as the
// most connections ever open at once, up to 20, started on demand and kept.
#include "shell/worker_table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/thread.h"
#include "platform/tls.h"

namespace {

// A slot's state word: a generation above two phase bits. The generation
// grows each time the connection is put in the ready set, and the ready
// set's report carries it, so a report (or an idle check) meant for an
// earlier wait cannot take the slot from its current owner.
const uint32_t phaseFree = 0;     // no connection
const uint32_t phaseWaiting = 1;  // in the ready set, nobody's
const uint32_t phaseServing = 2;  // a thread (or the acceptor) owns it

uint32_t phaseOf(uint32_t state) {
    return state & 3u;
}

uint32_t generationOf(uint32_t state) {
    return state >> 2;
}

uint32_t stateOf(uint32_t generation, uint32_t phase) {
    return (generation << 2) | phase;
}

struct ConnectionSlot {
    std::atomic<uint32_t> state;
    std::atomic<bool> ending;           // its connection's last answer is on its way
    std::atomic<uint64_t> idleDeadline;  // clockMonotonicMs at which a waiting connection ends
    int budget;                         // the owner's: requests left after the next one
    std::atomic<bool> kept;             // it has served a request and waits for another
    Connection connection;              // the owner's
};

// Static, so never freed: a thread still running after the shutdown's wait
// may touch its slot until the process ends.
ConnectionSlot slotTable[workerSlotCount];
ReadySet* waitingConnections;
std::atomic<bool> quitting(false);

// The main thread's alone.
ThreadHandle workerThreads[workerSlotCount];

uint64_t tokenOf(int index, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 8) | static_cast<uint64_t>(index);
}

void lastAnswer(void* context) {
    static_cast<ConnectionSlot*>(context)->ending.store(true, std::memory_order_release);
}

// Ends the connection of a slot the caller owns and frees the slot.
void endSlot(ConnectionSlot* slot) {
    SocketHandle socket = slot->connection.socket;
    TlsSession* tls = slot->connection.tls;
    slot->connection.tls = nullptr;
    endConnection(&slot->connection);
    readySetForget(waitingConnections, socket);
    uint32_t generation = generationOf(slot->state.load(std::memory_order_relaxed));
    slot->ending.store(false, std::memory_order_relaxed);
    // Free before the close: a client that reconnects the moment it has
    // its last answer must not find every slot still closing.
    slot->state.store(stateOf(generation, phaseFree), std::memory_order_release);
    tlsCloseSession(tls);
    netShutdownClose(socket);
}

// Puts the connection of a slot the caller owns in the ready set, for its
// next request; ends it when the set refuses it.
void awaitNextRequest(int index, ConnectionSlot* slot, bool added) {
    uint32_t generation = generationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    uint32_t waiting = stateOf(generation, phaseWaiting);
    uint64_t deadline = clockMonotonicMs() + requestWaitMs;
    // A handshake has one wait from the acceptance, however its bytes trickle in.
    TlsSession* tls = slot->connection.tls;
    if (tls && !tlsEstablished(tls)) deadline = tlsOpenedAt(tls) + requestWaitMs;
    slot->idleDeadline.store(deadline, std::memory_order_relaxed);
    SocketHandle socket = slot->connection.socket;
    // Waiting before it is armed: the report may reach another thread at once.
    slot->state.store(waiting, std::memory_order_release);
    uint64_t token = tokenOf(index, generation);
    bool armed = added ? readySetRearm(waitingConnections, socket, token)
                       : readySetAdd(waitingConnections, socket, token);
    if (armed) return;
    uint32_t expected = waiting;
    if (slot->state.compare_exchange_strong(expected, stateOf(generation, phaseServing), std::memory_order_acq_rel)) {
        endSlot(slot);
    }
}

// Serves the slot's next request; true when that ended a connection that
// had been kept for more than one request.
bool serveSlot(int index, ConnectionSlot* slot) {
    // Once the server quits, a worker the shutdown gave up waiting for may
    // come back after the settings every request reads have been dropped:
    // the connection ends unserved.
    int next = -1;
    if (!quitting.load(std::memory_order_acquire)) {
        EndNotice notice = {lastAnswer, slot};
        next = serveNextRequest(&slot->connection, slot->budget, &notice);
        // The rest of a TLS record that one receive did not take is read as
        // the next request, as the rest in a plain socket would be; the
        // ready set, which watches the socket, would never report it.
        while (next >= 0 && slot->connection.tls && tlsHasPending(slot->connection.tls) &&
               !quitting.load(std::memory_order_acquire)) {
            slot->budget = next;
            next = serveNextRequest(&slot->connection, slot->budget, &notice);
        }
    }
    if (next < 0 || quitting.load(std::memory_order_acquire)) {
        bool kept = slot->kept.load(std::memory_order_relaxed);
        endSlot(slot);
        return kept;
    }
    // A served request always lowers the budget; the same budget means a
    // handshake that waits for the client, which keeps nothing yet.
    if (next != slot->budget) slot->kept.store(true, std::memory_order_relaxed);
    slot->budget = next;
    awaitNextRequest(index, slot, true);
    return false;
}

struct WorkerRecord {
    std::atomic<uint64_t> servingSince;  // clockMonotonicMs when its request began, or 0
};

bool serveSlotOnThread(WorkerRecord* self, int index, ConnectionSlot* slot) {
    self->servingSince.store(clockMonotonicMs(), std::memory_order_relaxed);
    bool keptEnded = serveSlot(index, slot);
    self->servingSince.store(0, std::memory_order_relaxed);
    return keptEnded;
}

// Ends the waiting connections whose idle time is up; returns the time
// until the next one's is, at most a second.
int endIdleConnections(WorkerRecord* self) {
    uint64_t now = clockMonotonicMs();
    uint64_t next = now + requestWaitMs;
    for (ConnectionSlot& entry : slotTable) {
        ConnectionSlot* slot = &entry;
        uint32_t state = slot->state.load(std::memory_order_acquire);
        if (phaseOf(state) != phaseWaiting) continue;
        // A deadline read after a later wait began is later still, never
        // earlier: the check below errs only towards waiting.
        uint64_t deadline = slot->idleDeadline.load(std::memory_order_relaxed);
        if (deadline > now) {
            if (deadline < next) next = deadline;
            continue;
        }
        uint32_t expected = state;
        if (!slot->state.compare_exchange_strong(expected, stateOf(generationOf(state), phaseServing),
                                                 std::memory_order_acq_rel)) {
            continue;
        }
        // A request that came in time but found every worker busy is
        // served, not cut off with its connection.
        if (netWaitReadable(slot->connection.socket, 0) == 1) {
            serveSlotOnThread(self, static_cast<int>(slot - slotTable), slot);
        } else {
            endSlot(slot);
        }
    }
    return static_cast<int>(next - now);
}

// Workers allowed to wait in the ready set at once: about one per core. A
// thread beyond them, put in the set as well, would be woken for every
// request that arrives while the others work, and the switching cost more
// than the request; it waits aside instead. One that is serving a request
// for longer than `stuckMs` (a slow client, a wait for Korvane) no longer
// counts, and a thread waiting aside takes its place, so a slow request
// holds up nobody else for longer than that.
const int stuckMs = 100;

WorkerRecord workerRecords[workerSlotCount];
std::mutex poolLock;
std::condition_variable poolWake;   // a thread waiting aside
std::atomic<int> activeWorkers(0);  // changed under poolLock
std::atomic<int> asideWorkers(0);   // changed under poolLock
std::atomic<int> watchingWorkers(0);  // of those, waiting with a time limit; changed under poolLock
thread_local WorkerRecord* currentWorker = nullptr;

// servingSince of a worker whose request waits to send: stuck from now on.
const uint64_t waitingToSend = 1;

// A worker's send is about to wait for room (a slow client, a large file):
// it counts as stuck at once, and a thread waiting aside takes its place
// now rather than after `stuckMs`.
void sendWaitBegins() {
    WorkerRecord* self = currentWorker;
    if (!self) return;
    uint64_t since = self->servingSince.load(std::memory_order_relaxed);
    if (since <= waitingToSend) return;  // not serving, or said already
    self->servingSince.store(waitingToSend, std::memory_order_relaxed);
    if (asideWorkers.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(poolLock);
    poolWake.notify_one();
}

// About one per core, and no more than there are connections: a single
// connection is then always served by the same thread, which wakes where it
// slept, instead of by threads taking turns across the cores. Once more kept
// connections wait than there are cores, one thread more may wait: a core
// otherwise sat idle whenever its thread was held in a call (a send waiting
// briefly for room) while requests waited in the set. New connections do
// not get it: each would wake that thread for its first request, which cost
// them more than the idle core.
int activeLimit() {
    static const int cores = static_cast<int>(std::thread::hardware_concurrency()) > 2
                                 ? static_cast<int>(std::thread::hardware_concurrency())
                                 : 2;
    int connections = 0;
    int kept = 0;
    for (ConnectionSlot& slot : slotTable) {
        if (phaseOf(slot.state.load(std::memory_order_acquire)) == phaseFree) continue;
        ++connections;
        if (slot.kept.load(std::memory_order_relaxed)) ++kept;
    }
    int limit = kept > cores ? cores + 1 : cores;
    return connections < 1 ? 1 : connections < limit ? connections : limit;
}

int stuckWorkers(uint64_t now) {
    int stuck = 0;
    for (WorkerRecord& record : workerRecords) {
        uint64_t since = record.servingSince.load(std::memory_order_relaxed);
        if (since && now - since >= static_cast<uint64_t>(stuckMs)) ++stuck;
    }
    return stuck;
}

bool anyConnection() {
    for (ConnectionSlot& slot : slotTable) {
        if (phaseOf(slot.state.load(std::memory_order_acquire)) != phaseFree) return true;
    }
    return false;
}

// Waits aside until the thread may wait in the ready set; false at shutdown.
// `othersFirst`: the thread has handed its turn on and waits to be woken
// before it looks.
bool becomeActive(bool othersFirst) {
    std::unique_lock<std::mutex> hold(poolLock);
    for (;;) {
        if (quitting.load(std::memory_order_acquire)) return false;
        if (!othersFirst &&
            activeWorkers.load(std::memory_order_relaxed) < activeLimit() + stuckWorkers(clockMonotonicMs())) {
            activeWorkers.fetch_add(1, std::memory_order_relaxed);
            // The watch for stuck requests passes to the next thread aside.
            if (asideWorkers.load(std::memory_order_relaxed) > 0) poolWake.notify_one();
            return true;
        }
        // Only a request in progress can get stuck: with no connection at all
        // there is nothing to look at, and the acceptor's first connection
        // wakes this thread.
        asideWorkers.fetch_add(1, std::memory_order_relaxed);
        if (anyConnection()) {
            watchingWorkers.fetch_add(1, std::memory_order_relaxed);
            poolWake.wait_for(hold, std::chrono::milliseconds(stuckMs));
            watchingWorkers.fetch_sub(1, std::memory_order_relaxed);
        } else {
            poolWake.wait(hold);
        }
        asideWorkers.fetch_sub(1, std::memory_order_relaxed);
        othersFirst = false;
    }
}

// One client's kept connections, one after another: the thread that served
// the last one leaves the next to a thread waiting aside. A woken thread
// goes back to the core it last ran on while that core is idle, so a
// single thread serving every connection keeps the place it first got; on
// another core than the client's, each request crossed the cores twice and
// waited for an idle core to wake each time, four to five times as long as
// a request served beside the client. Handed on, each connection gets a
// place of its own. Not after a single request: with a new connection per
// request the connections open drop to none many times a second, and each
// hand-over would cost a wake-up. Under the lock, against the acceptor's
// look at the active count: a connection accepted before this keeps the
// thread, one accepted after it wakes a thread aside.
bool handTurnOn() {
    std::lock_guard<std::mutex> hold(poolLock);
    if (asideWorkers.load(std::memory_order_relaxed) == 0 || anyConnection()) return false;
    activeWorkers.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// An active worker beyond the limit (a stuck one has come back) steps aside.
// While the set keeps giving it work (`idle` false) one thread over the
// limit may stay: when each request comes on a connection of its own, the
// connections open, and with them the limit, drop to one or none between
// one connection's end and the next one's start, and a thread sent aside at
// each drop was woken again for the next connection. Any more than one over
// would take turns with the others on the cores.
bool stepAside(bool idle) {
    int over = idle ? 0 : 1;
    if (activeWorkers.load(std::memory_order_relaxed) <= activeLimit() + over) return false;
    std::lock_guard<std::mutex> hold(poolLock);
    if (activeWorkers.load(std::memory_order_relaxed) <= activeLimit() + over + stuckWorkers(clockMonotonicMs())) {
        return false;
    }
    activeWorkers.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void stepOut() {
    std::lock_guard<std::mutex> hold(poolLock);
    activeWorkers.fetch_sub(1, std::memory_order_relaxed);
}

int workerEntry(void* argument) {
    WorkerRecord* self = static_cast<WorkerRecord*>(argument);
    currentWorker = self;
    bool handedOn = false;
    while (becomeActive(handedOn)) {
        handedOn = false;
        int waitMs = 0;
        // No waiting connection is due before this: a connection that begins
        // to wait later is due a whole wait after the scan, so the scan of
        // the slots is skipped after every request until then.
        uint64_t idleCheckDue = 0;
        for (;;) {
            if (quitting.load(std::memory_order_acquire)) {
                stepOut();
                break;
            }
            uint64_t token = 0;
            int ready = readySetWait(waitingConnections, waitMs, &token);
            if (ready < 0) {
                stepOut();
                break;
            }
            bool keptEnded = false;
            if (ready > 0) {
                int index = static_cast<int>(token & 0xFFu);
                ConnectionSlot* slot = index < workerSlotCount ? &slotTable[index] : nullptr;
                uint32_t expected = stateOf(static_cast<uint32_t>(token >> 8), phaseWaiting);
                if (slot && slot->state.compare_exchange_strong(expected, stateOf(generationOf(expected), phaseServing),
                                                                std::memory_order_acq_rel)) {
                    keptEnded = serveSlotOnThread(self, index, slot);
                }
            }
            uint64_t now = clockMonotonicMs();
            if (now >= idleCheckDue) {
                waitMs = endIdleConnections(self);
                idleCheckDue = now + static_cast<uint64_t>(waitMs);
            } else {
                waitMs = static_cast<int>(idleCheckDue - now);
            }
            if (keptEnded && handTurnOn()) {
                handedOn = true;
                break;
            }
            if (stepAside(ready == 0)) break;
        }
    }
    releaseWorkerCaches();
    return 0;
}

// The first free slot's index, or -1 when every slot holds a connection.
int findFreeSlot() {
    for (int i = 0; i < workerSlotCount; ++i) {
        if (phaseOf(slotTable[i].state.load(std::memory_order_acquire)) == phaseFree) return i;
    }
    return -1;
}

// Starts a worker while there are fewer than connections open (one whose
// thread has ended is released first). False when none runs at all.
bool ensureWorkers(int wanted) {
    int running = 0;
    for (ThreadHandle& thread : workerThreads) {
        if (thread && threadHasEnded(thread)) {
            threadRelease(thread);
            thread = 0;
        }
        if (thread) ++running;
    }
    for (int i = 0; i < workerSlotCount; ++i) {
        ThreadHandle& thread = workerThreads[i];
        if (running >= wanted) break;
        if (thread) continue;
        workerRecords[i].servingSince.store(0);
        thread = threadStart(workerEntry, &workerRecords[i]);
        if (!thread) break;
        ++running;
    }
    return running > 0;
}

// How long the acceptor waits for a slot whose last answer is on its way.
const int endingWaitMs = 50;

bool anySlotEnding() {
    for (ConnectionSlot& slot : slotTable) {
        if (slot.ending.load(std::memory_order_acquire)) return true;
    }
    return false;
}

// All slots busy: the main thread reads the request itself and refuses it.
void refuseConnection(Connection* record) {
    printf("503\n");
    fflush(stdout);
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    // Over TLS the handshake comes first, within the same wait.
    bool ready = !record->tls || tlsHandshake(record->tls, tlsOpenedAt(record->tls) + requestWaitMs);
    if (ready && readRequest(record, &path, &query, &headers, true)) {
        sendStatus(record, "503 Service Unavailable", 0, nullptr);
    }
    tlsCloseSession(record->tls);
    record->tls = nullptr;
    netShutdownClose(record->socket);
    freeText(&path);
    freeText(&query);
    freeText(&headers);
}

}  // namespace

void clearWorkerTable() {
    netSetSendWaitNotice(sendWaitBegins);
    for (ThreadHandle& thread : workerThreads) thread = 0;
    quitting.store(false);
}

bool acceptConnection(SocketHandle listener, TlsKeys* keys) {
    Connection record;
    memset(static_cast<void*>(&record), 0, sizeof record);
    initText(&record.requestLine, nullptr);
    record.socket = netAccept(listener, &record.peer);
    if (record.socket == invalidSocket) return false;
    if (keys) {
        // The session holds the keys it began with; a reload may replace
        // the shell's at any time after this.
        record.tls = tlsOpenSession(keys, record.socket);
        if (!record.tls) {
            netShutdownClose(record.socket);
            freeText(&record.requestLine);
            return true;
        }
    }

    if (!waitingConnections) waitingConnections = readySetOpen();
    int index = findFreeSlot();
    // A slot whose connection is answering its last request is all but
    // free: a client that reconnects the moment it has that answer is not
    // refused for the log line still being written. The wait is bounded, for
    // a last answer that is slow to leave.
    for (int waited = 0; index < 0 && anySlotEnding() && waited < endingWaitMs; ++waited) {
        clockSleepMs(1);
        index = findFreeSlot();
    }
    int busy = busyWorkerCount();
    if (index >= 0 && waitingConnections && ensureWorkers(busy + 1)) {
        // The acceptor owns the free slot until it is put in the ready set.
        ConnectionSlot* slot = &slotTable[index];
        uint32_t state = slot->state.load(std::memory_order_relaxed);
        slot->state.store(stateOf(generationOf(state), phaseServing), std::memory_order_release);
        {
            // Decided under the lock, against a worker handing its turn on
            // (see handTurnOn), after which no thread waits in the set.
            std::lock_guard<std::mutex> hold(poolLock);
            int active = activeWorkers.load(std::memory_order_relaxed);
            bool wake;
            if (busy == 0) {
                // One thread waiting aside begins to look out for a stuck
                // request (it hands that watch on when it leaves), unless one
                // still does: waking them for each first connection cost a
                // single client a sleep per thread. A watcher whose time has
                // just run out sees this connection when it looks again.
                wake = active == 0 || watchingWorkers.load(std::memory_order_relaxed) == 0;
            } else {
                // One connection more may mean one worker more.
                wake = asideWorkers.load(std::memory_order_relaxed) > 0 && active < activeLimit();
            }
            if (wake) poolWake.notify_one();
        }
        beginConnection(&slot->connection, &record);
        slot->budget = connectionBudget;
        slot->kept.store(false, std::memory_order_relaxed);
        awaitNextRequest(index, slot, false);
    } else if (index >= 0) {
        // Nobody would serve it; closing is enough.
        tlsCloseSession(record.tls);
        netShutdownClose(record.socket);
    } else {
        refuseConnection(&record);
    }
    freeText(&record.requestLine);
    return true;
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
        std::lock_guard<std::mutex> hold(poolLock);
        quitting.store(true, std::memory_order_release);
        poolWake.notify_all();
    }
    if (waitingConnections) readySetWakeAll(waitingConnections);
    for (ThreadHandle& thread : workerThreads) {
        if (!thread) continue;
        // Also for one that has ended already: the wait lets its exit
        // handlers finish before the process goes on to exit.
        threadWait(thread, waitMs);
        threadRelease(thread);
        thread = 0;
    }
}

int busyWorkerCount() {
    int busy = 0;
    for (ConnectionSlot& slot : slotTable) {
        if (phaseOf(slot.state.load(std::memory_order_acquire)) != phaseFree) ++busy;
    }
    return busy;
}
