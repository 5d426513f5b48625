// Implements program_list.h.
#include "api/program_list.h"

#include "api/answer.h"
#include "api/database.h"
#include "api/local_time.h"
#include "foundation/allocation.h"
#include "korvane/host_window.h"
#include "korvane/service_key.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"

// Builds the answer of the reservation list by reading t_program in start order and judging each
// row against the rows before it. Every enabled reservation goes through fitsInPool, which counts
// the overlaps in one of two pools and then adds the interval, so a row's mark depends on the
// order of the query. Where two reservations compete, the one read first gets the place. The pools
// live for one request and start empty each time.
const char markDisabled[] = "\xE2\x80\x95";      // U+2015
const char markEventMissing[] = "\xEF\xBC\x9F";  // U+FF1F
const char markFits[] = "\xE2\x97\x8B";          // U+25CB
const char markConflict[] = "\xC3\x97";          // U+00D7

bool fitsInPool(TunerPool* pool, int64_t start, int64_t end, uint32_t capacity) {
    start = truncateToMinute(start);
    end = truncateToMinute(end);
    uint32_t overlapping = 0;
    for (int32_t i = 0; i < pool->count; ++i) {
        // Intervals that only touch do not overlap.
        if (pool->bounds[2 * i + 1] > start && pool->bounds[2 * i] < end) ++overlapping;
    }
    if (pool->count == pool->capacity) {
        int32_t grown = pool->capacity ? pool->capacity * 2 : 16;
        int64_t* bounds =
            static_cast<int64_t*>(resizeBlock(pool->bounds, sizeof(int64_t) * 2 * static_cast<size_t>(grown)));
        if (bounds) {
            pool->bounds = bounds;
            pool->capacity = grown;
        }
    }
    // Out of memory the interval is not kept; this one is judged all the same.
    if (pool->count < pool->capacity) {
        pool->bounds[2 * pool->count] = start;
        pool->bounds[2 * pool->count + 1] = end;
        ++pool->count;
    }
    return overlapping < capacity;
}

void freeTunerPool(TunerPool* pool) {
    releaseBlock(pool->bounds);
    pool->bounds = nullptr;
    pool->count = 0;
    pool->capacity = 0;
}

// Whether the guide still has the event a reservation points at.
static bool guideEventExists(sqlite3_stmt* count, uint32_t serviceKey, uint16_t eid) {
    // Without the statement no event can be confirmed, so rows with an event id get the missing
    // mark.
    if (!count) return false;
    // One statement serves all rows, and SQLite accepts new bindings only after a reset.
    resetStatement(count);
    bindInt64(count, 1, serviceKey);
    bindInt64(count, 2, eid);
    return nextRow(count) && columnCount(count) == 1 && columnInt64(count, 0) != 0;
}

void listReservations(sqlite3* database, const ChannelTable* channels, const HostSettings* hostSettings,
                      uint32_t hostCapacity, int64_t now, TextBuffer* body) {
    beginList(body);
    // The rows are read by position: id, sid, eid, stime, length, title,
    // repeat, flg1, flg2, flg3.
    sqlite3_stmt* reservations = prepareStatement(database, "select * from t_program where stime>? order by stime, flg3 desc;");
    sqlite3_stmt* count = prepareStatement(database, "select count(eid) from t_event where sid=? and eid=?;");
    TunerPool satellite = {nullptr, 0, 0};
    TunerPool terrestrial = {nullptr, 0, 0};
    uint32_t capacity = 2 * hostCapacity + 2;
    // An interval a pool could not keep would make later marks wrong.
    bool poolLost = false;
    if (reservations && columnCount(reservations) == 10) {
        bindInt64(reservations, 1, static_cast<uint32_t>(now));
        int rows = 0;
        while (nextRow(reservations)) {
            int32_t id = columnInt32(reservations, 0);
            uint32_t serviceKey = static_cast<uint32_t>(columnInt32(reservations, 1));
            uint16_t eid = static_cast<uint16_t>(columnInt64(reservations, 2));
            int64_t start = columnInt32(reservations, 3);
            int64_t length = columnInt32(reservations, 4);
            int32_t flg1 = columnInt32(reservations, 7);
            const char* mark;
            if (flg1 >= 4) {
                mark = markDisabled;  // takes no place in its pool
            } else {
                bool exists = eid == 0 || guideEventExists(count, serviceKey, eid);
                TunerPool* pool = serviceKey < firstTerrestrialServiceKey || serviceKey > lastTerrestrialServiceKey
                                        ? &satellite
                                        : &terrestrial;
                int32_t kept = pool->count;
                bool fits = fitsInPool(pool, start, start + length, capacity);
                if (pool->count == kept) poolLost = true;
                mark = !exists ? markEventMissing : fits ? markFits : markConflict;
            }
            beginRow(body, &rows);
            appendChar(body, '[');
            appendSigned(body, id);
            appendChar(body, ',');
            appendUnsigned(body, serviceKey);
            appendChar(body, ',');
            appendUnsigned(body, eid);
            appendChar(body, ',');
            appendUnsigned(body, static_cast<uint64_t>(start));
            appendChar(body, ',');
            appendUnsigned(body, static_cast<uint64_t>(length));
            appendChar(body, ',');
            appendJsonString(body, lookupChannelName(channels, hostSettings, serviceKey, false));
            appendChar(body, ',');
            int32_t titleLength;
            const char* title = columnTextLength(reservations, 5, &titleLength);
            appendJsonString(body, title, titleLength);
            appendChar(body, ',');
            appendSigned(body, columnInt32(reservations, 6));
            appendChar(body, ',');
            appendSigned(body, columnInt32(reservations, 8));
            appendChar(body, ',');
            appendSigned(body, columnInt32(reservations, 9));
            appendText(body, ",\"");
            appendText(body, mark);
            appendText(body, "\"]");
        }
    }
    freeTunerPool(&satellite);
    freeTunerPool(&terrestrial);
    finishStatement(count);
    finishStatement(reservations);
    appendChar(body, ']');
    if (poolLost) failText(body);
}

void handleProgramList(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    TextBuffer body;
    initText(&body, nullptr);
    sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
    // Read once, so that every mark of this list is measured against the
    // same number even when a live check answers meanwhile.
    listReservations(database, &snapshot->channels, &snapshot->hostSettings, hostLastCapacity(), clockNow(), &body);
    closeHostDatabase(database);
    answerBody(context, &body, emptyListAnswer);
    freeText(&body);
}
