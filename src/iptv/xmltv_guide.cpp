// Implements xmltv_guide.h.
#include "iptv/xmltv_guide.h"

#include "api/database.h"
#include "api/local_time.h"
#include "foundation/allocation.h"
#include "foundation/query.h"
#include "http/response.h"
#include "iptv/media_answer.h"
#include "iptv/xmltv.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"

// The events of the whole range in start order, read along the index on
// the start time: no sort, so the memory a guide takes stays that of one
// row whatever its size (a sort by service would hold a service's week).
// An event that began before the range counts when it began at most a day
// before it: the bound keeps the walk on the index's range.
static const char* const eventsStatement =
    "select sid,stime,length,title,texts,items,gen1 from t_event"
    " where stime>=? and stime<? and stime+length>? order by stime;";
// Whether a service has an event in the range, along the index on sid.
static const char* const anyEventStatement =
    "select 1 from t_event where sid=? and stime+length>? and +stime<? and +stime>=? limit 1;";

// Longest time an event may have begun before the range and still be in it.
static const int64_t longestEarlierStart = 86400;

static bool flushPiece(const GuideSink* sink, TextBuffer* piece) {
    if (textFailed(piece)) return false;
    return sink->flush(sink->context, piece);
}

// Whether `serviceKey` is among the `count` sorted `keys`.
static bool hasServiceKey(const uint32_t* keys, int32_t count, uint32_t serviceKey) {
    int32_t low = 0;
    int32_t high = count;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (keys[middle] < serviceKey) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < count && keys[low] == serviceKey;
}

bool writeXmltvGuide(sqlite3* database, const MediaChannels* channels, int64_t from, int64_t until,
                     TextBuffer* piece, const GuideSink* sink) {
    // The keys of the channels with events, sorted, for each event's lookup.
    uint32_t* found = nullptr;
    if (channels->count > 0) {
        found = static_cast<uint32_t*>(allocateBlock(sizeof(uint32_t) * static_cast<size_t>(channels->count)));
        if (!found) return false;
    }
    int32_t foundCount = 0;
    int64_t earliest = from - longestEarlierStart;
    sqlite3_stmt* any = prepareStatement(database, anyEventStatement);
    char id[48];
    appendXmltvHead(piece);
    // Only channels with events get a <channel>: the validator and the media
    // centres want none without programmes.
    // A statement that fails (memory, a lock) ends the guide unfinished: a
    // file that ends early tells the client, a short one that parses would
    // not.
    bool going = any != nullptr;
    for (int32_t i = 0; going && i < channels->count; ++i) {
        const MediaChannel* channel = &channels->items[i];
        resetStatement(any);
        int step = -1;
        if (bindInt64(any, 1, channel->serviceKey) && bindInt64(any, 2, from) && bindInt64(any, 3, until) &&
            bindInt64(any, 4, earliest)) {
            step = stepStatement(any);
        }
        if (step < 0) going = false;
        if (step != 1) continue;
        formatXmltvChannelId(channel->serviceKey, id, sizeof id);
        appendXmltvChannel(piece, id, textOf(&channel->entry->name), channel->entry->name.length);
        int32_t at = foundCount++;
        while (at > 0 && found[at - 1] > channel->serviceKey) {
            found[at] = found[at - 1];
            --at;
        }
        found[at] = channel->serviceKey;
    }
    finishStatement(any);
    if (going) going = flushPiece(sink, piece);
    sqlite3_stmt* events = nullptr;
    if (going && foundCount > 0) {
        events = prepareStatement(database, eventsStatement);
        going = events && bindInt64(events, 1, earliest) && bindInt64(events, 2, until) &&
                bindInt64(events, 3, from);
    }
    int step = 0;
    while (going && events && (step = stepStatement(events)) == 1) {
        int64_t key = columnInt64(events, 0);
        if (key < 0 || key > 0xFFFFFFFF || !hasServiceKey(found, foundCount, static_cast<uint32_t>(key))) {
            continue;
        }
        formatXmltvChannelId(static_cast<uint32_t>(key), id, sizeof id);
        XmltvProgramme programme;
        programme.channelId = id;
        // Korvane's columns are 32-bit; widened before the sum.
        programme.start = columnInt32(events, 1);
        programme.length = columnInt32(events, 2);
        programme.title = columnTextLength(events, 3, &programme.titleLength);
        programme.outline = columnTextLength(events, 4, &programme.outlineLength);
        programme.detail = columnTextLength(events, 5, &programme.detailLength);
        programme.genre = columnIsNull(events, 6) ? -1 : static_cast<int>((columnInt64(events, 6) >> 4) & 0x0F);
        appendXmltvProgramme(piece, &programme);
        // A piece leaves when it has grown, so memory stays that of one
        // piece whatever the guide's size.
        if (piece->length > 65536) going = flushPiece(sink, piece);
    }
    if (step < 0) going = false;
    finishStatement(events);
    releaseBlock(found);
    if (!going) return false;
    appendXmltvTail(piece);
    return flushPiece(sink, piece);
}

static bool sendPiece(void* context, TextBuffer* piece) {
    return flushMediaAnswer(static_cast<MediaAnswer*>(context), piece, 0);
}

void handleGuide(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    int days = queryInt(context->query, "days=", guideDefaultDays);
    if (days < 1) days = 1;
    if (days > guideMostDays) days = guideMostDays;
    int64_t now = clockNow();
    int64_t from = broadcastDayStart(now, 0);
    int64_t until = broadcastDayStart(now, days);
    MediaChannels channels;
    if (!collectMediaChannels(&snapshot->channels, &snapshot->hostSettings, mediaModeOf(context->query),
                              &channels)) {
        // A guide of some channels would pass for the whole one.
        freeMediaChannels(&channels);
        sendStatus(context->connection, "500 Internal Server Error", 0, nullptr);
        return;
    }
    // A database that does not open (a missing file opens empty) is a fault
    // to answer, not a guide without programmes.
    sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
    if (!database) {
        freeMediaChannels(&channels);
        sendStatus(context->connection, "500 Internal Server Error", 0, nullptr);
        return;
    }
    MediaAnswer answer;
    TextBuffer piece;
    initText(&piece, nullptr);
    if (beginMediaAnswer(context, "application/xml; charset=utf-8", &answer)) {
        GuideSink sink = {sendPiece, &answer};
        // Unfinished, the rest of the piece is not sent: the file ends
        // without its tail.
        if (!writeXmltvGuide(database, &channels, from, until, &piece, &sink)) setText(&piece, "");
    }
    closeHostDatabase(database);
    endMediaAnswer(&answer, &piece);
    freeText(&piece);
    freeMediaChannels(&channels);
}
