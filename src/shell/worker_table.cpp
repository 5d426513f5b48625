// Implements worker_table.h: the 20 worker slots and acceptance.
//
// A slot keeps its thread between connections: starting a thread per
// connection cost more than serving the connection's requests. A slot is
// busy from the moment the acceptor gives it a connection until that
// connection has ended; its thread then waits for the next one. The POSIX
// shell keeps a new connection on the main thread until its first bytes have
// come (acceptConnectionHeld): its slot is taken all the same, so what a
// client sees of the 20 slots does not change.
#include "shell/worker_table.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

struct WorkerSlot {
    ThreadHandle thread;         // the slot's thread, or 0; written by the main thread only
    std::atomic<bool> busy;      // set by the acceptor, cleared once the connection has ended
    std::atomic<bool> ending;    // busy, but its connection's last answer is on its way
    std::mutex lock;
    std::condition_variable wake;
    bool pending;                // guarded by lock: `connection` waits for the thread
    bool quit;                   // guarded by lock: shutdown asked the thread to end
    bool held;                   // main thread only: `connection` waits on the main thread for its first bytes
    uint64_t heldUntilMs;        // main thread only: when a held connection's first request is overdue
    Connection connection;       // guarded by lock while pending
};

// Allocated on first use and never freed: a thread still running after the
// shutdown's wait may touch its slot until the process ends.
WorkerSlot* workerTable[workerSlotCount];

void lastAnswer(void* context) {
    static_cast<WorkerSlot*>(context)->ending.store(true, std::memory_order_release);
}

int slotEntry(void* argument) {
    WorkerSlot* slot = static_cast<WorkerSlot*>(argument);
    for (;;) {
        Connection record;
        {
            std::unique_lock<std::mutex> hold(slot->lock);
            slot->wake.wait(hold, [slot] { return slot->pending || slot->quit; });
            if (!slot->pending) break;
            record = slot->connection;
            slot->pending = false;
        }
        EndNotice notice = {lastAnswer, slot};
        serveConnection(&record, &notice);
        // Free before the close: a client that reconnects the moment it has
        // its last answer must not find every slot still closing.
        slot->ending.store(false, std::memory_order_relaxed);
        slot->busy.store(false, std::memory_order_release);
        netShutdownClose(record.socket);
    }
    releaseWorkerCaches();
    return 0;
}

WorkerSlot* slotAt(int index) {
    if (!workerTable[index]) {
        WorkerSlot* slot = new (std::nothrow) WorkerSlot;
        if (!slot) return nullptr;
        slot->thread = 0;
        slot->busy.store(false);
        slot->ending.store(false);
        slot->pending = false;
        slot->quit = false;
        slot->held = false;
        slot->heldUntilMs = 0;
        workerTable[index] = slot;
    }
    return workerTable[index];
}

// The first slot whose connection has ended, with a running thread (one
// that has ended is released and started anew); null when all are busy or
// no thread can be started.
WorkerSlot* takeFreeSlot(bool* noThread) {
    *noThread = false;
    for (int i = 0; i < workerSlotCount; ++i) {
        WorkerSlot* slot = slotAt(i);
        if (!slot) {
            *noThread = true;
            return nullptr;
        }
        if (slot->busy.load(std::memory_order_acquire)) continue;
        if (slot->thread && threadHasEnded(slot->thread)) {
            threadRelease(slot->thread);
            slot->thread = 0;
        }
        if (!slot->thread) {
            slot->quit = false;
            slot->thread = threadStart(slotEntry, slot);
            if (!slot->thread) {
                *noThread = true;
                return nullptr;
            }
        }
        return slot;
    }
    return nullptr;
}

// How long the acceptor waits for a slot whose last answer is on its way.
const int endingWaitMs = 50;

bool anySlotEnding() {
    for (WorkerSlot* slot : workerTable) {
        if (slot && slot->ending.load(std::memory_order_acquire)) return true;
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
    if (readRequest(record, &path, &query, &headers, true)) {
        sendStatus(record, "503 Service Unavailable", 0, nullptr);
    }
    netShutdownClose(record->socket);
    freeText(&path);
    freeText(&query);
    freeText(&headers);
}

}  // namespace

void clearWorkerTable() {
    for (WorkerSlot*& slot : workerTable) slot = nullptr;
}

