// The table of 20 connection slots, the worker threads that serve them, and
// the acceptance of one connection. A connection holds its slot from its
// acceptance to its end; a worker thread serves one request of it at a
// time. Workers are started as connections first need them and kept.
// Portable: both shells (poll loop, window procedure) call these from the
// main thread.
#pragma once

#include "platform/net.h"

struct TlsKeys;

const int workerSlotCount = 20;

// Forgets every worker thread and any earlier shutdown (at window creation).
void clearWorkerTable();

// Accepts one connection from `listener` (the HTTPS port's when `keys` is
// not null: its requests then come over TLS with those keys, the handshake
// made by the worker that serves its first request) and gives it a free slot, whose
// requests the workers then serve, or, when all 20 slots hold a connection,
// reads and answers it "503 Service Unavailable" on
// the calling thread. The caller restarts the nonce timer afterwards.
// Returns false when accept itself failed (the event is dropped).
bool acceptConnection(SocketHandle listener, TlsKeys* keys = nullptr);

// Reap timer: releases the worker threads that have ended (a worker ends
// only at shutdown; one that ended otherwise is started anew when needed).
void reapWorkers();

// Shutdown: tells every worker to end; an idle one ends at once, one
// serving a request gets up to `waitMs`, and one still running after that
// is left to end with the process. From the call on, no worker begins a
// request: a connection it meets is ended unanswered.
void stopWorkers(int waitMs);

// Slots holding a connection now (for tests and trace).
int busyWorkerCount();
