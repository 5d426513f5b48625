// The owner rule of the relay session: only the address that opened the
// session closes it, tunes it or reads its signal, and the check and what
// it allows are one step, so that a session that ends and a new one opened
// by another client in between is never acted on by the first client.
//
// The session record is set up by hand here (no Korvane is needed): a
// pretend sender handle and pipe stand for a running session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "korvane/host_link.h"
#include "relay/relay_endpoints.h"
#include "relay/relay_session.h"
#include "relay/relay_session_record.h"
#include "support/test_support.h"

namespace {

const uint32_t first = ipv4Address(127, 0, 0, 1);
const uint32_t second = ipv4Address(127, 0, 0, 2);
const HostWindow someWindow = {4242};

// Puts the record back in its start state after each test.
class RelayOwner : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.hostWindow = noHostWindow;
        relaySession.pipe = noHostPipe;
        relaySession.ring = nullptr;
        relaySession.senderThread = 0;
        relaySession.opening = false;
        relaySession.openCancelled = false;
        relaySession.closedForExit = false;
        relaySession.ownerMessages = 0;
        relaySession.running = false;
        relaySession.clientAddress = 0;
        relaySession.areaIndex = 0;
        relaySession.pendingSwitch = 0;
    }

    // A session of `client` that looks running: a sender handle and a pipe.
    void pretendSession(uint32_t client) {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.clientAddress = client;
        relaySession.hostWindow = someWindow;
        relaySession.pipe = HostPipe{77};
        relaySession.senderThread = 1;
        relaySession.running = true;
    }
};

TEST_F(RelayOwner, OnlyTheClientStopsItsSession) {
    pretendSession(second);
    // The last session's client, or any other, stops nothing.
    EXPECT_FALSE(stopRelayFor(first, 0));
    EXPECT_FALSE(stopRelayFor(0, 0));
    EXPECT_TRUE(relaySession.running);
    EXPECT_TRUE(stopRelayFor(second, 0));
    EXPECT_FALSE(relaySession.running);
    // Without a sender there is nothing to stop, even for the client.
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.senderThread = 0;
        relaySession.running = true;
    }
    EXPECT_FALSE(stopRelayFor(second, 0));
    EXPECT_TRUE(relaySession.running);
}

TEST_F(RelayOwner, MessagesAreForTheClientAndNotWhileAnOpenIsUnderWay) {
    pretendSession(second);
    struct Case {
        uint32_t peer;
        bool opening;
        bool allowed;
    };
    const Case cases[] = {
        {second, false, true},
        {first, false, false},
        {0, false, false},
        {second, true, false},  // the session is about to change hands
    };
    for (const Case& c : cases) {
        relaySession.opening = c.opening;
        HostWindow window = noHostWindow;
        uint32_t area = 99;
        ASSERT_EQ(beginOwnerMessage(c.peer, &window, &area), c.allowed) << c.peer << " " << c.opening;
        if (!c.allowed) continue;
        EXPECT_EQ(window.id, someWindow.id);
        EXPECT_EQ(area, 0u);
        EXPECT_EQ(relaySession.ownerMessages, 1);
        endOwnerMessage(noAreaSwitch);
        EXPECT_EQ(relaySession.ownerMessages, 0);
    }
    relaySession.opening = false;
    // Refused tunes and signal reads send nothing to the window.
    EXPECT_FALSE(relayTune(first, 1, 1));
    EXPECT_EQ(relaySignal(first), 0u);
    EXPECT_FALSE(relayTune(second, 4, 1));
    EXPECT_EQ(relaySession.ownerMessages, 0);
}

TEST_F(RelayOwner, TheSwitchEndsTheMessageAndMovesTheSender) {
    std::vector<uint8_t> ring(ringMappedSize, 0);
    const uint32_t position = 777;
    memcpy(ring.data() + 2 * (size_t)ringAreaSize, &position, sizeof position);
    pretendSession(second);
    relaySession.ring = ring.data();
    ASSERT_TRUE(beginOwnerMessage(second, nullptr, nullptr));
    endOwnerMessage(2);
    EXPECT_EQ(relaySession.areaIndex, 2u);
    uint32_t area = 0, readIndex = 0;
    ASSERT_TRUE(unpackSwitch(relaySession.pendingSwitch, &area, &readIndex));
    EXPECT_EQ(area, 2u);
    EXPECT_EQ(readIndex, position);
    relaySession.ring = nullptr;
}

// The race: the first client's tune is checked while its own (ended)
// session is the last one; meanwhile the second client opens. The open
// waits for the message before it asks Korvane for a tuner, so the tune
// cannot reach the second client's tuner; and once the open holds its
// claim, no message of the first client starts.
TEST_F(RelayOwner, AnOpenWaitsForTheLastClientsMessage) {
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.clientAddress = first;
        relaySession.hostWindow = someWindow;
    }
    ASSERT_TRUE(beginOwnerMessage(first, nullptr, nullptr));  // the tune is on its way

    std::atomic<int> outcome{-1};
    std::thread opener([&outcome] {
        // Instance 8 names a Korvane that is not there: the open ends at
        // its first look for the window.
        RelayRequest request = {relayTransportTcp, second, 5000, 1, 7};
        RelayOpenResult result = relayOpened;
        openRelay(&request, &result);
        outcome = result;
    });
    // Wait (bounded) until the open holds its claim.
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> guard(relaySession.lock);
            if (relaySession.opening) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        ASSERT_TRUE(relaySession.opening);
    }
    EXPECT_FALSE(beginOwnerMessage(first, nullptr, nullptr));
    // However long the message takes, the open does not go on: it has not
    // even looked for Korvane's window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.load(), -1);
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        EXPECT_EQ(relaySession.hostWindow.id, someWindow.id);
    }
    endOwnerMessage(noAreaSwitch);
    opener.join();
    EXPECT_EQ(outcome.load(), relayNoWindow);
    EXPECT_FALSE(isHostWindow(relayHostWindow()));
}

TEST_F(RelayOwner, NoOpenAfterTheExitJoinedTheSender) {
    relaySession.hostWindow = someWindow;
    joinRelaySender();  // no sender: returns at once
    RelayRequest request = {relayTransportTcp, second, 5000, 1, 7};
    RelayOpenResult result = relayOpened;
    EXPECT_FALSE(openRelay(&request, &result));
    EXPECT_EQ(result, relayCancelled);
    // Refused before Korvane's window was looked for.
    EXPECT_EQ(relayHostWindow().id, someWindow.id);
}

}  // namespace
