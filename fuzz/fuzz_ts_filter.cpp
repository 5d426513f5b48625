// needs: src/iptv/ts_filter.h
// The service filter: any bytes as a run of transport-stream packets (the
// sync byte set, so that they reach the table readers), for a service the
// first two bytes name. Every packet written must be a whole packet with
// its sync byte, within the room given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iptv/ts_filter.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static TsFilter filter;
    initTsFilter(&filter, static_cast<uint16_t>(data[0] << 8 | data[1]));
    data += 2;
    size -= 2;
    // Room for a few packets less than the most, now and then, so that the
    // dropping of sections that do not fit is reached too.
    uint32_t room = size % 3 == 0 ? 2 : tsFilterOutRoom;
    std::vector<uint8_t> out(static_cast<size_t>(room) * tsPacketSize);
    uint8_t packet[tsPacketSize];
    for (size_t at = 0; at < size; at += tsPacketSize) {
        size_t take = size - at < tsPacketSize ? size - at : tsPacketSize;
        memset(packet, 0xFF, sizeof packet);
        memcpy(packet, data + at, take);
        packet[0] = 0x47;
        uint32_t written = filterTsPacket(&filter, packet, out.data(), room);
        REQUIRE(written <= room);
        for (uint32_t n = 0; n < written; ++n) REQUIRE(out[static_cast<size_t>(n) * tsPacketSize] == 0x47);
    }
    return 0;
}
