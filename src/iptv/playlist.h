// The channel playlist media centres and players read (/iptv/channels.m3u8)
// and the list of channels the playlist, the guide and the tuner device
// share: those the front end's channel lists show, in their order.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "http/request_context.h"
#include "korvane/channel_table.h"

// The reception kinds, as the channel lists' modes 0, 1 and 2 name them.
enum ChannelKind { kindTerrestrial = 0, kindBs = 1, kindCs = 2 };

// One channel of the media-centre files.
struct MediaChannel {
    uint32_t serviceKey;
    const ChannelEntry* entry;  // in the request's snapshot (for the name)
    uint32_t number;            // the number the front end shows
    ChannelKind kind;
};

struct MediaChannels {
    MediaChannel* items;  // from allocateBlock, or null
    int32_t count;
};

// Every reception kind: the terrestrial, BS and CS lists one after the
// other, what a request without mode= asks for.
const int everyKindMode = -1000;

// The channels of the channel lists' mode `mode` (0 terrestrial, 1 BS, 2 CS,
// 3 or more all groups, other negatives none), or of the three lists in
// turn with everyKindMode, a service in two of them listed once. False
// when memory ran out: then `out` may hold a part, which must not be
// answered as the whole.
bool collectMediaChannels(const ChannelTable* table, const HostSettings* settings, int mode, MediaChannels* out);
void freeMediaChannels(MediaChannels* channels);

// The mode a request asks for with mode=, everyKindMode without one.
int mediaModeOf(const char* query);

// "地上デジタル", "BS" or "CS".
const char* channelKindTitle(ChannelKind kind);

// "#EXTM3U x-tvg-url=\"guideUrl\"".
void appendPlaylistHead(TextBuffer* out, const char* guideUrl);

// One channel: #EXTINF with tvg-id, tvg-name, tvg-chno and group-title,
// the name, the #KODIPROP line, the URL. Quotation marks and control bytes
// of the name, which would end an attribute or a line, are left out.
void appendPlaylistEntry(TextBuffer* out, const MediaChannel* channel, const char* streamUrl);

// The stream address of a service: "base/iptv/stream?sid=N", with
// "&key=KEY" when a key is given.
void appendStreamUrl(TextBuffer* out, const char* base, const char* key, uint32_t serviceKey);

// /iptv/channels.m3u8 ("mode=" as the channel lists; every kind without it).
void handlePlaylist(RequestContext* context);
