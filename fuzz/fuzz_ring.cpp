// needs: src/relay/stream_sender.h src/relay/relay_session.h
// Korvane's packet ring as the stream sender reads it: any header words in
// the four areas (write positions and slot counts) and any read position,
// area, batch room and pending switch. The ring is a block of exactly the
// mapped size, so a read that leaves the mapping is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "korvane/host_link.h"
#include "relay/relay_session.h"
#include "relay/stream_sender.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

static uint8_t* ring;
static uint8_t* batch;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ring = static_cast<uint8_t*>(malloc(ringMappedSize));
    batch = static_cast<uint8_t*>(malloc(static_cast<size_t>(maxBatchPackets) * ringPacketSize));
    if (!ring || !batch) abort();
    for (uint32_t i = 0; i < ringMappedSize; ++i) ring[i] = static_cast<uint8_t>(i * 7);
    return 0;
}

// Reads the next 32-bit word of the input, 0 past its end.
static uint32_t word(const uint8_t* data, size_t size, size_t* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= (*at < size ? static_cast<uint32_t>(data[(*at)++]) : 0u) << (8 * i);
    return value;
}

static void requireInRing(const uint8_t* pointer, size_t length) {
    REQUIRE(pointer >= ring && pointer + length <= ring + ringMappedSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    // The headers as Korvane (or anyone who can write the file) left them.
    for (uint32_t area = 0; area < ringAreaCount; ++area) {
        uint8_t* header = ring + static_cast<size_t>(area) * ringAreaSize;
        uint32_t writeIndex = word(data, size, &at);
        uint32_t slotCount = word(data, size, &at);
        memcpy(header, &writeIndex, 4);
        memcpy(header + 4, &slotCount, 4);
    }
    while (at < size) {
        uint32_t areaNumber = word(data, size, &at);
        uint32_t readIndex = word(data, size, &at);
        uint32_t room = word(data, size, &at) % (static_cast<uint32_t>(maxBatchPackets) + 1);
        uint64_t pending = static_cast<uint64_t>(word(data, size, &at)) << 32 | word(data, size, &at);

        uint32_t switchArea = 0, switchIndex = 0;
        if (unpackSwitch(pending, &switchArea, &switchIndex)) {
            REQUIRE(switchArea < ringAreaCount && switchIndex < ringSlotCount);
            areaNumber = switchArea;
            readIndex = switchIndex;
        }
        const uint8_t* area = ringArea(ring, areaNumber);
        requireInRing(area, ringAreaSize);
        ringSlotCountOf(area);
        uint32_t writeIndex = ringWriteIndex(area);
        REQUIRE(writeIndex < ringSlotCount);
        requireInRing(ringSlot(area, readIndex), ringPacketSize);
        // Also a write position that was never bounded.
        uint32_t rawWrite;
        memcpy(&rawWrite, area, 4);
        for (uint32_t write : {writeIndex, rawWrite}) {
            uint32_t position = readIndex;
            uint32_t copied = copyRingPackets(area, &position, write, batch, room);
            REQUIRE(copied <= room);
            REQUIRE(position < ringSlotCount);
            if (copied > 0) REQUIRE(memcmp(batch, ringSlot(area, readIndex), ringPacketSize) == 0);
        }
        uint32_t area2, index2;
        REQUIRE(unpackSwitch(packSwitch(areaNumber, readIndex), &area2, &index2));
        REQUIRE(area2 == areaNumber % ringAreaCount && index2 == readIndex % ringSlotCount);
    }
    return 0;
}
