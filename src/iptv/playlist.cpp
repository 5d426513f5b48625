// Implements playlist.h.
#include "iptv/playlist.h"

#include "api/channel_list.h"
#include "foundation/allocation.h"
#include "foundation/format.h"
#include "foundation/query.h"
#include "iptv/media_answer.h"
#include "iptv/xmltv.h"
#include "korvane/service_key.h"
#include "snapshot/snapshot.h"

static ChannelKind kindOfKey(uint32_t serviceKey) {
    if (serviceKey > lastTerrestrialServiceKey) return kindCs;
    if (serviceKey < firstTerrestrialServiceKey) return kindBs;
    return kindTerrestrial;
}

// Appends the shown rows of one list mode; false when memory ran out.
static bool addListRows(const ChannelTable* table, const HostSettings* settings, int mode, MediaChannels* out,
                        int32_t* capacity) {
    ChannelRows rows;
    buildChannelRows(table, settings, mode, &rows);
    // The rows come in one block for every entry of the table: none for a
    // table with entries is memory that ran out, not an empty list.
    int32_t entries = 0;
    for (int32_t g = 0; g < table->groups.count; ++g) {
        entries += static_cast<const ChannelGroup*>(table->groups.items[g])->entries.count;
    }
    bool ok = mode < 0 || entries == 0 || rows.rows != nullptr;
    for (int32_t i = 0; i < rows.count && ok; ++i) {
        const ChannelRow* row = &rows.rows[i];
        if (!row->shown) continue;
        bool seen = false;
        for (int32_t j = 0; j < out->count && !seen; ++j) seen = out->items[j].serviceKey == row->serviceKey;
        if (seen) continue;
        if (out->count == *capacity) {
            int32_t grown = *capacity == 0 ? 64 : *capacity * 2;
            void* block = resizeBlock(out->items, sizeof(MediaChannel) * static_cast<size_t>(grown));
            if (!block) {
                ok = false;
                break;
            }
            out->items = static_cast<MediaChannel*>(block);
            *capacity = grown;
        }
        MediaChannel* channel = &out->items[out->count++];
        channel->serviceKey = row->serviceKey;
        channel->entry = row->entry;
        channel->number = channelRowNumber(row, mode);
        channel->kind = mode >= 0 && mode <= 2 ? static_cast<ChannelKind>(mode) : kindOfKey(row->serviceKey);
    }
    freeChannelRows(&rows);
    return ok;
}

bool collectMediaChannels(const ChannelTable* table, const HostSettings* settings, int mode, MediaChannels* out) {
    out->items = nullptr;
    out->count = 0;
    int32_t capacity = 0;
    if (mode != everyKindMode) return addListRows(table, settings, mode, out, &capacity);
    for (int kind = 0; kind <= 2; ++kind) {
        if (!addListRows(table, settings, kind, out, &capacity)) return false;
    }
    return true;
}

void freeMediaChannels(MediaChannels* channels) {
    releaseBlock(channels->items);
    channels->items = nullptr;
    channels->count = 0;
}

int mediaModeOf(const char* query) {
    return queryParam(query, "mode=") ? queryInt(query, "mode=", 0) : everyKindMode;
}

const char* channelKindTitle(ChannelKind kind) {
    switch (kind) {
    case kindBs: return "BS";
    case kindCs: return "CS";
    default: return "地上デジタル";
    }
}

void appendPlaylistHead(TextBuffer* out, const char* guideUrl) {
    appendText(out, "#EXTM3U x-tvg-url=\"");
    appendText(out, guideUrl);
    appendText(out, "\"\n");
}

// The name without the bytes that would end the attribute or the line.
static void appendPlainName(TextBuffer* out, const TextBuffer* name) {
    for (int32_t i = 0; i < name->length; ++i) {
        unsigned char c = static_cast<unsigned char>(name->data[i]);
        if (c < 0x20 || c == 0x7F || c == '"') continue;
        appendChar(out, c);
    }
}

void appendStreamUrl(TextBuffer* out, const char* base, const char* key, uint32_t serviceKey) {
    char tail[64];
    appendText(out, base);
    formatText(tail, sizeof tail, "/iptv/stream?sid=%u", serviceKey);
    appendText(out, tail);
    if (key && *key) {
        appendText(out, "&key=");
        appendText(out, key);
    }
}

void appendPlaylistEntry(TextBuffer* out, const MediaChannel* channel, const char* streamUrl) {
    char id[48];
    char number[16];
    formatXmltvChannelId(channel->serviceKey, id, sizeof id);
    formatText(number, sizeof number, "%u", channel->number);
    appendText(out, "#EXTINF:-1 tvg-id=\"");
    appendText(out, id);
    appendText(out, "\" tvg-name=\"");
    appendPlainName(out, &channel->entry->name);
    appendText(out, "\" tvg-chno=\"");
    appendText(out, number);
    appendText(out, "\" group-title=\"");
    appendText(out, channelKindTitle(channel->kind));
    appendText(out, "\",");
    appendPlainName(out, &channel->entry->name);
    appendText(out, "\n#KODIPROP:mimetype=video/mp2t\n");
    appendText(out, streamUrl);
    appendChar(out, '\n');
}

void handlePlaylist(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    MediaAddress address;
    readMediaAddress(context, &address);
    MediaChannels channels;
    bool whole = collectMediaChannels(&snapshot->channels, &snapshot->hostSettings, mediaModeOf(context->query),
                                      &channels);
    TextBuffer body;
    TextBuffer url;
    initText(&body, nullptr);
    initText(&url, nullptr);
    appendText(&url, address.base);
    appendText(&url, "/iptv/guide.xml");
    if (address.key[0]) {
        appendText(&url, "?key=");
        appendText(&url, address.key);
    }
    // A URL that lost text would be a wrong address: the whole answer fails.
    if (!whole || textFailed(&url)) failText(&body);
    appendPlaylistHead(&body, textOf(&url));
    for (int32_t i = 0; i < channels.count; ++i) {
        setText(&url, "");
        appendStreamUrl(&url, address.base, address.key, channels.items[i].serviceKey);
        if (textFailed(&url)) failText(&body);
        appendPlaylistEntry(&body, &channels.items[i], textOf(&url));
    }
    freeMediaChannels(&channels);
    sendMediaText(context, "audio/x-mpegurl; charset=utf-8", &body);
    freeText(&url);
    freeText(&body);
}
