// Korvane's channels and display preferences as read from its channel file
// and settings file. One table per snapshot: built before the snapshot is
// published, never changed afterwards, released with the snapshot.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"

// One service of a group.
struct ChannelEntry {
    uint16_t serviceId;  // broadcast service id, unique within its group
    TextBuffer name;     // channel name, UTF-8
    uint32_t hidden;     // non-zero keeps it out of the lists and the day view
};

// The channel-file lines sharing one (tunerChannel, transportStreamId).
struct ChannelGroup {
    int32_t tunerChannel;        // satellite: 0..11 BS, 12 and above CS
    uint16_t transportStreamId;  // with tunerChannel, the group's key
    PointerList entries;         // ChannelEntry, in order of first appearance
    uint8_t remoteKey;           // remote-control key; terrestrial list numbers
    uint8_t enabled;             // 0 keeps the whole group out of the lists
    int32_t satellite1;          // reception flags
    int32_t terrestrial1;
    int32_t satellite2;
    int32_t terrestrial2;
};

struct ChannelTable {
    PointerList groups;  // ChannelGroup, in order of first appearance
};

// Korvane's two display preferences.
struct HostSettings {
    int32_t epgDispMode;     // 0, 1 or 2: which services the lists show
    int32_t findChoiceOnly;  // 1: the event search looks at chosen channels only
};

// Releases every group, entry and name; the table is empty afterwards.
void freeChannelTable(ChannelTable* table);

// Replaces `table` with the channel file at `path` (UTF-16). An unreadable
// file leaves the table empty.
void loadChannelFile(const char16_t* path, ChannelTable* table);

// Reads EPGDISPMODE and FINDCHOICEONLY from Korvane's settings file at
// `path` into `settings`, which keeps its values for missing keys. False
// when the file cannot be opened.
bool loadHostSettings(const char16_t* path, HostSettings* settings);

// The service key of an entry as the channel lists and the day view count
// it: the service id, plus csServiceKeyOffset in a CS group (isCsGroup of
// service_key.h).
uint32_t channelServiceKey(const ChannelGroup* group, const ChannelEntry* entry);

// The name of the first entry whose service id plus its group's offset
// (csServiceKeyOffset for a transport stream id below 0x7800 on a tuner
// channel above the BS ones, whatever its reception flags; else 0) is
// `serviceKey`; "" when none is. With `onlyChosen` and
// findChoiceOnly 1, hidden entries are not looked at. The text belongs to
// the table (valid while the request holds its snapshot).
const char* lookupChannelName(const ChannelTable* table, const HostSettings* settings, uint32_t serviceKey,
                              bool onlyChosen);
