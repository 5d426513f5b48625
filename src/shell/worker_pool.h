// The worker threads that serve the connection slots (slot_table.h), and
// the policy of how many of them wait in the ready set at once. A worker
// waits in the set, serves the one request it is woken for and puts the
// connection back; a request in progress has its thread to itself, so a
// slow client delays nobody else. Threads are started as connections first
// need them, up to one per slot, and kept; those not allowed in the set
// wait aside. Portable; the shells and the acceptor call these from the
// main thread.
#pragma once

// Forgets every worker thread and any earlier shutdown (at start-up, before
// the first connection).
void clearWorkerPool();

// Starts workers until `wanted` run (one whose thread has ended is released
// first). False when none runs at all, so nobody would serve a connection.
bool ensureWorkers(int wanted);

// A connection has just taken a slot (claimFreeSlot), with `occupiedBefore`
// slots occupied before it: wakes a worker waiting aside when the pool's
// policy wants one more in the ready set (or one to watch for stuck
// requests).
void wakeWorkerForConnection(int occupiedBefore);

// Reap timer: releases the worker threads that have ended (a worker ends
// only at shutdown; one that ended otherwise is started anew when needed).
void reapWorkers();

// Shutdown: tells every worker to end; an idle one ends at once, one
// serving a request gets up to `waitMs`, and one still running after that
// is left to end with the process. From the call on, no worker begins a
// request: a connection it meets is ended unanswered.
void stopWorkers(int waitMs);
