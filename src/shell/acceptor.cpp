// Implements acceptor.h: accepting, taking a slot for the connection, and
// refusing it with 503 when every slot is occupied.
#include "shell/acceptor.h"

#include <cstdio>
#include <cstring>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/tls.h"
#include "shell/slot_table.h"
#include "shell/worker_pool.h"

namespace {

// How long the acceptor waits for a slot whose last answer is on its way.
const int endingWaitMs = 50;

// All slots occupied: the main thread reads the request itself and refuses
// it. Closes the connection; the record's requestLine stays the caller's.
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

    bool servable = openSlotTable();
    int index = findFreeSlot();
    // A slot whose connection is answering its last request is all but
    // free: a client that reconnects the moment it has that answer is not
    // refused for the log line still being written. The wait is bounded, for
    // a last answer that is slow to leave.
    for (int waited = 0; index < 0 && anySlotEnding() && waited < endingWaitMs; ++waited) {
        clockSleepMs(1);
        index = findFreeSlot();
    }
    int occupied = occupiedSlotCount();
    if (index >= 0 && servable && ensureWorkers(occupied + 1)) {
        // The acceptor owns the free slot until it is put in the ready set;
        // claimed first, so that the pool's policy counts it.
        claimFreeSlot(index);
        wakeWorkerForConnection(occupied);
        startSlot(index, &record);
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
