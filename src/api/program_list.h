// /api/programList: the reservations Korvane will still start, earliest
// first (higher priority first at the same start), each with its channel
// name and a mark that says whether it can be recorded.
#pragma once

#include <cstdint>

#include "http/request_context.h"
#include "korvane/channel_table.h"

struct sqlite3;

// Reservations that overlap in time within one tuner pool (satellite or
// terrestrial), as whole-minute intervals.
struct TunerPool {
    int64_t* bounds;  // start, end pairs, from allocateBlock
    int32_t count;    // intervals
    int32_t capacity;
};

// Whether a reservation from `start` to `end` fits beside the intervals
// already in the pool (fewer than `capacity` overlap it); the interval,
// truncated to whole local minutes, joins the pool either way.
bool fitsInPool(TunerPool* pool, int64_t start, int64_t end, uint32_t capacity);
void freeTunerPool(TunerPool* pool);

// The four marks: disabled, guide event missing, can be recorded, conflict.
extern const char markDisabled[];
extern const char markEventMissing[];
extern const char markFits[];
extern const char markConflict[];

// Appends to the empty `body` the list of the reservations in `database`
// that start after `now`, each marked against pools of
// 2 x `hostCapacity` + 2 tuners. The text is failed (failText) when a pool
// could not keep an interval, since every later mark would be wrong.
void listReservations(sqlite3* database, const ChannelTable* channels, const HostSettings* hostSettings,
                      uint32_t hostCapacity, int64_t now, TextBuffer* body);

// Answers the list with the capacity Korvane last reported (hostLastCapacity).
void handleProgramList(RequestContext* context);
