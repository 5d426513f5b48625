// The client side of the socket layer as the host link, the stream sender
// and the receiving client use it, over real loopback sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

class NetClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(netStartup()); }
    void TearDown() override { netCleanup(); }
};

TEST_F(NetClient, ConnectToAClosedPortFails) {
    // A port that was just free: bound, then closed.
    SocketHandle probe = netOpenListener(0, 1);
    ASSERT_NE(probe, invalidSocket);
    uint16_t port = netLocalPort(probe);
    netClose(probe);
    SocketHandle client = netOpenStream();
    ASSERT_NE(client, invalidSocket);
    EXPECT_FALSE(netConnectWithinMs(client, ipv4Address(127, 0, 0, 1), port, 3000));
    netClose(client);
}

TEST_F(NetClient, SendAllGivesUpWhenThePeerStopsReading) {
    SocketHandle listener = netOpenListener(0, 1);
    ASSERT_NE(listener, invalidSocket);
    SocketHandle client = netOpenStream();
    netSetBuffers(client, 16384, 0);
    ASSERT_TRUE(netConnectWithinMs(client, ipv4Address(127, 0, 0, 1), netLocalPort(listener), 2000));
    PeerAddress peer;
    SocketHandle server = netAccept(listener, &peer);
    ASSERT_NE(server, invalidSocket);
    // The peer never reads: once both buffers are full a wait runs out.
    std::vector<char> block(1 << 20, 'x');
    int result = 1;
    for (int i = 0; i < 64 && result == 1; i++)
        result = netSendAll(client, block.data(), (int)block.size(), 200, 0);
    EXPECT_EQ(result, 0);
    // After the peer has gone, sending is an error, not a wait.
    netShutdownClose(server);
    clockSleepMs(50);
    for (int i = 0; i < 8 && result != -1; i++) result = netSendAll(client, block.data(), 1024, 200, 0);
    EXPECT_EQ(result, -1);
    netClose(client);
    netClose(listener);
}

TEST_F(NetClient, ReceiveWithinReportsNothingDataAndClose) {
    SocketHandle listener = netOpenListener(0, 1);
    SocketHandle client = netOpenStream();
    ASSERT_TRUE(netConnectWithinMs(client, ipv4Address(127, 0, 0, 1), netLocalPort(listener), 2000));
    PeerAddress peer;
    SocketHandle server = netAccept(listener, &peer);
    char scratch[16];
    EXPECT_EQ(netReceiveWithinUs(client, scratch, sizeof scratch, 10), 0);
    ASSERT_EQ(netSendAll(server, "abc", 3, 1000, 0), 1);
    int got = 0;
    for (int i = 0; i < 1000 && got == 0; i++) got = netReceiveWithinUs(client, scratch, sizeof scratch, 1000);
    EXPECT_EQ(got, 3);
    netShutdownClose(server);
    got = 0;
    for (int i = 0; i < 1000 && got == 0; i++) got = netReceiveWithinUs(client, scratch, sizeof scratch, 1000);
    EXPECT_EQ(got, -1);
    netClose(client);
    netClose(listener);
}

TEST_F(NetClient, DatagramsKeepTheirLengthAndSender) {
    SocketHandle receiver = netOpenDatagram();
    SocketHandle sender = netOpenDatagram();
    ASSERT_NE(receiver, invalidSocket);
    ASSERT_TRUE(netBind(receiver, 0));
    ASSERT_TRUE(netBind(sender, 0));
    uint16_t port = netLocalPort(receiver);
    char scratch[16];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    EXPECT_EQ(netReceiveDatagramWithinUs(receiver, scratch, sizeof scratch, 10, &from, &fromPort), 0);
    const char payload[40] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int length : {4, 16, 17, 40}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(netSendDatagram(sender, payload, length, ipv4Address(127, 0, 0, 1), port, 1000), length);
        int got = 0;
        for (int i = 0; i < 1000 && got == 0; i++)
            got = netReceiveDatagramWithinUs(receiver, scratch, sizeof scratch, 1000, &from, &fromPort);
        // Longer than the buffer shows as longer, never as a 16-byte datagram.
        if (length <= 16)
            EXPECT_EQ(got, length);
        else
            EXPECT_GT(got, 16);
        EXPECT_EQ(from, ipv4Address(127, 0, 0, 1));
        EXPECT_EQ(fromPort, netLocalPort(sender));
        EXPECT_EQ(memcmp(scratch, payload, 4), 0);
    }
    netClose(sender);
    netClose(receiver);
}

TEST_F(NetClient, SeveralDatagramsInOneCallKeepTheirBoundaries) {
    SocketHandle receiver = netOpenDatagram();
    SocketHandle sender = netOpenDatagram();
    ASSERT_NE(receiver, invalidSocket);
    ASSERT_TRUE(netBind(receiver, 0));
    ASSERT_TRUE(netBind(sender, 0));
    netSetBuffers(receiver, 0, 1 << 20);
    uint16_t port = netLocalPort(receiver);
    // More datagrams than one system call takes, each numbered.
    const int count = 150, length = 188;
    std::vector<uint8_t> bytes((size_t)count * length);
    for (int i = 0; i < count; i++) memset(bytes.data() + (size_t)i * length, i, length);
    ASSERT_EQ(netSendDatagrams(sender, bytes.data(), length, count, ipv4Address(127, 0, 0, 1), port, 1000), count);
    uint8_t scratch[400];
    for (int i = 0; i < count; i++) {
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int got = netReceiveDatagramWithinUs(receiver, scratch, sizeof scratch, 1000000, &from, &fromPort);
        ASSERT_EQ(got, length) << i;
        EXPECT_EQ(scratch[0], (uint8_t)i);
        EXPECT_EQ(scratch[length - 1], (uint8_t)i);
    }
    // A datagram larger than UDP carries fails the call.
    std::vector<uint8_t> huge(70000);
    EXPECT_EQ(netSendDatagrams(sender, huge.data(), (int)huge.size(), 1, ipv4Address(127, 0, 0, 1), port, 100), -1);
    netClose(sender);
    netClose(receiver);
}

}  // namespace
