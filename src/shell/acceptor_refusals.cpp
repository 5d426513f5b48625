// Implements acceptor_refusals.h: the table of refused connections waiting
// for their request, and the thread that answers them.
#include "shell/acceptor_refusals.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/ready_set.h"
#include "platform/thread.h"
#include "platform/tls.h"

namespace {

struct PendingRefusal {
    bool used;            // holds a connection
    bool busy;            // the thread reads or answers it now: nobody else touches it
    uint32_t generation;  // grows with each arming; a report carries it
    uint64_t deadlineMs;  // clockMonotonicMs by which its request must have come
    uint64_t order;       // acceptance order, for the one to let go first
    Connection record;
};

std::mutex refusalLock;  // guards the table and the thread's start
PendingRefusal pending[pendingRefusalCount];
uint64_t nextOrder = 0;
ReadySet* refusalSet = nullptr;
ThreadHandle refusalThread = 0;

uint64_t tokenOf(int index, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 8) | static_cast<uint64_t>(index);
}

// Closes what the entry holds and frees it. Under the lock, or by the
// thread while the entry is busy.
void closeEntry(PendingRefusal* entry) {
    readySetForget(refusalSet, entry->record.socket);
    tlsCloseSession(entry->record.tls);
    entry->record.tls = nullptr;
    netShutdownClose(entry->record.socket);
    freeText(&entry->record.requestLine);
    entry->used = false;
    entry->busy = false;
}

// Puts a busy entry back in the set for its next bytes; closes it when the
// set refuses.
void rearmEntry(int index) {
    std::lock_guard<std::mutex> hold(refusalLock);
    PendingRefusal* entry = &pending[index];
    entry->busy = false;
    ++entry->generation;
    if (!readySetRearm(refusalSet, entry->record.socket, tokenOf(index, entry->generation))) closeEntry(entry);
}

// The request has come (or the peer left): read it and refuse it.
// Returns false when the connection still waits for its next bytes.
bool answerEntry(PendingRefusal* entry) {
    Connection* record = &entry->record;
    if (record->tls && !tlsEstablished(record->tls)) {
        int step = tlsHandshakeStep(record->tls, entry->deadlineMs);
        if (step < 0) return true;
        // The request follows the handshake's last flight, unless it came with it.
        if (step == 0 || !tlsHasPending(record->tls)) return false;
    }
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    if (readRequest(record, &path, &query, &headers, true)) {
        sendStatus(record, "503 Service Unavailable", 0, nullptr);
    }
    freeText(&path);
    freeText(&query);
    freeText(&headers);
    return true;
}

// Closes the entries whose wait is over; the milliseconds until the next
// one's is, at most a whole request wait.
int closeOverdue(uint64_t now) {
    std::lock_guard<std::mutex> hold(refusalLock);
    uint64_t next = now + requestWaitMs;
    for (PendingRefusal& entry : pending) {
        if (!entry.used || entry.busy) continue;
        if (entry.deadlineMs <= now) {
            closeEntry(&entry);
        } else if (entry.deadlineMs < next) {
            next = entry.deadlineMs;
        }
    }
    return static_cast<int>(next - now);
}

int runRefusals(void*) {
    int waitMs = requestWaitMs;
    for (;;) {
        uint64_t token = 0;
        int ready = readySetWait(refusalSet, waitMs, &token);
        if (ready < 0) break;
        if (ready > 0) {
            int index = static_cast<int>(token & 0xFFu);
            PendingRefusal* entry = nullptr;
            {
                std::lock_guard<std::mutex> hold(refusalLock);
                if (index < pendingRefusalCount && pending[index].used && !pending[index].busy &&
                    pending[index].generation == static_cast<uint32_t>(token >> 8)) {
                    entry = &pending[index];
                    entry->busy = true;
                }
            }
            if (entry) {
                if (answerEntry(entry)) {
                    std::lock_guard<std::mutex> hold(refusalLock);
                    closeEntry(entry);
                } else {
                    rearmEntry(index);
                }
            }
        }
        waitMs = closeOverdue(clockMonotonicMs());
    }
    std::lock_guard<std::mutex> hold(refusalLock);
    for (PendingRefusal& entry : pending) {
        if (entry.used && !entry.busy) closeEntry(&entry);
    }
    releaseWorkerCaches();
    return 0;
}

// Under the lock: the refusals' set and thread, started on first use.
bool refusalsRunning() {
    if (!refusalSet) refusalSet = readySetOpen();
    if (refusalSet && !refusalThread) refusalThread = threadStart(runRefusals, nullptr);
    return refusalSet && refusalThread;
}

}  // namespace

void refuseConnectionLater(const Connection* record) {
    std::lock_guard<std::mutex> hold(refusalLock);
    int index = -1;
    int oldest = -1;
    for (int i = 0; i < pendingRefusalCount && index < 0; ++i) {
        if (!pending[i].used) {
            index = i;
        } else if (!pending[i].busy && (oldest < 0 || pending[i].order < pending[oldest].order)) {
            oldest = i;
        }
    }
    if (index < 0 && oldest >= 0) {
        closeEntry(&pending[oldest]);
        index = oldest;
    }
    if (index < 0 || !refusalsRunning()) {
        tlsCloseSession(record->tls);
        netShutdownClose(record->socket);
        return;
    }
    PendingRefusal* entry = &pending[index];
    entry->record = *record;
    initText(&entry->record.requestLine, nullptr);
    entry->used = true;
    entry->busy = false;
    entry->order = nextOrder++;
    // A handshake has its wait from the acceptance, as in a slot.
    entry->deadlineMs = (record->tls ? tlsOpenedAt(record->tls) : clockMonotonicMs()) + requestWaitMs;
    ++entry->generation;
    if (!readySetAdd(refusalSet, entry->record.socket, tokenOf(index, entry->generation))) closeEntry(entry);
}

void stopRefusals(int waitMs) {
    ThreadHandle thread;
    {
        std::lock_guard<std::mutex> hold(refusalLock);
        thread = refusalThread;
        refusalThread = 0;
        if (refusalSet) readySetWakeAll(refusalSet);
    }
    if (!thread) return;
    threadWait(thread, waitMs);
    threadRelease(thread);
}
