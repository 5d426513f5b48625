// /api/channelList and /api/channelList2: the channels of one reception
// kind (terrestrial, BS, CS or all) in display order.
#pragma once

#include <cstdint>

#include "http/request_context.h"
#include "korvane/channel_table.h"

// One row of a channel list; refers to an entry of the request's table.
struct ChannelRow {
    int32_t sortKey;
    uint32_t serviceKey;
    const ChannelEntry* entry;
    bool shown;
};

struct ChannelRows {
    ChannelRow* rows;  // from allocateBlock, or null
    int32_t count;
};

// The rows of list mode `mode` (0 terrestrial, 1 BS, 2 CS, 3 or more all,
// negative none) sorted by sort key (ties in table order). Rows that cannot
// be had for lack of memory are left out.
void buildChannelRows(const ChannelTable* table, const HostSettings* settings, int mode, ChannelRows* out);
void freeChannelRows(ChannelRows* rows);

// The number a row shows in list mode `mode`.
uint32_t channelRowNumber(const ChannelRow* row, int mode);

// The two handlers ("mode=", default 0).
void handleChannelList(RequestContext* context);
void handleChannelList2(RequestContext* context);
