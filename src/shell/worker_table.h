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

// As acceptConnection, but a connection given a slot stays on the calling
// thread until its first bytes (or its end) have come: the caller polls the
// held sockets and hands each on with releaseHeldConnection. Woken to a
// request it can read at once, the slot's thread does not sleep a second time
// for it; one wait on the main thread covers many new connections.
bool acceptConnectionHeld(SocketHandle listener);

// The sockets of the held connections (at most workerSlotCount) into
// `sockets`, their count, and in `firstDueMs` the earliest moment one of them
// is overdue (0 when none is held).
int heldConnections(SocketHandle* sockets, uint64_t* firstDueMs);

// Hands the held connection on `socket` to its slot's thread.
void releaseHeldConnection(SocketHandle socket);

// Ends the held connections whose first request has not come within the
// wait a slot's thread gives it, as that thread would: closed unanswered.
void endOverdueConnections(uint64_t nowMs);

// Reap timer: releases the slots whose thread has ended (a slot's thread
// ends only at shutdown; one that ended otherwise is started anew).
void reapWorkers();

// Shutdown: tells every slot's thread to end; one waiting for a connection
// ends at once, one serving gets up to `waitMs`, and one still running after
// that is left to end with the process.
void stopWorkers(int waitMs);

// Slots holding a connection now (for tests and trace).
int busyWorkerCount();
