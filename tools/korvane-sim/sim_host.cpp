// The simulator's behaviour as Korvane: which messages it accepts, what it
// answers, and the packets it writes. Portable; the platform run loop
// (sim_run_<platform>.cpp) carries the bytes.
#include <cmath>
#include <cstring>

#include "foundation/format.h"
#include "korvane/channel_table.h"
#include "korvane/host_link.h"
#include "korvane/service_key.h"
#include "platform/codepage.h"
#include "sim.h"

// Counted from the channel file as Zentrolink reads it (korvane/channel_table),
// so that the simulator's tuning spaces and the product's channel lists
// come from one reading of the file.
void simLoadChannels(const SimOptions* options, SimChannels* channels) {
    memset(channels, 0, sizeof *channels);
    char path[1024];
    char16_t widePath[1024];
    if (!hostFilePath(options->folder, options->instanceIndex, hostChannelFile, path, sizeof path) ||
        codepageToWide(path, widePath, 1024) < 0)
        return;
    ChannelTable table = {};
    loadChannelFile(widePath, &table);
    for (int32_t g = 0; g < table.groups.count; g++) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(table.groups.items[g]);
        if (group->enabled == 0) continue;
        bool satellite = group->satellite1 != 0 || group->satellite2 != 0;
        bool terrestrial = group->terrestrial1 != 0 || group->terrestrial2 != 0;
        if (terrestrial) channels->count[0]++;
        if (satellite && !isCsGroup(satellite, group->tunerChannel)) channels->count[1]++;
        if (isCsGroup(satellite, group->tunerChannel)) channels->count[2]++;
        channels->count[3]++;
    }
    freeChannelTable(&table);
}

SimAnswer simAnswerMessage(const SimOptions* options, const SimChannels* channels,
                           uint32_t* nextPipeNumber, uint32_t message, uint32_t wParam,
                           uint32_t lParam) {
    SimAnswer answer = {0, simActionNone};
    // Korvane answers only requests that carry the configured values, so a
    // stray sender cannot drive it.
    bool query = wParam == queryWParam && lParam == queryLParam;
    switch (message) {
    case hostMessagePresence:
        if (query) answer.result = options->presenceAnswer;
        break;
    case hostMessageCapacity:
        if (query) answer.result = options->capacity;
        break;
    case hostMessageNotify:
        if (wParam == queryWParam) answer.action = simActionNotice;
        break;
    case hostMessageOpenTuner:
        if (wParam == guardWParam && lParam == guardLParam) {
            answer.result = (*nextPipeNumber)++;
            answer.action = simActionOpenTuner;
        }
        break;
    case hostMessageTune:
        if (wParam < ringAreaCount && lParam < channels->count[wParam]) {
            answer.result = 1;
            answer.action = simActionTune;
        }
        break;
    case hostMessageSignal:
        // A steady value per area, so that a client can tell areas apart.
        if (wParam == guardWParam && (lParam ^ guardLParam) < ringAreaCount)
            answer.result = options->fixedSignal ? options->signalAnswer : 2345 + 100 * (lParam ^ guardLParam);
        break;
    default:
        break;
    }
    return answer;
}

namespace {

// Payload byte i of packet `sequence` is (sequence + i) & 0xFF: a run of
// this table starting at sequence & 0xFF, so that a packet is one copy and
// the simulator can write several gigabits per second.
struct PayloadPattern {
    uint8_t bytes[256 + ringPacketSize];
    PayloadPattern() {
        for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)i;
    }
};
const PayloadPattern payloadPattern;

}  // namespace

void simFillPacket(uint8_t* packet, uint32_t area, uint32_t sequence, uint64_t stampUs) {
    uint16_t pid = (uint16_t)(simPidBase + area);
    packet[0] = 0x47;
    packet[1] = (uint8_t)((pid >> 8) & 0x1F);
    packet[2] = (uint8_t)(pid & 0xFF);
    packet[3] = (uint8_t)(0x10 | (sequence & 0x0F));  // payload only
    packet[4] = (uint8_t)(sequence >> 24);
    packet[5] = (uint8_t)(sequence >> 16);
    packet[6] = (uint8_t)(sequence >> 8);
    packet[7] = (uint8_t)sequence;
    packet[8] = (uint8_t)area;
    for (int i = 0; i < 8; i++) packet[simStampOffset + i] = (uint8_t)(stampUs >> (56 - 8 * i));
    memcpy(packet + simPatternOffset, payloadPattern.bytes + (sequence & 0xFF) + simPatternOffset,
           ringPacketSize - simPatternOffset);
}

double simPacketsPerSecond(double bitrateMbps) {
    double rate = bitrateMbps * 1000000.0 / (8.0 * ringPacketSize);
    return rate < 1.0 ? 1.0 : rate;
}
