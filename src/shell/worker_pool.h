// The worker threads that serve the connection slots (slot_table.h), and
// the policy of how many of them wait in each ready set at once. A worker
// waits in its group's set, serves the one request it is woken for and puts the
// connection back; a request in progress has its thread to itself, so a
// slow client delays nobody else. Threads are started as connections first
// need them, up to one per slot, and kept; those not allowed in the set
// wait aside. Portable; the shells and the acceptor call these from the
// main thread, and from the worker that accepts a connection where the
// workers take the HTTP listener's connections themselves.
#pragma once

#include <cstdint>

#include "platform/net.h"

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

// Hands the HTTP listener to the workers, who then accept its connections
// themselves (acceptConnection, on the thread that took the report), so
// that the main thread no longer wakes for each one; the caller stops
// watching it. False where the system's ready set cannot take a listener
// (the caller goes on accepting itself). Main thread, before the first
// connection.
bool workersTakeListener(SocketHandle listener);

// True while the workers accept from the listener; false again once a
// failure left it with nobody to accept from it (the main thread then
// watches it again).
bool workersHoldListener();

// Takes the listener back: once this returns, no worker uses it (the
// caller may close it). Main thread.
void workersDropListener();

// clockMonotonicMs of the last connection the workers accepted, 0 before
// the first: the nonce timer's restart (it counts from each accepted
// connection).
uint64_t workersLastAcceptMs();

// Reap timer: releases the worker threads that have ended (a worker ends
// only at shutdown; one that ended otherwise is started anew when needed).
void reapWorkers();

// Shutdown: tells every worker to end; an idle one ends at once, one
// serving a request gets up to `waitMs`, and one still running after that
// is left to end with the process. From the call on, no worker begins a
// request: a connection it meets is ended unanswered.
void stopWorkers(int waitMs);
