// The host link's message bytes, shared by Zentrolink and the simulator, and
// the exchange over a real loopback connection.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "korvane/host_link.h"
#include "korvane/host_message.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

// Windows, pipes and rings are not interchangeable.
static_assert(!std::is_convertible<HostWindow, HostPipe>::value, "a window is not a pipe");
static_assert(!std::is_convertible<HostPipe, HostRing>::value, "a pipe is not a ring");
static_assert(!std::is_convertible<HostRing, HostWindow>::value, "a ring is not a window");
static_assert(!std::is_convertible<intptr_t, HostPipe>::value, "no handle from a bare number");

TEST(HostMessage, RequestBytesAreLittleEndian) {
    struct Case {
        HostRequest request;
        uint8_t bytes[hostRequestSize];
    };
    // Each 32-bit field goes out low byte first, in the order message, wParam, lParam: 0x4B5A0234
    // becomes 34 02 5A 4B.
    const Case cases[] = {
        {{0x9234, 0x4B5A0234, 0x5A5A5A5A},
         {0x34, 0x92, 0, 0, 0x34, 0x02, 0x5A, 0x4B, 0x5A, 0x5A, 0x5A, 0x5A}},
        {{0x000D, 64, 0}, {0x0D, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0}},
        {{0xFFFFFFFF, 0, 0x01020304}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        uint8_t bytes[hostRequestSize];
        encodeHostRequest(&c.request, bytes);
        EXPECT_EQ(memcmp(bytes, c.bytes, sizeof bytes), 0);
        // Decoding starts from the table's bytes, not from the encoder's output, so the same
        // byte-order mistake in both directions cannot cancel out.
        HostRequest back = decodeHostRequest(c.bytes);
        EXPECT_EQ(back.message, c.request.message);
        EXPECT_EQ(back.wParam, c.request.wParam);
        EXPECT_EQ(back.lParam, c.request.lParam);
    }
}

TEST(HostMessage, TitleReplyFitsTheAskedBuffer) {
    struct Case {
        uint32_t titleLength, wParam, expected;
    };
    // One byte of the asked size is kept for the terminator: a 17-byte title needs 18, and with 17
    // only 16 are sent. A size of 0 must give 0, not wrap below zero.
    const Case cases[] = {{17, 64, 17}, {17, 18, 17}, {17, 17, 16}, {17, 1, 0}, {17, 0, 0}, {0, 64, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(hostTitleReplyLength(c.titleLength, c.wParam), c.expected) << c.titleLength << " " << c.wParam;
}

// A connected pair of loopback TCP sockets.
struct LoopbackPair {
    // The destructor closes all three handles even when open() stopped halfway, so each one starts
    // as invalidSocket.
    SocketHandle listener = invalidSocket;
    SocketHandle client = invalidSocket;
    SocketHandle server = invalidSocket;

    bool open() {
        listener = netOpenListener(0, 4);
        if (listener == invalidSocket) return false;
        client = netOpenStream();
        if (client == invalidSocket) return false;
        if (!netConnectWithinMs(client, loopback(), netLocalPort(listener), 2000)) return false;
        PeerAddress peer;
        server = netAccept(listener, &peer);
        return server != invalidSocket;
    }
    ~LoopbackPair() {
        netClose(client);
        netClose(server);
        netClose(listener);
    }
    static uint32_t loopback() {
        const uint8_t bytes[4] = {127, 0, 0, 1};
        uint32_t address;
        memcpy(&address, bytes, 4);
        return address;
    }
};

class HostExchange : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(netStartup()); }
    void TearDown() override { netCleanup(); }
};

TEST_F(HostExchange, RequestResultAndTitleCrossAConnection) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    uint64_t deadline = clockMonotonicMs() + 2000;
    HostRequest sent = {0x9236, 0x4B5A0234, 3 ^ 0x5A5A5A5Au};
    ASSERT_TRUE(hostWriteRequest(pair.client, &sent, deadline));
    HostRequest got;
    ASSERT_TRUE(hostReadRequest(pair.server, &got, deadline));
    EXPECT_EQ(got.message, sent.message);
    EXPECT_EQ(got.wParam, sent.wParam);
    EXPECT_EQ(got.lParam, sent.lParam);
    ASSERT_TRUE(hostWriteTitle(pair.server, "Korvane", 7, deadline));
    uint32_t length = 0;
    ASSERT_TRUE(hostReadResult(pair.client, &length, deadline));
    ASSERT_EQ(length, 7u);
    char title[8] = {0};
    ASSERT_EQ(netReceiveExactly(pair.client, title, 7, deadline), 1);
    EXPECT_STREQ(title, "Korvane");
}

TEST_F(HostExchange, ShortOrLateAnswersFail) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    // Nothing arrives: the deadline ends the wait.
    uint32_t result = 0;
    uint64_t started = clockMonotonicMs();
    EXPECT_FALSE(hostReadResult(pair.client, &result, started + 100));
    // The bound sits 10 ms below the 100 ms deadline, so a slightly coarse clock does not fail the
    // test.
    EXPECT_GE(clockMonotonicMs() - started, 90u);
    // Two bytes, then the other end goes away: a short read.
    const uint8_t half[2] = {1, 2};
    ASSERT_EQ(netSendAll(pair.server, half, 2, 1000, 0), 1);
    netShutdownClose(pair.server);
    // The handle is already closed. Left in place, the destructor would close it again, by which
    // time the number could belong to another socket.
    pair.server = invalidSocket;
    EXPECT_FALSE(hostReadResult(pair.client, &result, clockMonotonicMs() + 2000));
}

}  // namespace
