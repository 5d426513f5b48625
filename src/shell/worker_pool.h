// The worker threads that serve the connection slots (slot_table.h), and
// the policy of how many of them wait in each ready set at once. A worker
// waits in its group's set, serves the one request it is woken for and puts the
// connection back; a request in progress has its thread to itself, so a
// slow client delays nobody else. Threads are started as connections first
// need them, up to one per slot, and kept; those not allowed in the set
// wait aside. Portable; the shells and the acceptor call these from the
// main thread.
#pragma once

// Forgets every worker thread and any earlier shutdown, and plans the
// groups of workers, one per ready set, from the cores the process may run
// on (at start-up, before the first connection).
void clearWorkerPool();

// Opens the slot table with one ready set per group (openSlotTable); false
// while the system refuses one.
bool openWorkerSlots();

// Starts workers of the group of free slot `index` until one runs for each
// occupied slot of its ready set and one for this (one whose thread has
// ended is released first). False when none runs at all in that group, so
// nobody would serve the connection.
bool ensureWorkers(int index);

// A connection has just taken slot `index` (claimFreeSlot): wakes a worker
// of its group waiting aside when the pool's policy wants one more in the
// ready set (or one to watch for stuck requests).
void wakeWorkerForConnection(int index);

// Reap timer: releases the worker threads that have ended (a worker ends
// only at shutdown; one that ended otherwise is started anew when needed).
void reapWorkers();

// Shutdown: tells every worker to end; an idle one ends at once, one
// serving a request gets up to `waitMs`, and one still running after that
// is left to end with the process. From the call on, no worker begins a
// request: a connection it meets is ended unanswered.
void stopWorkers(int waitMs);
