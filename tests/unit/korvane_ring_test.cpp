// Reading Korvane's packet ring: whatever the ring's header words hold, no
// read leaves the mapping. The ring is a heap block of exactly the mapped
// size, so AddressSanitizer reports any read past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvane/host_link.h"

namespace {

void putWord(uint8_t* at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

struct Ring {
    std::vector<uint8_t> bytes;
    Ring() : bytes(ringMappedSize, 0) {}
    uint8_t* area(uint32_t index) { return bytes.data() + (size_t)index * ringAreaSize; }
};

TEST(KorvaneRing, IndexesFromTheRingStayInside) {
    // Korvane (or anyone who can write the ring) stores whatever it likes in
    // writeIndex; the last area is where an unbounded index runs off the end.
    const uint32_t hostile[] = {ringSlotCount, ringSlotCount + 1, 0x7FFFFFFFu, 0xFFFFFFFFu, 1u << 20};
    Ring ring;
    for (uint32_t area = 0; area < ringAreaCount; area++) {
        for (uint32_t value : hostile) {
            SCOPED_TRACE(value);
            putWord(ring.area(area), value);
            const uint8_t* base = ringArea(ring.bytes.data(), area);
            uint32_t index = ringWriteIndex(base);
            EXPECT_LT(index, ringSlotCount);
            uint8_t packet[ringPacketSize];
            // A packet copied from the slot the index names is inside the area.
            const uint8_t* slot = ringSlot(base, index);
            ASSERT_GE(slot, base + ringAreaHeaderSize);
            ASSERT_LE(slot + ringPacketSize, base + ringAreaSize);
            memcpy(packet, slot, sizeof packet);
            // So is a slot named directly by a hostile number.
            const uint8_t* direct = ringSlot(base, value);
            ASSERT_GE(direct, base + ringAreaHeaderSize);
            ASSERT_LE(direct + ringPacketSize, base + ringAreaSize);
            memcpy(packet, direct, sizeof packet);
        }
    }
}

TEST(KorvaneRing, AreaNumbersStayInside) {
    Ring ring;
    for (uint32_t area : {4u, 5u, 0xFFFFFFFFu}) {
        const uint8_t* base = ringArea(ring.bytes.data(), area);
        ASSERT_GE(base, ring.bytes.data());
        ASSERT_LE(base + ringAreaSize, ring.bytes.data() + ring.bytes.size());
        EXPECT_LT(ringWriteIndex(base), ringSlotCount);
    }
}

TEST(KorvaneRing, InRangeIndexesAreKept) {
    Ring ring;
    for (uint32_t value : {0u, 1u, 8191u, ringSlotCount - 1}) {
        putWord(ring.area(2), value);
        const uint8_t* base = ringArea(ring.bytes.data(), 2);
        EXPECT_EQ(base, ring.area(2));
        EXPECT_EQ(ringWriteIndex(base), value);
        EXPECT_EQ(ringSlot(base, value), base + ringAreaHeaderSize + (size_t)value * ringPacketSize);
    }
    putWord(ring.area(0) + 4, ringSlotCount);
    EXPECT_EQ(ringSlotCountOf(ring.area(0)), ringSlotCount);
}

}  // namespace
