// Implements event_list.h.
#include "api/event_list.h"

#include "api/answer.h"
#include "api/database.h"
#include "api/local_time.h"
#include "api/param_text.h"
#include "foundation/allocation.h"
#include "foundation/query.h"
#include "korvane/service_key.h"
#include "snapshot/snapshot.h"

// Both handlers read the same columns: a.sid, a.eid, a.stime, a.length,
// a.title, a.texts, a.items, a.gen1 and the joined reservation's b.flg1.
//
// The day statement, in four forms: an outline or detail that the answer
// leaves empty is not read (null in its place), so the sort does not carry
// long texts nobody prints. The unary plus on the two start-time terms
// changes no result; it keeps SQLite from answering the day by walking an
// index on the start time from the beginning of the whole guide (every
// service's events up to the day's end, hundreds of milliseconds on a
// large guide), so that it looks the service's own events up by service and
// sorts that day's few.
//
// The statements are put together from their parts at compile time, so the
// four forms cannot drift apart in anything but the two texts.
#define ZL_EVENT_SELECT(texts, items)                                                                 \
    "select a.sid,a.eid,a.stime,a.length,a.title," texts "," items ",a.gen1,b.flg1 from t_event a" \
    " left outer join t_program b on a.sid=b.sid and a.eid=b.eid"
#define ZL_DAY_RANGE " where a.sid=? and a.stime+a.length>? and +a.stime<? order by +a.stime;"

static const char* dayStatement(bool withOutline, bool withDetail) {
    static const char* const forms[4] = {
        ZL_EVENT_SELECT("null", "null") ZL_DAY_RANGE,
        ZL_EVENT_SELECT("a.texts", "null") ZL_DAY_RANGE,
        ZL_EVENT_SELECT("null", "a.items") ZL_DAY_RANGE,
        ZL_EVENT_SELECT("a.texts", "a.items") ZL_DAY_RANGE,
    };
    return forms[(withOutline ? 1 : 0) + (withDetail ? 2 : 0)];
}
static const char* const detailStatement = ZL_EVENT_SELECT("a.texts", "a.items") " where a.sid=? and a.eid=?;";
#undef ZL_EVENT_SELECT
#undef ZL_DAY_RANGE
static const int eventColumns = 9;

// Keeps 0 free for "no reservation" by shifting flg1 up by one: 0 gives 1, 1 gives 2, 2 gives 3.
// The value 4 is not shifted, so 3 and 4 both give 4.
uint32_t reservationMark(bool reserved, uint32_t flg1) {
    if (!reserved) return 0;
    return flg1 == 4 ? 4 : flg1 + 1;
}

// Keeps what lies above the low four bits of gen1: 117 (0x75) gives 7. A NULL column reads as 0
// and so gives genre 0.
static uint8_t genreOf(sqlite3_stmt* statement) {
    return static_cast<uint8_t>(static_cast<uint32_t>(columnInt64(statement, 7)) / 16);
}

// An event without a matching t_program row gets NULL for b.flg1 from the outer join, which is how
// "not reserved" is told from a reservation whose flg1 is 0. Reading the number alone would give 0
// for both.
static uint32_t markOf(sqlite3_stmt* statement) {
    return reservationMark(!columnIsNull(statement, 8), static_cast<uint32_t>(columnInt64(statement, 8)));
}

