// Implements device.h.
#include "iptv/device.h"

#include <cstring>

#include "api/param_text.h"
#include "foundation/format.h"
#include "foundation/hex.h"
#include "iptv/media_answer.h"
#include "iptv/playlist.h"
#include "platform/crypto.h"
#include "snapshot/snapshot.h"

#ifndef ZL_VERSION
#define ZL_VERSION "0"
#endif

// The check of these tuners' ids: alternate digits through a table, the
// result of all eight XORed together is 0.
static const uint8_t idCheckTable[16] = {0xA, 0x5, 0xF, 0x6, 0x7, 0xC, 0x1, 0xB,
                                         0x9, 0x2, 0x8, 0xD, 0x4, 0x3, 0xE, 0x0};

static uint8_t idCheck(uint32_t id) {
    uint8_t check = 0;
    for (int digit = 7; digit >= 0; --digit) {
        uint8_t nibble = static_cast<uint8_t>((id >> (digit * 4)) & 0x0F);
        check ^= digit % 2 == 1 ? idCheckTable[nibble] : nibble;
    }
    return check;
}

bool deviceIdValid(const char* id) {
    uint8_t bytes[4];
    if (strlen(id) != 8 || decodeHex(id, bytes, 4) != 4) return false;
    uint32_t value = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                     (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return idCheck(value) == 0;
}

void formatDeviceId(const char* documentRoot, int instanceIndex, char out[9]) {
    // A fixed buffer: an id that changed when memory is short would make a
    // new device in every client.
    char seed[sizeof(RemoteSettings::documentRoot) + 48];
    int length = formatText(seed, sizeof seed, "zentrolink device %s\n%d", documentRoot, instanceIndex);
    uint8_t digest[16] = {0};
    cryptoMd5(seed, static_cast<size_t>(length), digest);
    uint32_t id = (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
                  (static_cast<uint32_t>(digest[2]) << 8) | (digest[3] & 0xF0u);
    // The last digit enters the check as itself, so it can make it 0.
    id |= idCheck(id);
    formatText(out, 9, "%08X", id);
}

void appendDeviceBase(TextBuffer* out, const RequestContext* context) {
    MediaAddress address;
    readMediaAddress(context, &address);
    appendText(out, address.base);
    if (address.key[0]) {
        appendText(out, "/iptv/key/");
        appendText(out, address.key);
    } else if (strncmp(context->path, "/iptv/", 6) == 0) {
        appendText(out, "/iptv");
    }
}

static void appendJsonField(TextBuffer* out, const char* name, const char* value, bool last = false) {
    appendChar(out, '"');
    appendText(out, name);
    appendText(out, "\":\"");
    appendJsonEscaped(out, value, static_cast<int32_t>(strlen(value)));
    appendText(out, last ? "\"" : "\",");
}

void handleDiscover(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    char id[9];
    formatDeviceId(snapshot->settings.documentRoot, snapshot->instanceIndex, id);
    TextBuffer base;
    initText(&base, nullptr);
    appendDeviceBase(&base, context);
    TextBuffer lineup;
    initText(&lineup, textOf(&base));
    appendText(&lineup, "/lineup.json");
    TextBuffer body;
    initText(&body, "{");
    appendJsonField(&body, "FriendlyName", snapshot->settings.serverName);
    appendJsonField(&body, "Manufacturer", "Zentrolink");
    appendJsonField(&body, "ModelNumber", "ZL-1");
    appendJsonField(&body, "FirmwareName", "zentrolink");
    appendJsonField(&body, "FirmwareVersion", ZL_VERSION);
    appendJsonField(&body, "DeviceID", id);
    // Clients send it back to the maker's guide service only; it names the
    // device, it opens nothing.
    appendJsonField(&body, "DeviceAuth", id);
    appendJsonField(&body, "BaseURL", textOf(&base));
    appendJsonField(&body, "LineupURL", textOf(&lineup));
    appendText(&body, "\"TunerCount\":1}");
    if (textFailed(&base) || textFailed(&lineup)) failText(&body);
    sendMediaText(context, "application/json", &body);
    freeText(&body);
    freeText(&lineup);
    freeText(&base);
}

void handleLineup(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    MediaAddress address;
    readMediaAddress(context, &address);
    MediaChannels channels;
    bool whole = collectMediaChannels(&snapshot->channels, &snapshot->hostSettings, mediaModeOf(context->query),
                                      &channels);
    TextBuffer body;
    TextBuffer url;
    initText(&body, "[");
    initText(&url, nullptr);
    if (!whole) failText(&body);
    for (int32_t i = 0; i < channels.count; ++i) {
        const MediaChannel* channel = &channels.items[i];
        // The clients key their channels by GuideNumber, so a number the
        // front end shows twice (services of one group, BS and CS ids
        // alike) gets ".2", ".3"... on its later rows.
        int repeat = 1;
        for (int32_t j = 0; j < i; ++j) repeat += channels.items[j].number == channel->number ? 1 : 0;
        char number[24];
        if (repeat == 1) {
            formatText(number, sizeof number, "%u", channel->number);
        } else {
            formatText(number, sizeof number, "%u.%d", channel->number, repeat);
        }
        setText(&url, "");
        appendStreamUrl(&url, address.base, address.key, channel->serviceKey);
        if (textFailed(&url)) failText(&body);
        if (i > 0) appendChar(&body, ',');
        appendChar(&body, '{');
        appendJsonField(&body, "GuideNumber", number);
        appendJsonField(&body, "GuideName", textOf(&channel->entry->name));
        appendJsonField(&body, "URL", textOf(&url), true);
        appendChar(&body, '}');
    }
    appendChar(&body, ']');
    freeMediaChannels(&channels);
    sendMediaText(context, "application/json", &body);
    freeText(&url);
    freeText(&body);
}

void handleLineupStatus(RequestContext* context) {
    TextBuffer body;
    initText(&body, "{\"ScanInProgress\":0,\"ScanPossible\":0,\"Source\":\"Antenna\",\"SourceList\":[\"Antenna\"]}");
    sendMediaText(context, "application/json", &body);
    freeText(&body);
}

void handleLineupPost(RequestContext* context) {
    TextBuffer body;
    initText(&body, nullptr);
    sendMediaText(context, "text/plain", &body);
    freeText(&body);
}
