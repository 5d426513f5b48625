// Implements xmltv_guide.h.
#include "iptv/xmltv_guide.h"

#include "api/database.h"
#include "api/local_time.h"
#include "foundation/allocation.h"
#include "foundation/query.h"
#include "iptv/media_answer.h"
#include "iptv/xmltv.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"

// The unary plus keeps SQLite on the service's own rows (the index on sid)
// rather than walking every service's events by start time; see the day
// statement of the event list.
static const char* const eventsStatement =
    "select stime,length,title,texts,items,gen1 from t_event"
    " where sid=? and stime+length>? and +stime<? order by +stime;";
static const char* const anyEventStatement =
    "select 1 from t_event where sid=? and stime+length>? and +stime<? limit 1;";

static bool bindRange(sqlite3_stmt* statement, uint32_t serviceKey, int64_t from, int64_t until) {
    resetStatement(statement);
    return bindInt64(statement, 1, serviceKey) && bindInt64(statement, 2, from) && bindInt64(statement, 3, until);
}

static bool flushPiece(const GuideSink* sink, TextBuffer* piece) {
    if (textFailed(piece)) return false;
    return sink->flush(sink->context, piece);
}

bool writeXmltvGuide(sqlite3* database, const MediaChannels* channels, int64_t from, int64_t until,
                     TextBuffer* piece, const GuideSink* sink) {
    // Which channels have events, so that no <channel> stands empty.
    bool* withEvents = nullptr;
    if (channels->count > 0) {
        withEvents = static_cast<bool*>(allocateZeroed(static_cast<size_t>(channels->count), sizeof(bool)));
        if (!withEvents) return false;
    }
    sqlite3_stmt* any = prepareStatement(database, anyEventStatement);
    sqlite3_stmt* events = prepareStatement(database, eventsStatement);
    char id[48];
    appendXmltvHead(piece);
    for (int32_t i = 0; any && i < channels->count; ++i) {
        const MediaChannel* channel = &channels->items[i];
        if (!bindRange(any, channel->serviceKey, from, until) || stepStatement(any) != 1) continue;
        withEvents[i] = true;
        formatXmltvChannelId(channel->serviceKey, id, sizeof id);
        appendXmltvChannel(piece, id, textOf(&channel->entry->name), channel->entry->name.length);
    }
    bool going = flushPiece(sink, piece);
    for (int32_t i = 0; going && events && i < channels->count; ++i) {
        if (!withEvents[i]) continue;
        const MediaChannel* channel = &channels->items[i];
        if (!bindRange(events, channel->serviceKey, from, until)) continue;
        formatXmltvChannelId(channel->serviceKey, id, sizeof id);
        while (going && nextRow(events)) {
            XmltvProgramme programme;
            programme.channelId = id;
            // Korvane's columns are 32-bit; widened before the sum.
            programme.start = columnInt32(events, 0);
            programme.length = columnInt32(events, 1);
            programme.title = columnTextLength(events, 2, &programme.titleLength);
            programme.outline = columnTextLength(events, 3, &programme.outlineLength);
            programme.detail = columnTextLength(events, 4, &programme.detailLength);
            programme.genre = columnIsNull(events, 5) ? -1 : static_cast<int>((columnInt64(events, 5) >> 4) & 0x0F);
            appendXmltvProgramme(piece, &programme);
            // A piece is sent when it has grown, so memory stays that of
            // one piece whatever the guide's size.
            if (piece->length > 65536) going = flushPiece(sink, piece);
        }
        if (going) going = flushPiece(sink, piece);
    }
    finishStatement(events);
    finishStatement(any);
    releaseBlock(withEvents);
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
    collectMediaChannels(&snapshot->channels, &snapshot->hostSettings, mediaModeOf(context->query), &channels);
    MediaAnswer answer;
    TextBuffer piece;
    initText(&piece, nullptr);
    if (beginMediaAnswer(context, "application/xml; charset=utf-8", &answer)) {
        sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
        GuideSink sink = {sendPiece, &answer};
        if (database) {
            writeXmltvGuide(database, &channels, from, until, &piece, &sink);
        } else {
            // Without the database the guide is still a file that parses.
            appendXmltvHead(&piece);
            appendXmltvTail(&piece);
        }
        closeHostDatabase(database);
    }
    endMediaAnswer(&answer, &piece);
    freeText(&piece);
    freeMediaChannels(&channels);
}