// Finds the lane for the range top..bottom and narrows older items that overlap it. Lanes share a
// width of 120. The result is 0 when nothing overlaps, else 2, 3 or 4; lane 1 is only ever given
// to an older full-width item that has to make room. The new item must already be the last of
// `count`, since the walk starts at the one before it, and the caller sets the new item's own left
// and width from the result.
int32_t placeInLane(TimetableItem* items, int32_t count, int32_t top, int32_t bottom) {
    int32_t result = 0;
    int32_t narrowest = 0;
    for (int32_t i = count - 2; i >= 0; --i) {
        TimetableItem* e = &items[i];
        if (e->left < 0 || e->left >= 120) break;
        int32_t eEnd = e->top + e->height;
        // Items that merely touch do not overlap: one ending at 120 leaves a new one starting at
        // 120 at full width.
        if (eEnd <= top || e->top >= bottom) continue;
        if (result == 0) {
            // The first overlapping item, the newest, decides the new lane.
            if (e->lane == 3) {
                result = 4, narrowest = 30;
            } else if (e->lane == 2) {
                result = 3, narrowest = 40;
            } else {
                result = 2, narrowest = 60;
            }
        }
        // `narrowest` is the width of the first column in the new division. An item whose right
        // edge already lies within it needs no further narrowing: a lane-1 item of width 40 is
        // passed over when the result is 3, but one of width 60 goes on to be cut to 40.
        if (e->left + e->width <= narrowest) continue;
        bool widen = false;
        switch (e->lane) {
        case 0:
            e->lane = 1;
            e->width = 60;
            break;
        case 1:
            if (result == 3) e->width = 40;
            if (result == 4) e->width = 30;
            break;
        case 2: {
            // The second column begins where the first ends, so one number serves as both left and
            // width: 40 for three columns, 30 for four. A result of 2 gives size 0 and leaves the
            // item alone, and an equal width means it was moved before.
            int32_t size = result == 3 ? 40 : result == 4 ? 30 : 0;
            if (size != 0 && e->width != size) {
                e->width = size;
                e->left = size;
                widen = true;
            }
            break;
        }
        case 3:
            // A lane-3 item starts out at 80..120. It moves to 60..90, which leaves 90..120 for
            // lane 4. A width of 30 shows that it has moved already.
            if (e->width != 30) {
                e->left = 60;
                e->width = 30;
                widen = true;
            }
            break;
        default: break;
        }
        // Example: A covers 0..120 in lane 1 (width 60), B covers 60..180 in lane 2, and a new C
        // starts at 130. C gets lane 3 and B moves to left 40, width 40. A does not reach C, but
        // with `top` lowered to 60 it is still found and cut to 40; otherwise A and B would be
        // drawn over each other.
        if (widen) {
            // Items further back are measured against the moved item too.
            if (e->top < top) top = e->top;
            if (eEnd > bottom) bottom = eEnd;
        }
    }
    return result;
}

// Turns local times into minutes counted from 5:00. Hours before five come out negative, and a
// calendar day other than the view's adds 1440: 01:30 after midnight is -240 + 30 + 1440 = 1230.
// The end is not cut off at 1440, so an event running past the next 5:00 keeps its full length.
void timetableMinutes(int64_t start, int64_t dayStart, int dayStartDay, const CalendarTime* localStart,
                      const CalendarTime* localEnd, int32_t* startMinute, int32_t* endMinute) {
    *startMinute = (localStart->hour - 5) * 60 + localStart->minute + (localStart->day != dayStartDay ? 1440 : 0);
    // Must follow the calculation above: an event begun at 23:30 the evening before has another
    // calendar day and would come out as 2550. It is shown from the top of the day instead.
    if (start < dayStart) *startMinute = 0;
    *endMinute = (localEnd->hour - 5) * 60 + localEnd->minute + (localEnd->day != dayStartDay ? 1440 : 0);
}

// The growing list of one answer's items.
struct Timetable {
    TimetableItem* items;
    int32_t count;
    int32_t capacity;
    bool failed;  // an item was lost to a failed allocation
};

static TimetableItem* addItem(Timetable* table) {
    if (table->count == table->capacity) {
        int32_t capacity = table->capacity ? table->capacity * 2 : 64;
        TimetableItem* grown = static_cast<TimetableItem*>(
            resizeBlock(table->items, sizeof(TimetableItem) * static_cast<size_t>(capacity)));
        if (!grown) {
            table->failed = true;
            return nullptr;
        }
        table->items = grown;
        table->capacity = capacity;
    }
    return &table->items[table->count++];
}

// Escapes column `column` into the text store; its place in `at`/`length`.
// A store that failed stays failed, and the handler then answers nothing
// from it: no slice can point into text that was lost.
static void storeText(TextBuffer* store, sqlite3_stmt* statement, int column, int32_t* at, int32_t* length) {
    // The text is remembered by its offset, not by a pointer, because the store's memory may move
    // as later texts are added. The copy is needed because SQLite's own text lasts only until the
    // next step.
    int32_t before = store->length;
    int32_t bytes;
    const char* text = columnTextLength(statement, column, &bytes);
    if (bytes > 0) {
        makeRoom(store, bytes + bytes / 4);
        appendJsonEscaped(store, text, bytes);
    }
    *at = store->length >= before ? before : 0;
    *length = store->length >= before ? store->length - before : 0;
}

// What stays the same for every service of one request. dayStartDay is the local calendar day of
// dayStart, against which timetableMinutes tells times after midnight.
struct DayView {
    int64_t dayStart;
    int dayStartDay;
    bool withOutline;
    bool withDetail;
};

