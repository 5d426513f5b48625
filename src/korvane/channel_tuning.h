// Where a service is tuned: the tuning space and channel the tune message
// (0x9235) takes, found from Korvane's channel file.
//
// The rule: a group's kind gives the space (0 terrestrial, 1 BS, 2 CS), and
// its channel is its position, counted from 0, among the enabled groups of
// that kind in the order of the channel file. A group is CS when a
// satellite flag is set and its tuner channel is above the BS ones (the
// rule its service keys follow, service_key.h); otherwise terrestrial when
// a terrestrial flag is set, else BS when a satellite flag is. This is how
// Korvane numbers its channels in each space.
#pragma once

#include <cstdint>

#include "korvane/channel_table.h"

// Tuning spaces.
const uint32_t tuningSpaceTerrestrial = 0;
const uint32_t tuningSpaceBs = 1;
const uint32_t tuningSpaceCs = 2;

struct ServiceTuning {
    const ChannelGroup* group;  // the service's group (belongs to the table)
    const ChannelEntry* entry;  // the service itself
    uint32_t space;             // 0 terrestrial, 1 BS, 2 CS
    uint32_t channel;           // position among the space's enabled groups
};

enum TuningLookup {
    tuningFound,
    tuningUnknown,   // no entry has that service key
    tuningHidden,    // the entry is hidden
    tuningDisabled,  // its group is disabled
    tuningNoSpace,   // its group is in no tuning space (no reception flag)
};

// Finds the first entry whose service key (channelServiceKey) is
// `serviceKey` and where it is tuned. `out` is filled only for tuningFound.
TuningLookup findServiceTuning(const ChannelTable* table, uint32_t serviceKey, ServiceTuning* out);
