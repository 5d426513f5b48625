// The table of 20 worker slots and the acceptance of one connection. A
// slot's thread is started when the slot is first used and kept between
// connections. Portable: both shells (poll loop, window procedure) call
// these from the main thread, which alone writes the table.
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

// Reap timer: releases the slots whose thread has ended (a slot's thread
// ends only at shutdown; one that ended otherwise is started anew).
void reapWorkers();

// Shutdown: tells every slot's thread to end; one waiting for a connection
// ends at once, one serving gets up to `waitMs`, and one still running after
// that is left to end with the process.
void stopWorkers(int waitMs);

// Slots holding a connection now (for tests and trace).
int busyWorkerCount();