// Adds the events of one service for the day; the number added.
static int32_t addServiceEvents(sqlite3_stmt* statement, uint32_t serviceKey, const DayView* view,
                                Timetable* table, TextBuffer* store) {
    // One prepared statement serves all services of the channel: it has to be reset before new
    // values can be bound after a run.
    resetStatement(statement);
    bindInt64(statement, 1, serviceKey);
    bindInt64(statement, 2, view->dayStart);
    // The window takes events that end after the day's start and begin before the next day's, so
    // one that crosses the boundary appears in both days.
    bindInt64(statement, 3, view->dayStart + 86400);
    int32_t added = 0;
    while (nextRow(statement)) {
        TimetableItem* item = addItem(table);
        // Out of memory ends the reading, and the items gathered so far are still answered.
        if (!item) break;
        ++added;
        item->serviceKey = serviceKey;
        item->eid = static_cast<uint16_t>(columnInt64(statement, 1));
        item->start = columnInt32(statement, 2);
        // Added in 64 bits, so a late start plus a long length cannot overflow the 32-bit columns.
        item->end = item->start + static_cast<int64_t>(columnInt32(statement, 3));
        storeText(store, statement, 4, &item->titleAt, &item->titleLength);
        item->outlineAt = item->outlineLength = 0;
        item->detailAt = item->detailLength = 0;
        if (view->withOutline) storeText(store, statement, 5, &item->outlineAt, &item->outlineLength);
        if (view->withDetail) storeText(store, statement, 6, &item->detailAt, &item->detailLength);
        item->genre = genreOf(statement);
        item->mark = markOf(statement);
        // Without a local time (a negative time) the item stays full width
        // at the top, no height, where it overlaps nothing.
        item->lane = 0, item->left = 0, item->top = 0, item->width = 120, item->height = 0;
        CalendarTime localStart;
        CalendarTime localEnd;
        if (!clockToLocal(item->start, &localStart) || !clockToLocal(item->end, &localEnd)) continue;
        int32_t startMinute;
        int32_t endMinute;
        timetableMinutes(item->start, view->dayStart, view->dayStartDay, &localStart, &localEnd, &startMinute,
                         &endMinute);
        // Two units of height per minute: 21:00 to 21:30 is minute 960 to 990, so top 1920 and
        // height 60.
        item->top = 2 * startMinute;
        item->height = 2 * (endMinute - startMinute);
        // The table also holds the events of the channel's services read before this one, so
        // simultaneous programmes of two services end up side by side.
        item->lane = placeInLane(table->items, table->count, item->top, item->top + item->height);
        // Each new item takes the last column of its division, ending at 120; placeInLane shifts
        // it left if a further one joins later.
        switch (item->lane) {
        case 2: item->left = 60, item->width = 60; break;
        case 3: item->left = 80, item->width = 40; break;
        case 4: item->left = 90, item->width = 30; break;
        default: item->left = 0, item->width = 120; break;
        }
    }
    return added;
}

// Walks the channel table for the channel that `sid` names and fills the
// day view from its services.
static void fillTimetable(sqlite3_stmt* statement, const ChannelTable* channels, int sid, const DayView* view,
                          Timetable* table, TextBuffer* store) {
    for (int32_t g = 0; g < channels->groups.count; ++g) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(channels->groups.items[g]);
        bool satellite = group->satellite1 != 0 || group->satellite2 != 0;
        bool cs = isCsGroup(satellite, group->tunerChannel);
        if (group->entries.count == 0) continue;
        const ChannelEntry* first = static_cast<const ChannelEntry*>(group->entries.items[0]);
        // A channel of several services is asked for by its first service;
        // a CS service by its own key.
        if (!cs && first->serviceId != sid) continue;
        for (int32_t e = 0; e < group->entries.count; ++e) {
            const ChannelEntry* entry = static_cast<const ChannelEntry*>(group->entries.items[e]);
            if (entry->hidden != 0) continue;
            uint32_t key = channelServiceKey(group, entry);
            if (cs && static_cast<int64_t>(key) != sid) continue;
            int32_t added = addServiceEvents(statement, key, view, table, store);
            if (cs && added > 0) return;
        }
        if (!cs) return;
    }
}

// A stored text, or nothing when the store lost it to a failed allocation.
static void appendStored(TextBuffer* body, const TextBuffer* store, int32_t at, int32_t length) {
    // The bound is written as a subtraction so that the offset and length are never summed past
    // the 32-bit range. The bytes are already escaped and go out as they are.
    if (at >= 0 && length > 0 && at <= store->length - length) appendBytes(body, textOf(store) + at, length);
}

