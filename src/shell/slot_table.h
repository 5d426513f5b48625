// The 20 connection slots and the ready sets their waiting connections sit
// in. A connection holds its slot from its acceptance to its end; between
// two requests it holds no thread. The slots are dealt among a few ready
// sets (slot i to set i % readySetCount), each served by its own workers:
// one set waited on by every core's thread makes them queue on the set's
// lock at each report and each re-arming. Each slot is a small state
// machine:
//
//   free --claimFreeSlot (acceptor)--> serving --awaitNextRequest--> waiting
//   waiting --claimReportedSlot / endIdleSlots (one worker wins)--> serving
//   serving --serveSlot, connection ends--> free
//
// Only the owner of a serving slot touches its connection. Whoever moves a
// slot from waiting to serving must win a compare-and-swap on the slot's
// state word, which carries a generation: a ready-set report or an idle
// check meant for an earlier wait can never take the slot from its current
// owner. Portable; the acceptor and the worker pool are its only users.
#pragma once

#include <cstdint>

struct Connection;

const int connectionSlotCount = 20;

// The most ready sets the slots are dealt among.
const int maxReadySets = 8;

// Opens `readySets` ready sets (1 to maxReadySets) on first use; the count
// is fixed from then on. False while the system refuses one (no connection
// can then be served). Main thread.
bool openSlotTable(int readySets);

// The ready sets the slots are dealt among (1 before openSlotTable), and
// the one slot `index` belongs to.
int readySetCount();
int readySetOfSlot(int index);

// The first free slot's index, or -1 when every slot holds a connection.
int findFreeSlot();

// True when some slot's connection is sending its last answer, so that slot
// is about to be free.
bool anySlotEnding();

// Slots of ready set `set` holding a connection now, whether it is being
// served or waits.
int occupiedSlotCount(int set);

// True when any slot of ready set `set` holds a connection.
bool anySlotOccupied(int set);

// The occupied slots of ready set `set` and, of those, the ones whose
// connection has served a request and waits for another (kept alive).
void countOccupiedSlots(int set, int* occupied, int* kept);

// The acceptor takes free slot `index` (from findFreeSlot) for a new
// connection: the slot counts as occupied from now on.
void claimFreeSlot(int index);

// Moves the accepted connection `record` into slot `index`, which the
// caller claimed, and puts it in the ready set for its first request (or
// ends it when the set refuses it). The record's buffers stay the caller's.
void startSlot(int index, const Connection* record);

// Waits up to `waitMs` for a report from ready set `set`: 1 with `*token`
// set, 0 when the time passed, -1 at shutdown (or when the wait failed).
int waitForSlotReport(int set, int waitMs, uint64_t* token);

// Takes the slot a report names, when the report is still current: its
// index, now serving and owned by the caller, or -1 (a stale report).
int claimReportedSlot(uint64_t token);

// Serves the next request of slot `index`, which the caller owns, then puts
// the connection back in the ready set or ends it. True when that ended a
// connection which had been kept for more than one request.
bool serveSlot(int index);

// Serves slot `index` (owned by the caller) on behalf of endIdleSlots.
typedef void (*SlotServe)(void* context, int index);

// Ends the waiting connections of ready set `set` whose idle time is up;
// one whose request has come in meanwhile (it found every worker busy) is
// served through `serve` instead. Returns the milliseconds until the next
// one's time is up, at most a whole request wait.
int endIdleSlots(int set, SlotServe serve, void* context);

// From beginQuitting on, serveSlot ends each connection it meets unserved;
// clearQuitting forgets an earlier shutdown (before any worker runs).
void beginQuitting();
void clearQuitting();
bool serverQuitting();

// Every waiter in every ready set, now and later, returns -1: for shutdown.
void wakeAllSlotWaiters();
