// Sends on an accepted socket under Wine: a peer that stops reading holds
// a send no longer than the wait for room it was given.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"

namespace {

TEST(NetSendBoundWin32, APeerThatStopsReadingHoldsNoSendPastItsWait) {
    ASSERT_TRUE(netStartup());
    SocketHandle listener = netOpenListener(0, 4);
    ASSERT_NE(listener, invalidSocket);
    sockaddr_in target;
    int size = sizeof target;
    getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&target), &size);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    PeerAddress peer;
    SocketHandle accepted = netAccept(listener, &peer);
    ASSERT_NE(accepted, invalidSocket);
    // A send buffer smaller than a block: when the wait finds room, it is
    // room for a part of the block only.
    netSetBuffers(accepted, 32768, 0);

    // Should a send block, the peer's close ends it after this long, and
    // the time taken shows it.
    const int watchdogMs = 8000;
    std::atomic<bool> done(false);
    std::thread watchdog([&] {
        for (int waited = 0; waited < watchdogMs && !done.load(); waited += 10) Sleep(10);
        closesocket(client);
    });

    // Large blocks, each sent whole as far as room allows, until the wait
    // for room runs out: the peer reads nothing.
    std::vector<char> block(1 << 20, 'z');
    const int waitMs = 300;
    uint64_t started = clockMonotonicMs();
    uint64_t lastProgress = started;
    uint64_t longestCall = 0;
    int64_t total = 0;
    for (;;) {
        uint64_t before = clockMonotonicMs();
        int sent = netSendWithinMs(accepted, block.data(), static_cast<int>(block.size()), waitMs);
        uint64_t after = clockMonotonicMs();
        if (after - before > longestCall) longestCall = after - before;
        if (sent <= 0) break;
        total += sent;
        if (sent > 0) lastProgress = after;
        if (after - started > static_cast<uint64_t>(watchdogMs)) break;
    }
    uint64_t ended = clockMonotonicMs();
    done.store(true);
    watchdog.join();
    EXPECT_GT(total, 0);
    EXPECT_LT(total, static_cast<int64_t>(64) << 20);
    // The last call waited its time for room and gave up; none before it
    // took much longer than its wait.
    EXPECT_LT(ended - started, static_cast<uint64_t>(watchdogMs) - 1000) << "a send blocked until the peer closed";
    EXPECT_LT(longestCall, static_cast<uint64_t>(waitMs) + 2000);
    EXPECT_GE(ended - lastProgress, static_cast<uint64_t>(waitMs) - 50);
    netShutdownClose(accepted);
    netClose(listener);
    netCleanup();
}

}  // namespace
