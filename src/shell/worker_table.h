// The table of 20 worker threads and the acceptance of one connection.
// Portable: both shells (poll loop, window procedure) call these from the
// main thread, which alone writes the table.
#pragma once

#include "platform/net.h"

const int workerSlotCount = 20;

// Empties every slot (at window creation).
void clearWorkerTable();

// Accepts one connection from `listener` and hands it to a free worker, or,
// when all 20 are busy, reads and answers it "503 Service Unavailable" on
// the calling thread. The caller restarts the nonce timer afterwards.
// Returns false when accept itself failed (the event is dropped).
bool acceptConnection(SocketHandle listener);

// Reap timer: releases the slots of workers that have ended.
void reapWorkers();

// Shutdown: gives each running worker up to `waitMs` to end; a worker still
// running after that is left to end with the process.
void stopWorkers(int waitMs);

// Workers running now (for tests and trace).
int busyWorkerCount();
