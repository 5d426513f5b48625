// The relay's portable rules: copying packets out of the ring, what counts
// as a UDP keep-alive, the hand-over of a channel switch, the connect
// parameters and the signal text.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvane/host_link.h"
#include "relay/relay_endpoints.h"
#include "relay/relay_session.h"
#include "relay/stream_sender.h"
#include "support/test_support.h"

namespace {

uint16_t port(uint16_t value) {
    const uint8_t bytes[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    uint16_t out;
    memcpy(&out, bytes, 2);
    return out;
}

// One area whose slot j holds packets whose bytes are all (j & 0xFF), with
// the slot number in the first two bytes.
struct Area {
    std::vector<uint8_t> bytes;
    Area() : bytes(ringAreaSize, 0) {
        for (uint32_t j = 0; j < ringSlotCount; j++) {
            uint8_t* slot = bytes.data() + ringAreaHeaderSize + (size_t)j * ringPacketSize;
            memset(slot, (int)(j & 0xFF), ringPacketSize);
            slot[0] = (uint8_t)(j >> 8);
            slot[1] = (uint8_t)j;
        }
    }
};

uint32_t slotIn(const uint8_t* packet) {
    return (uint32_t)packet[0] << 8 | packet[1];
}

TEST(RelayCopy, TakesWaitingPacketsInRingOrderUpToTheRoom) {
    static Area area;
    struct Case {
        uint32_t readIndex, writeIndex, room;
        uint32_t copied, nextRead;
    };
    const Case cases[] = {
        {0, 0, 7, 0, 0},                       // nothing new
        {0, 1, 7, 1, 1},                       // one packet
        {10, 20, 7, 7, 17},                    // the room limits
        {16380, 16383, 7, 3, 16383},           // up to the last slot
        {16383, 2, 7, 3, 2},                   // across the wrap: 16383, 0, 1
        {16378, 5, 348, 11, 5},                // a large batch across the wrap
        {5, 4, 348, 348, 353},                 // a full ring waiting (all but one)
        {100, 100 + ringSlotCount * 2, 7, 0, 100},  // a write index beyond the ring is taken modulo
    };
    std::vector<uint8_t> batch(348 * ringPacketSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readIndex);
        uint32_t readIndex = c.readIndex;
        uint32_t copied = copyRingPackets(area.bytes.data(), &readIndex, c.writeIndex, batch.data(), c.room);
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(readIndex, c.nextRead);
        for (uint32_t i = 0; i < copied; i++) {
            const uint8_t* packet = batch.data() + (size_t)i * ringPacketSize;
            uint32_t slot = (c.readIndex + i) % ringSlotCount;
            ASSERT_EQ(slotIn(packet), slot);
            EXPECT_EQ(packet[ringPacketSize - 1], (uint8_t)slot);
        }
    }
}

TEST(RelayKeepAlive, OneToSixteenBytesFromTheClient) {
    const uint32_t client = ipv4Address(192, 168, 1, 20);
    struct Case {
        int length;
        uint32_t from;
        bool counts;
    };
    const Case cases[] = {
        {4, client, true},      {1, client, true},    {16, client, true},
        {17, client, false},    {0, client, false},   {-1, client, false},
        {4, ipv4Address(192, 168, 1, 21), false},          {4, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(countsAsKeepAlive(c.length, c.from, client), c.counts) << c.length;
}

TEST(RelayPause, ShortWhilePacketsComeGrowingWhileQuiet) {
    const uint64_t quiet = senderQuietAfterUs;
    struct Case {
        int pauseUs;
        uint32_t moved;
        uint64_t quietUs;
        int nextUs;
    };
    const Case cases[] = {
        {senderPauseMinUs, 1, 0, senderPauseMinUs},              // a stream keeps the shortest pause
        {senderPauseMaxUs, 7, 0, senderPauseMinUs},              // a stream that starts again
        {senderPauseMinUs, 0, 50000, senderPauseMinUs},          // a source that stalls a moment
        {senderPauseMinUs, 0, quiet - 1, senderPauseMinUs},
        {senderPauseMinUs, 0, quiet, 2 * senderPauseMinUs},      // quiet: doubles
        {senderPauseMaxUs / 2 + 1, 0, quiet, senderPauseMaxUs},  // never past the longest
        {senderPauseMaxUs, 0, 10 * quiet, senderPauseMaxUs},
        {0, 0, 0, senderPauseMinUs},                             // after a busy pass, quiet again
        {senderPauseMinUs, senderBusyPackets - 1, 0, senderPauseMinUs},
        {senderPauseMinUs, senderBusyPackets, 0, 0},             // the ring fills fast: no pause
        {senderPauseMaxUs, ringSlotCount, quiet, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nextSenderPauseUs(c.pauseUs, c.moved, c.quietUs, 0), c.nextUs)
            << c.pauseUs << " " << c.moved << " " << c.quietUs;
    // From the longest pause, a quiet ring keeps it; a close is answered
    // within its 1000 ms whatever the pause.
    int pause = senderPauseMinUs;
    for (int pass = 0; pass < 20; pass++) pause = nextSenderPauseUs(pause, 0, quiet, 0);
    EXPECT_EQ(pause, senderPauseMaxUs);
    EXPECT_LT(senderPauseMaxUs, 100000);
}

TEST(RelayPause, NeverLongerThanTheRingTakesToFillAnEighth) {
    struct Case {
        int pauseUs;
        uint32_t moved;
        uint32_t perMs;
        int nextUs;
    };
    const Case cases[] = {
        {senderPauseMinUs, 10, 17, senderPauseMinUs},  // 25 Mbit/s: the rate changes nothing
        {senderPauseMinUs, 0, 1024, 2000},             // 1.6 Gbit/s: an eighth of the ring is 2 ms
        {senderPauseMinUs, 0, 8192, 250},              // 12 Gbit/s, between two bursts
        {senderPauseMaxUs, 0, 4096, 500},              // quiet lately, yet a high rate counts
        {senderPauseMinUs, 0, UINT32_MAX, senderPauseFloorUs},  // a rate not known yet
        {senderPauseMinUs, senderBusyPackets, 8192, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nextSenderPauseUs(c.pauseUs, c.moved, 0, c.perMs), c.nextUs) << c.perMs;
}

TEST(RelayRate, UnknownUntilAWindowThenHeldThroughALap) {
    const uint64_t start = 1000000;
    SenderRate rate = startSenderRate(start);
    EXPECT_EQ(noteSenderPass(&rate, 0, start + 100), UINT32_MAX);  // a stream may start at any rate
    EXPECT_EQ(noteSenderPass(&rate, 8000, start + 1000), UINT32_MAX);
    uint32_t window = noteSenderPass(&rate, 24000, start + senderRateWindowUs);
    EXPECT_EQ(window, 8000u);  // 32,000 packets over 4 ms
    // Between two bursts the ring is empty: the window's rate still counts.
    EXPECT_EQ(noteSenderPass(&rate, 0, start + senderRateWindowUs + 200), 8000u);
    // A lap leaves only its remainder to be moved; the rate before holds.
    uint64_t at = start + 2 * senderRateWindowUs;
    EXPECT_EQ(noteSenderPass(&rate, 600, at), 8000u);
    // A stream that grows is seen at once, by the pass that finds it.
    EXPECT_EQ(noteSenderPass(&rate, 20000, at + 2000), 10000u);
    // Once the hold has passed, a stream that ended counts as slow again:
    // its pause is the shortest of old, no longer cut.
    at += senderRateHoldUs + senderRateWindowUs;
    uint32_t after = noteSenderPass(&rate, 0, at);
    EXPECT_LT(after, 100u);
    EXPECT_EQ(nextSenderPauseUs(senderPauseMinUs, 0, 0, after), senderPauseMinUs);
}

// Korvane writing in bursts about a millisecond apart, the sender waking
// exactly when its pause ends and taking no time for a pass: from 25 Mbit/s
// to beyond the loopback's rate the ring never holds more than an eighth
// plus a burst, so a wake-up late by most of the ring's time loses nothing;
// at 25 Mbit/s the pause stays the shortest of old.
TEST(RelayRate, BurstyRingNeverFillsPastAnEighthAndABurst) {
    for (double mbps : {25.0, 400.0, 2400.0, 6000.0, 12000.0, 16000.0}) {
        double perUs = mbps * 1e6 / (8.0 * ringPacketSize) / 1e6;
        uint64_t now = 5000000;
        SenderRate rate = startSenderRate(now);
        uint64_t written = 0, read = 0, lastMoved = now;
        uint64_t nextBurst = now + 1000;
        int pause = senderPauseMinUs;
        uint64_t mostWaiting = 0;
        int pauseAt25 = 0;
        for (int pass = 0; pass < 20000 && now < 5000000 + 500000; pass++) {
            uint32_t moved = (uint32_t)(written - read);
            read = written;
            if (moved > 0) lastMoved = now;
            pause = nextSenderPauseUs(pause, moved, now - lastMoved, noteSenderPass(&rate, moved, now));
            now += (uint64_t)(pause > 0 ? pause : 20);
            // The bursts due by the time the sender wakes.
            while (nextBurst <= now) {
                written = (uint64_t)((double)(nextBurst - 5000000) * perUs);
                nextBurst += 1000;
            }
            if (written - read > mostWaiting && now > 5000000 + 2 * senderRateWindowUs) mostWaiting = written - read;
            pauseAt25 = pause;
        }
        uint64_t burst = (uint64_t)(perUs * 1000) + 1;
        EXPECT_LE(mostWaiting, senderPauseFillPackets + burst) << mbps;
        EXPECT_LT(mostWaiting, ringSlotCount) << mbps;
        if (mbps == 25.0) {
            EXPECT_EQ(pauseAt25, senderPauseMinUs);
        }
    }
}

TEST(RelayChunk, WholeBatchesOnly) {
    for (uint32_t batch : {1u, 7u, 100u, 347u, 348u}) {
        uint32_t chunk = senderChunkFor(batch);
        EXPECT_EQ(chunk % batch, 0u) << batch;
        EXPECT_GE(chunk, batch);
        EXPECT_LE(chunk, senderChunkPackets) << batch;
        // A 348-packet UDP datagram still fits; a whole ring never does.
        EXPECT_GT(chunk + batch, senderChunkPackets) << batch;
    }
}

TEST(RelaySwitch, AreaAndPositionTravelTogether) {
    for (uint32_t area = 0; area < ringAreaCount; area++) {
        for (uint32_t index : {0u, 1u, 8191u, ringSlotCount - 1}) {
            uint64_t packed = packSwitch(area, index);
            EXPECT_NE(packed, 0u);  // 0 means no switch is waiting
            uint32_t gotArea = 99, gotIndex = 99;
            ASSERT_TRUE(unpackSwitch(packed, &gotArea, &gotIndex));
            EXPECT_EQ(gotArea, area);
            EXPECT_EQ(gotIndex, index);
        }
    }
    uint32_t a, i;
    EXPECT_FALSE(unpackSwitch(0, &a, &i));
}

TEST(RelayConnect, ParametersAndDefaults) {
    const uint32_t peer = ipv4Address(10, 0, 0, 7);
    struct Case {
        const char* query;
        bool accepted;
        int32_t transport;
        uint16_t clientPort;  // host order
        int32_t batch;
    };
    const Case cases[] = {
        {"", true, 1, 17999, 1},
        {"type=2&port=5000&size=7", true, 2, 5000, 7},
        {"type=0", true, 0, 17999, 1},
        {"port=70000", true, 1, 4464, 1},  // the low 16 bits
        {"size=0", true, 1, 17999, 0},     // the open makes it 1
        {"size=-3", true, 1, 17999, -3},
        {"size=348", true, 1, 17999, 348},
        {"size=349", false, 0, 0, 0},      // more than one datagram holds
        {"size=2147483647", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        RelayRequest request;
        memset(&request, 0, sizeof request);
        ASSERT_EQ(connectRequest(c.query, peer, 2, &request), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(request.transport, c.transport);
        EXPECT_EQ(request.clientPort, port(c.clientPort));
        EXPECT_EQ(request.batchPackets, c.batch);
        // The stream always goes back to the requester.
        EXPECT_EQ(request.clientAddress, peer);
        EXPECT_EQ(request.instanceIndex, 2);
    }
}

TEST(RelaySignal, TextIsTwoDecimalsCutToSeven) {
    struct Case {
        uint32_t hundredths;
        const char* text;
    };
    const Case cases[] = {
        {2345, "23.45"}, {0, "0.00"}, {5, "0.05"}, {100, "1.00"}, {999999, "9999.99"},
        {1000000, "10000.0"}, {4294967295u, "4294967"},
    };
    for (const Case& c : cases) {
        char text[16];
        formatSignalValue(c.hundredths, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.hundredths;
    }
}

TEST(RelayEndpoints, PeerAddressIsTheIpv4Part) {
    PeerAddress peer;
    memset(&peer, 0, sizeof peer);
    const uint8_t bytes[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 2};
    memcpy(peer.bytes, bytes, sizeof bytes);
    EXPECT_EQ(peerAddressOf(&peer), ipv4Address(127, 0, 0, 2));
}

TEST(RelayEndpoints, RequestsFromStrangersAreRefusedWithoutASession) {
    // No session has run: clientAddress is 0.0.0.0, which no peer has.
    EXPECT_FALSE(relayTune(ipv4Address(127, 0, 0, 1), 0, 1));
    EXPECT_EQ(relaySignal(ipv4Address(127, 0, 0, 1)), 0u);
    EXPECT_FALSE(relayRunning());
    stopRelay(10);  // nothing to stop: returns at once
}

}  // namespace
