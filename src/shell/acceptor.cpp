// Implements acceptor.h: accepting, taking a slot for the connection, and
// refusing it with 503 when every slot is occupied.
#include "shell/acceptor.h"

#include <cstdio>
#include <cstring>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/diagnostic_output.h"
#include "platform/tls.h"
#include "shell/acceptor_refusals.h"
#include "shell/slot_table.h"
#include "shell/worker_pool.h"

namespace {

// How long the acceptor waits for a slot whose last answer is on its way.
const int endingWaitMs = 50;
// That wait ran out, and no slot has come free since: the ending slots are
// slow ones (a last answer nobody reads), and waiting for them again at
// each refusal would hold the acceptor 50 ms a time.
bool endingWaitRanOut = false;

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

    bool servable = openWorkerSlots();
    int index = findFreeSlot();
    // A slot whose connection is answering its last request is all but
    // free: a client that reconnects the moment it has that answer is not
    // refused for the log line still being written. The wait is bounded, for
    // a last answer that is slow to leave.
    if (index >= 0) endingWaitRanOut = false;
    for (int waited = 0; index < 0 && !endingWaitRanOut && anySlotEnding(); ++waited) {
        if (waited == endingWaitMs) {
            endingWaitRanOut = true;
            break;
        }
        clockSleepMs(1);
        index = findFreeSlot();
    }
    if (index >= 0 && servable && ensureWorkers(index)) {
        // The acceptor owns the free slot until it is put in the ready set;
        // claimed first, so that the pool's policy counts it.
        claimFreeSlot(index);
        wakeWorkerForConnection(index);
        startSlot(index, &record);
    } else if (index >= 0) {
        // Nobody would serve it; closing is enough.
        tlsCloseSession(record.tls);
        netShutdownClose(record.socket);
    } else {
        // The request is read and refused on the refusals' thread: a client
        // that connects and sends nothing must not hold the acceptor.
        writeDiagnostic("503\n", 4);
        refuseConnectionLater(&record);
    }
    freeText(&record.requestLine);
    return true;
}