// Writes one item as an array whose values are known by position alone, so their order is part of
// the answer's format. The quotes are written here because the stored texts were escaped without
// them.
static void appendItemRow(TextBuffer* body, const TimetableItem* item, const TextBuffer* store) {
    appendChar(body, '[');
    appendUnsigned(body, static_cast<uint32_t>(item->left));
    appendChar(body, ',');
    appendUnsigned(body, static_cast<uint32_t>(item->top));
    appendChar(body, ',');
    appendUnsigned(body, static_cast<uint32_t>(item->width));
    appendChar(body, ',');
    appendUnsigned(body, static_cast<uint32_t>(item->height));
    appendChar(body, ',');
    appendUnsigned(body, item->serviceKey);
    appendChar(body, ',');
    appendUnsigned(body, item->eid);
    appendChar(body, ',');
    appendUnsigned(body, static_cast<uint64_t>(item->start));
    appendChar(body, ',');
    appendUnsigned(body, static_cast<uint64_t>(item->end));
    appendChar(body, ',');
    appendUnsigned(body, item->mark);
    appendText(body, ",\"");
    appendStored(body, store, item->titleAt, item->titleLength);
    appendText(body, "\",\"");
    appendStored(body, store, item->outlineAt, item->outlineLength);
    appendText(body, "\",");
    appendUnsigned(body, item->genre);
    appendText(body, ",\"");
    appendStored(body, store, item->detailAt, item->detailLength);
    appendText(body, "\"]");
}

void handleEventList(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    const char* query = context->query;
    int sid = queryInt(query, "sid=", allServices);
    int day = queryInt(query, "day=", 0);
    DayView view;
    view.withOutline = queryInt(query, "outline=", 0) != 0;
    view.withDetail = queryInt(query, "detail=", 0) != 0;
    view.dayStart = broadcastDayStart(clockNow(), day);
    CalendarTime dayStartLocal;
    view.dayStartDay = clockToLocal(view.dayStart, &dayStartLocal) ? dayStartLocal.day : 0;

    Timetable table = {nullptr, 0, 0, false};
    TextBuffer store;
    initText(&store, nullptr);
    sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
    sqlite3_stmt* statement = prepareStatement(database, dayStatement(view.withOutline, view.withDetail));
    if (statement && columnCount(statement) == eventColumns) {
        fillTimetable(statement, &snapshot->channels, sid, &view, &table, &store);
    }
    finishStatement(statement);
    closeHostDatabase(database);

    TextBuffer body;
    initText(&body, nullptr);
    beginList(&body);
    makeRoom(&body, store.length + table.count * 96);
    int rows = 0;
    for (int32_t i = 0; i < table.count; ++i) {
        beginRow(&body, &rows);
        appendItemRow(&body, &table.items[i], &store);
    }
    appendChar(&body, ']');
    // A lost item or text would leave the day with a hole in it.
    if (table.failed || textFailed(&store)) failText(&body);
    releaseBlock(table.items);
    freeText(&store);
    answerBody(context, &body, emptyListAnswer);
    freeText(&body);
}

static void appendColumnString(TextBuffer* body, sqlite3_stmt* statement, int column) {
    int32_t length;
    const char* text = columnTextLength(statement, column, &length);
    appendJsonString(body, text, length);
}

void handleEventDetail(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    int sid = queryInt(context->query, "sid=", allServices);
    int eid = queryInt(context->query, "eid=", 0);
    TextBuffer body;
    initText(&body, nullptr);
    beginAnswer(&body);
    sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
    sqlite3_stmt* statement = prepareStatement(database, detailStatement);
    if (statement && columnCount(statement) == eventColumns) {
        bindInt64(statement, 1, static_cast<uint32_t>(sid));
        bindInt64(statement, 2, static_cast<uint32_t>(eid));
        if (nextRow(statement)) {
            int64_t start = columnInt32(statement, 2);
            int64_t end = start + static_cast<int64_t>(columnInt32(statement, 3));
            appendChar(&body, '[');
            appendUnsigned(&body, static_cast<uint32_t>(sid));
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint32_t>(eid));
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint64_t>(start));
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint64_t>(end));
            appendChar(&body, ',');
            appendUnsigned(&body, markOf(statement));
            appendChar(&body, ',');
            appendJsonString(&body, lookupChannelName(&snapshot->channels, &snapshot->hostSettings,
                                                      static_cast<uint32_t>(sid), false));
            appendChar(&body, ',');
            appendColumnString(&body, statement, 4);
            appendChar(&body, ',');
            appendColumnString(&body, statement, 5);
            appendChar(&body, ',');
            appendUnsigned(&body, genreOf(statement));
            appendChar(&body, ',');
            appendColumnString(&body, statement, 6);
            appendChar(&body, ']');
        }
    }
    finishStatement(statement);
    closeHostDatabase(database);
    answerBody(context, &body, markOnlyAnswer);
    freeText(&body);
}
