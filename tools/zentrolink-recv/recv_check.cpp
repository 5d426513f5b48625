// Checks the numbered packets the Korvane simulator writes: sync byte 0x47,
// payload-only packets whose continuity counter is the sequence number's low
// four bits, the sequence number big-endian in packet bytes 4..7, the time
// the simulator wrote the packet in bytes 9..16 (microseconds, big-endian),
// and payload byte i equal to (sequence + i) & 0xFF from byte 17 on.
#include <cstring>

#include "recv.h"

namespace {

struct PayloadPattern {
    uint8_t bytes[256 + 188];
    PayloadPattern() {
        for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)i;
    }
};
const PayloadPattern payloadPattern;

}  // namespace

void startCheck(StreamCheck* check) {
    memset(check, 0, sizeof *check);
}

namespace {

const int stampOffset = 9;
const int patternOffset = 17;

void countDelay(StreamCheck* check, const uint8_t* packet, uint64_t nowUs) {
    uint64_t stamp = 0;
    for (int i = 0; i < 8; i++) stamp = stamp << 8 | packet[stampOffset + i];
    // A stamp from the future is not from this machine's clock.
    if (stamp == 0 || stamp > nowUs) return;
    uint64_t step = (nowUs - stamp) / delayStepUs;
    check->delayCount[step < delaySteps ? step : delaySteps - 1]++;
    check->delays++;
}

}  // namespace

double delayPercentileMs(const StreamCheck* check, double fraction) {
    if (check->delays == 0) return -1.0;
    // The first step at which the running count reaches the fraction.
    uint64_t wanted = (uint64_t)(fraction * (double)check->delays);
    if (wanted < 1) wanted = 1;
    uint64_t seen = 0;
    for (uint32_t step = 0; step < delaySteps; step++) {
        seen += check->delayCount[step];
        if (seen >= wanted) return (double)(step + 1) * delayStepUs / 1000.0;
    }
    return (double)delaySteps * delayStepUs / 1000.0;
}

void checkPacket(StreamCheck* check, const uint8_t* packet, uint64_t nowUs) {
    check->packets++;
    if (packet[0] != 0x47) {
        check->corrupt++;
        return;
    }
    uint32_t pid = (uint32_t)(packet[1] & 0x1F) << 8 | packet[2];
    uint8_t counter = packet[3] & 0x0F;
    uint32_t sequence = (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 | (uint32_t)packet[6] << 8 | packet[7];
    // The expected payload is a run of the byte pattern 0, 1, 2, ...
    // starting at the sequence number's low byte: one comparison per packet.
    if (memcmp(packet + patternOffset, payloadPattern.bytes + (sequence & 0xFF) + patternOffset, 188 - patternOffset) !=
        0)
        check->corrupt++;
    else
        countDelay(check, packet, nowUs);
    if (check->seen[pid]) {
        uint32_t last = check->lastSequence[pid];
        if (sequence <= last)
            check->reordered++;
        else if (sequence != last + 1)
            check->lost += sequence - last - 1;
        if (counter != ((check->lastCounter[pid] + 1) & 0x0F)) check->discontinuities++;
    }
    check->anySeen = true;
    check->lastPid = pid;
    check->seen[pid] = true;
    check->lastSequence[pid] = sequence;
    check->lastCounter[pid] = counter;
}

bool checkClean(const StreamCheck* check) {
    return check->lost == 0 && check->reordered == 0 && check->discontinuities == 0 && check->corrupt == 0;
}
