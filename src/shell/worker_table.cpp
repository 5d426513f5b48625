// Implements worker_table.h: the 20 worker slots and acceptance.
#include "shell/worker_table.h"

#include <cstdio>
#include <cstring>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/thread.h"

static ThreadHandle workerTable[workerSlotCount];

void clearWorkerTable() {
    for (ThreadHandle& slot : workerTable) slot = 0;
}

static int workerEntry(void* argument) {
    return runConnection(static_cast<Connection*>(argument));
}

// A slot is free when empty or when its thread has ended; an ended thread's
// handle is released before the slot is reused.
static int findFreeSlot() {
    for (int i = 0; i < workerSlotCount; ++i) {
        if (!workerTable[i]) return i;
        if (threadHasEnded(workerTable[i])) {
            threadRelease(workerTable[i]);
            workerTable[i] = 0;
            return i;
        }
    }
    return -1;
}

// All slots busy: the main thread reads the request itself and refuses it.
static void refuseConnection(Connection* record) {
    printf("503\n");
    fflush(stdout);
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    if (readRequest(record, &path, &query, &headers)) {
        sendStatus(record, "503 Service Unavailable", 0, nullptr);
    }
    netShutdownClose(record->socket);
    freeText(&path);
    freeText(&query);
    freeText(&headers);
}

bool acceptConnection(SocketHandle listener) {
    Connection record;
    memset(static_cast<void*>(&record), 0, sizeof record);
    initText(&record.requestLine, nullptr);
    record.socket = netAccept(listener, &record.peer);
    if (record.socket == invalidSocket) return false;

    int slot = findFreeSlot();
    if (slot >= 0) {
        HandOver handOver;
        handOver.done = false;
        record.handOver = &handOver;
        ThreadHandle thread = threadStart(workerEntry, &record);
        if (thread) {
            workerTable[slot] = thread;
            // The record lives on this stack until the worker holds its copy.
            waitHandOver(&handOver);
        } else {
            // No thread means no hand-over will come; closing is enough.
            netShutdownClose(record.socket);
        }
    } else {
        refuseConnection(&record);
    }
    freeText(&record.requestLine);
    return true;
}

void reapWorkers() {
    for (ThreadHandle& slot : workerTable) {
        if (slot && threadHasEnded(slot)) {
            threadRelease(slot);
            slot = 0;
        }
    }
}

void stopWorkers(int waitMs) {
    for (ThreadHandle& slot : workerTable) {
        if (!slot) continue;
        if (!threadHasEnded(slot)) threadWait(slot, waitMs);
        threadRelease(slot);
        slot = 0;
    }
}

int busyWorkerCount() {
    int busy = 0;
    for (ThreadHandle slot : workerTable) {
        if (slot && !threadHasEnded(slot)) ++busy;
    }
    return busy;
}
