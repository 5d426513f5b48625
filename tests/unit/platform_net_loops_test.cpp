// The portable loops of net.cpp over real socket pairs: the cases where a
// loop has to go round (a buffer that fills, a peer that sends in pieces or
// closes early) and where its wait has to end it. The sending or receiving
// end under test is the server's (ends[0]), non-blocking as a worker's is.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

struct Pair {
    SocketHandle ends[2] = {invalidSocket, invalidSocket};
    Pair() { EXPECT_TRUE(netStartup() && openSocketPair(ends)); }
    ~Pair() {
        netClose(ends[0]);
        netClose(ends[1]);
        netCleanup();
    }
};

std::string pattern(size_t length) {
    std::string bytes(length, 0);
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Reads everything from `socket` in small pieces with pauses, so that the
// sender finds its buffer full again and again, until `count` bytes came or
// the peer stays quiet for a second.
std::string readSlowly(SocketHandle socket, size_t count) {
    std::string all;
    char piece[4096];
    while (all.size() < count && netWaitReadable(socket, 1000) == 1) {
        int got = netReceiveNow(socket, piece, sizeof piece);
        if (got < 0) break;
        all.append(piece, static_cast<size_t>(got));
        if (all.size() % 65536 < sizeof piece) clockSleepMs(2);
    }
    return all;
}

TEST(NetLoops, SendAllKeepsGoingWhileTheBufferFillsAndEmpties) {
    Pair pair;
    netSetBuffers(pair.ends[0], 4096, 0);
    netSetBuffers(pair.ends[1], 0, 4096);
    const std::string sent = pattern(512 << 10);
    std::string received;
    std::thread reader([&] { received = readSlowly(pair.ends[1], sent.size()); });
    EXPECT_EQ(netSendAll(pair.ends[0], sent.data(), static_cast<int>(sent.size()), 2000, 0), 1);
    reader.join();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "bytes lost, doubled or out of order";
}

// A peer that reads nothing: the wait for room ends the send, bounded by
// whichever of the wait and the deadline comes first.
TEST(NetLoops, SendAllEndsWhenNoRoomComesInTime) {
    struct {
        int waitMs;
        int deadlineInMs;  // 0: no deadline
    } cases[] = {{150, 0}, {5000, 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitMs);
        Pair pair;
        netSetBuffers(pair.ends[0], 4096, 0);
        netSetBuffers(pair.ends[1], 0, 4096);
        const std::string block = pattern(1 << 20);
        uint64_t deadline = c.deadlineInMs ? clockMonotonicMs() + c.deadlineInMs : 0;
        int result = 1;
        uint64_t started = clockMonotonicMs();
        for (int i = 0; i < 256 && result == 1; i++)
            result = netSendAll(pair.ends[0], block.data(), static_cast<int>(block.size()), c.waitMs, deadline);
        uint64_t took = clockMonotonicMs() - started;
        EXPECT_EQ(result, 0);
        EXPECT_LT(took, 3000u) << "a wait outlasted its bound";
        if (c.deadlineInMs) {
            EXPECT_GE(took, static_cast<uint64_t>(c.deadlineInMs) - 20);
        }
    }
}

TEST(NetLoops, SendAllToAPeerThatIsGoneFails) {
    Pair pair;
    closeAbruptly(pair.ends[1]);
    pair.ends[1] = invalidSocket;
    clockSleepMs(50);
    const std::string block = pattern(65536);
    int result = 1;
    for (int i = 0; i < 8 && result == 1; i++)
        result = netSendAll(pair.ends[0], block.data(), static_cast<int>(block.size()), 1000, 0);
    EXPECT_EQ(result, -1);
}

// The peer sends `sent` in pieces of `piece` bytes, then closes or stays.
TEST(NetLoops, ReceiveExactlyTellsWholeTimeOutAndEarlyCloseApart) {
    struct {
        const char* name;
        int sent;
        int piece;
        bool thenClose;
        int wanted;
        int result;
    } cases[] = {
        {"all at once", 1000, 1000, false, 1000, 1},
        {"in small pieces", 3000, 47, false, 3000, 1},
        {"more than wanted", 300, 300, false, 200, 1},
        {"short, peer stays", 400, 100, false, 1000, 0},
        {"short, peer closes", 400, 100, true, 1000, -1},
        {"nothing, peer closes", 0, 1, true, 10, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        const std::string bytes = pattern(static_cast<size_t>(c.sent));
        SocketHandle peer = pair.ends[1];
        std::thread sender([&] {
            for (int at = 0; at < c.sent; at += c.piece) {
                int length = c.sent - at < c.piece ? c.sent - at : c.piece;
                netSendAll(peer, bytes.data() + at, length, 1000, 0);
                clockSleepMs(1);
            }
            if (c.thenClose) netShutdownClose(peer);
        });
        std::string buffer(static_cast<size_t>(c.wanted), 0);
        uint64_t started = clockMonotonicMs();
        int result = netReceiveExactly(pair.ends[0], &buffer[0], c.wanted, started + 500);
        uint64_t took = clockMonotonicMs() - started;
        sender.join();
        if (c.thenClose) pair.ends[1] = invalidSocket;
        EXPECT_EQ(result, c.result);
        if (result == 1) {
            EXPECT_TRUE(buffer == bytes.substr(0, static_cast<size_t>(c.wanted)));
        }
        if (result == 0) {
            EXPECT_GE(took, 480u);
        }
        EXPECT_LT(took, 2000u);
    }
}

// Each bounded send and receive gives 0 once its wait runs out, and keeps
// -1 for a connection that is gone.
TEST(NetLoops, WithinWaitsEndInNothingAndGoneIsAFailure) {
    Pair pair;
    char buffer[16];
    uint64_t started = clockMonotonicMs();
    EXPECT_EQ(netReceiveWithinMs(pair.ends[0], buffer, sizeof buffer, 100), 0);
    EXPECT_EQ(netReceiveWithinUs(pair.ends[0], buffer, sizeof buffer, 100000), 0);
    uint64_t took = clockMonotonicMs() - started;
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 2000u);

    netSetBuffers(pair.ends[0], 4096, 0);
    netSetBuffers(pair.ends[1], 0, 4096);
    const std::string block = pattern(65536);
    int sent = 1;
    for (int i = 0; i < 1000 && sent > 0; i++)
        sent = netSendWithinMs(pair.ends[0], block.data(), static_cast<int>(block.size()), 100);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(netSendMoreWithinMs(pair.ends[0], block.data(), static_cast<int>(block.size()), 100), 0);

    closeAbruptly(pair.ends[1]);
    pair.ends[1] = invalidSocket;
    clockSleepMs(50);
    int result = 0;
    for (int i = 0; i < 8 && result >= 0; i++)
        result = netSendWithinMs(pair.ends[0], block.data(), static_cast<int>(block.size()), 1000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(netReceiveWithinMs(pair.ends[0], buffer, sizeof buffer, 1000), -1);
}

}  // namespace
