// /iptv/guide.xml: Korvane's programme guide as an XMLTV file, for the
// channels of the playlist, sent while it is read from the database.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "http/request_context.h"
#include "iptv/playlist.h"

struct sqlite3;

// Broadcast days the guide covers without days=, and at most.
const int guideDefaultDays = 3;
const int guideMostDays = 8;

// Where a guide goes as it is built: `flush` is called after each channel's
// programmes with the text so far, and may send it and empty it; false
// stops the writing (the client went away).
struct GuideSink {
    bool (*flush)(void* context, TextBuffer* piece);
    void* context;
};

// Writes the whole guide for `channels` from `database`: the channels with
// at least one event between `from` and `until` (the validator and the
// media centres want no channel without programmes), then their events in
// start order, all channels' together. An event counts when it ends after
// `from` and begins before `until`, and at most a day before `from`. True
// when it ran to its end; false when the sink stopped it, a statement
// failed (memory, a lock) or `piece` lost text to a failed allocation: the
// caller then leaves the file unfinished, so that the client sees it cut
// rather than a shorter guide that parses.
bool writeXmltvGuide(sqlite3* database, const MediaChannels* channels, int64_t from, int64_t until,
                     TextBuffer* piece, const GuideSink* sink);

// /iptv/guide.xml ("days=", 1 to 8, default 3; "mode=" as the playlist).
void handleGuide(RequestContext* context);
