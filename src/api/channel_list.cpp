// Implements channel_list.h.
#include "api/channel_list.h"

#include <algorithm>

#include "api/answer.h"
#include "foundation/allocation.h"
#include "foundation/query.h"
#include "korvane/service_key.h"
#include "snapshot/snapshot.h"

static bool groupInMode(const ChannelGroup* group, int mode) {
    bool satellite = group->satellite1 != 0 || group->satellite2 != 0;
    bool terrestrial = group->terrestrial1 != 0 || group->terrestrial2 != 0;
    switch (mode) {
    case 0: return terrestrial;
    case 1: return satellite && !isCsGroup(satellite, group->tunerChannel);
    case 2: return isCsGroup(satellite, group->tunerChannel);
    default: return true;
    }
}

// The position is the entry's index in its group, with hidden entries counted, so where only
// position 0 is shown, a group whose first entry is hidden gives no row. Setting 1 applies that
// limit to mode 0, and the default case to every mode but 2.
static bool rowShown(int32_t epgDispMode, int mode, int32_t position) {
    switch (epgDispMode) {
    case 1: return mode != 0 || position == 0;
    case 2: return true;
    default: return mode == 2 || position == 0;
    }
}

void buildChannelRows(const ChannelTable* table, const HostSettings* settings, int mode, ChannelRows* out) {
    out->rows = nullptr;
    out->count = 0;
    if (mode < 0) return;
    int32_t capacity = 0;
    for (int32_t g = 0; g < table->groups.count; ++g) {
        capacity += static_cast<const ChannelGroup*>(table->groups.items[g])->entries.count;
    }
    if (capacity == 0) return;
    out->rows = static_cast<ChannelRow*>(allocateBlock(sizeof(ChannelRow) * static_cast<size_t>(capacity)));
    if (!out->rows) return;
    for (int32_t g = 0; g < table->groups.count; ++g) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(table->groups.items[g]);
        if (group->enabled == 0 || !groupInMode(group, mode)) continue;
        for (int32_t p = 0; p < group->entries.count; ++p) {
            const ChannelEntry* entry = static_cast<const ChannelEntry*>(group->entries.items[p]);
            if (entry->hidden != 0) continue;
            ChannelRow* row = &out->rows[out->count++];
            row->sortKey = mode == 0 ? static_cast<int32_t>(group->remoteKey) * 10 + p + 1 : entry->serviceId;
            row->serviceKey = channelServiceKey(group, entry);
            row->entry = entry;
            row->shown = rowShown(settings->epgDispMode, mode, p);
        }
    }
    std::stable_sort(out->rows, out->rows + out->count,
                     [](const ChannelRow& a, const ChannelRow& b) { return a.sortKey < b.sortKey; });
}

void freeChannelRows(ChannelRows* rows) {
    releaseBlock(rows->rows);
    rows->rows = nullptr;
    rows->count = 0;
}

uint32_t channelRowNumber(const ChannelRow* row, int mode) {
    if (mode == 0) return static_cast<uint32_t>(row->sortKey / 10);
    if (mode == 2) return row->serviceKey - csServiceKeyOffset;
    return row->serviceKey;
}

// Both lists: an object keyed by service key, or an array of rows.
static void answerChannelList(RequestContext* context, bool asObject) {
    int mode = queryInt(context->query, "mode=", 0);
    const Snapshot* snapshot = context->snapshot;
    ChannelRows rows;
    buildChannelRows(&snapshot->channels, &snapshot->hostSettings, mode, &rows);
    TextBuffer body;
    initText(&body, nullptr);
    beginAnswer(&body);
    appendChar(&body, asObject ? '{' : '[');
    int written = 0;
    for (int32_t i = 0; i < rows.count; ++i) {
        const ChannelRow* row = &rows.rows[i];
        if (!row->shown) continue;
        beginRow(&body, &written);
        const TextBuffer* name = &row->entry->name;
        if (asObject) {
            appendChar(&body, '"');
            appendUnsigned(&body, row->serviceKey);
            appendText(&body, "\":[");
        } else {
            appendText(&body, "[\"");
            appendUnsigned(&body, row->serviceKey);
            appendText(&body, "\",");
        }
        appendJsonString(&body, textOf(name), name->length);
        appendChar(&body, ',');
        appendUnsigned(&body, channelRowNumber(row, mode));
        appendChar(&body, ']');
    }
    appendChar(&body, asObject ? '}' : ']');
    freeChannelRows(&rows);
    answerBody(context, &body, asObject ? emptyObjectAnswer : emptyListAnswer);
    freeText(&body);
}

void handleChannelList(RequestContext* context) {
    answerChannelList(context, true);
}

void handleChannelList2(RequestContext* context) {
    answerChannelList(context, false);
}
