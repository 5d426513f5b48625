// Checks the numbered packets the Korvane simulator writes: sync byte 0x47,
// payload-only packets whose continuity counter is the sequence number's low
// four bits, the sequence number big-endian in packet bytes 4..7, and
// payload byte i equal to (sequence + i) & 0xFF from byte 9 on.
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

void checkPacket(StreamCheck* check, const uint8_t* packet) {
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
    if (memcmp(packet + 9, payloadPattern.bytes + (sequence & 0xFF) + 9, 188 - 9) != 0) check->corrupt++;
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