// Wakes the slot's thread to serve the connection it holds.
static void handOver(WorkerSlot* slot) {
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->pending = true;
    }
    slot->wake.notify_one();
}

static bool acceptInto(SocketHandle listener, bool holdUntilReadable) {
    Connection record;
    memset(static_cast<void*>(&record), 0, sizeof record);
    initText(&record.requestLine, nullptr);
    record.socket = netAccept(listener, &record.peer);
    if (record.socket == invalidSocket) return false;

    bool noThread = false;
    WorkerSlot* slot = takeFreeSlot(&noThread);
    // A slot whose connection is answering its last request is all but
    // free: a client that reconnects the moment it has that answer is not
    // refused for the log line still being written. The wait is bounded, for
    // a last answer that is slow to leave.
    for (int waited = 0; !slot && !noThread && anySlotEnding() && waited < endingWaitMs; ++waited) {
        clockSleepMs(1);
        slot = takeFreeSlot(&noThread);
    }
    if (slot) {
        // The slot holds its own copy; its request line is still empty, so
        // the copy shares no block with this record.
        slot->busy.store(true, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(slot->lock);
            slot->connection = record;
        }
        if (holdUntilReadable) {
            slot->held = true;
            slot->heldUntilMs = clockMonotonicMs() + requestWaitMs;
        } else {
            handOver(slot);
        }
    } else if (noThread) {
        // No thread means nobody would serve it; closing is enough.
        netShutdownClose(record.socket);
    } else {
        refuseConnection(&record);
    }
    freeText(&record.requestLine);
    return true;
}

bool acceptConnection(SocketHandle listener) {
    return acceptInto(listener, false);
}

bool acceptConnectionHeld(SocketHandle listener) {
    return acceptInto(listener, true);
}

int heldConnections(SocketHandle* sockets, uint64_t* firstDueMs) {
    int count = 0;
    *firstDueMs = 0;
    for (WorkerSlot* slot : workerTable) {
        if (!slot || !slot->held) continue;
        sockets[count++] = slot->connection.socket;
        if (!*firstDueMs || slot->heldUntilMs < *firstDueMs) *firstDueMs = slot->heldUntilMs;
    }
    return count;
}

// The main thread lets go of a held connection; its slot's thread takes it.
static void releaseHeld(WorkerSlot* slot) {
    slot->held = false;
    handOver(slot);
}

void releaseHeldConnection(SocketHandle socket) {
    for (WorkerSlot* slot : workerTable) {
        if (slot && slot->held && slot->connection.socket == socket) {
            releaseHeld(slot);
            return;
        }
    }
}

void endOverdueConnections(uint64_t nowMs) {
    for (WorkerSlot* slot : workerTable) {
        if (!slot || !slot->held || nowMs < slot->heldUntilMs) continue;
        // As its slot's thread would have: no first request within the
        // wait, no answer, no log line.
        slot->held = false;
        SocketHandle socket = slot->connection.socket;
        slot->busy.store(false, std::memory_order_release);
        netShutdownClose(socket);
    }
}

void reapWorkers() {
    for (WorkerSlot* slot : workerTable) {
        if (slot && slot->thread && threadHasEnded(slot->thread)) {
            threadRelease(slot->thread);
            slot->thread = 0;
        }
    }
}

void stopWorkers(int waitMs) {
    // A connection still waiting for its first bytes goes to its slot's
    // thread, which gives it what it always had: its second, within the wait.
    for (WorkerSlot* slot : workerTable) {
        if (slot && slot->held) releaseHeld(slot);
    }
    // Every thread is told at once; one waiting for a connection ends at
    // once, one serving gets up to `waitMs` to finish.
    for (WorkerSlot* slot : workerTable) {
        if (!slot || !slot->thread) continue;
        {
            std::lock_guard<std::mutex> hold(slot->lock);
            slot->quit = true;
        }
        slot->wake.notify_one();
    }
    for (WorkerSlot* slot : workerTable) {
        if (!slot || !slot->thread) continue;
        // Also for one that has ended already: the wait lets its exit
        // handlers finish before the process goes on to exit.
        threadWait(slot->thread, waitMs);
        threadRelease(slot->thread);
        slot->thread = 0;
    }
}

int busyWorkerCount() {
    int busy = 0;
    for (WorkerSlot* slot : workerTable) {
        if (slot && slot->busy.load(std::memory_order_acquire)) ++busy;
    }
    return busy;
}
