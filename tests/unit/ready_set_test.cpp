// The ready set the worker threads share: each readiness of an armed socket
// goes to exactly one waiter, once, and the shutdown reaches every waiter.
// Time limits are generous: a wait that should end is given many seconds,
// and only a wait that should run out is short.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/thread.h"
#include "support/test_support.h"

namespace {

const int longWaitMs = 30000;  // a wait that must be ended by something else
const int endsSoonMs = 10000;  // how long that something may take, loaded machine included
const int quietMs = 200;       // a wait that must run out

struct Pair {
    SocketHandle ends[2] = {invalidSocket, invalidSocket};
    SocketHandle server() const { return ends[0]; }
    SocketHandle client() const { return ends[1]; }
};

class ReadySetTest : public ::testing::Test {
protected:
    ReadySet* set = nullptr;
    std::vector<Pair> pairs;

    void SetUp() override {
        ASSERT_TRUE(netStartup());
        set = readySetOpen();
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override {
        for (const Pair& pair : pairs) {
            netClose(pair.ends[0]);
            netClose(pair.ends[1]);
        }
        readySetClose(set);
    }
    // `count` connected pairs; the server ends are the ones put in the set.
    void openPairs(int count) {
        for (int i = 0; i < count; i++) {
            Pair pair;
            ASSERT_TRUE(openSocketPair(pair.ends));
            pairs.push_back(pair);
        }
    }
    void sendByte(int pair) { ASSERT_EQ(netSendNow(pairs[pair].client(), "x", 1, false), 1); }
    void takeByte(int pair) {
        char byte = 0;
        ASSERT_EQ(netReceiveNow(pairs[pair].server(), &byte, 1), 1);
    }
};

// One waiter on its own thread, its outcome read once the thread has ended.
struct Waiter {
    ReadySet* set = nullptr;
    int timeoutMs = longWaitMs;
    std::atomic<int> result{-2};
    std::atomic<uint64_t> token{0};
    ThreadHandle thread = 0;
};

int waitOnThread(void* argument) {
    Waiter* waiter = static_cast<Waiter*>(argument);
    uint64_t token = 0;
    int result = readySetWait(waiter->set, waiter->timeoutMs, &token);
    waiter->token.store(token);
    waiter->result.store(result);
    return 0;
}

void startWaiter(Waiter* waiter, ReadySet* set) {
    waiter->set = set;
    waiter->thread = threadStart(waitOnThread, waiter);
    ASSERT_NE(waiter->thread, 0);
}

// True when the waiter ended within `endsSoonMs`. One that did not is
// woken and waited for all the same: its record must outlive its thread.
bool finish(Waiter* waiter) {
    bool ended = threadWait(waiter->thread, endsSoonMs);
    if (!ended) {
        readySetWakeAll(waiter->set);
        threadWait(waiter->thread, longWaitMs);
    }
    threadRelease(waiter->thread);
    return ended;
}

TEST_F(ReadySetTest, ReportsEachReadinessOnceUntilRearmed) {
    openPairs(1);
    uint64_t token = 0;
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0) << "an empty set";
    ASSERT_TRUE(readySetAdd(set, pairs[0].server(), 7));
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0) << "nothing has arrived";

    sendByte(0);
    ASSERT_EQ(readySetWait(set, longWaitMs, &token), 1);
    EXPECT_EQ(token, 7u);
    // The byte is still unread, yet the socket is disarmed.
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0);

    // Armed again with unread data: reported at once, with the new token.
    ASSERT_TRUE(readySetRearm(set, pairs[0].server(), 8));
    ASSERT_EQ(readySetWait(set, longWaitMs, &token), 1);
    EXPECT_EQ(token, 8u);

    takeByte(0);
    ASSERT_TRUE(readySetRearm(set, pairs[0].server(), 9));
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0) << "the data was read";

    // The peer's close is a readiness too: the owner's receive sees it.
    netShutdownClose(pairs[0].ends[1]);
    pairs[0].ends[1] = invalidSocket;
    ASSERT_EQ(readySetWait(set, longWaitMs, &token), 1);
    EXPECT_EQ(token, 9u);
}

TEST_F(ReadySetTest, AForgottenSocketIsNotReported) {
    openPairs(3);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(readySetAdd(set, pairs[i].server(), 1 + i));
    // Forgotten and closed before the wait, as its owner does.
    readySetForget(set, pairs[0].server());
    netClose(pairs[0].ends[0]);
    pairs[0].ends[0] = invalidSocket;
    Waiter waiter;
    startWaiter(&waiter, set);
    clockSleepMs(100);
    // Forgotten and closed while a thread waits on it, as its owner does.
    readySetForget(set, pairs[1].server());
    netClose(pairs[1].ends[0]);
    pairs[1].ends[0] = invalidSocket;
    sendByte(2);
    ASSERT_TRUE(finish(&waiter));
    EXPECT_EQ(waiter.result.load(), 1);
    EXPECT_EQ(waiter.token.load(), 3u);
    uint64_t token = 0;
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0);
}

// Several threads waiting at once, several sockets becoming ready: every
// token goes to exactly one of them.
TEST_F(ReadySetTest, EachReadinessGoesToExactlyOneOfManyWaiters) {
    const int count = 4;
    openPairs(count);
    for (int i = 0; i < count; i++) ASSERT_TRUE(readySetAdd(set, pairs[i].server(), 100 + i));
    Waiter waiters[count];
    for (Waiter& waiter : waiters) startWaiter(&waiter, set);
    clockSleepMs(100);  // most of them waiting already; the rest come late, which is fine
    for (int i = 0; i < count; i++) sendByte(i);

    std::multiset<uint64_t> tokens;
    for (Waiter& waiter : waiters) {
        EXPECT_TRUE(finish(&waiter));
        EXPECT_EQ(waiter.result.load(), 1);
        tokens.insert(waiter.token.load());
    }
    EXPECT_EQ(tokens, (std::multiset<uint64_t>{100, 101, 102, 103}));
    uint64_t token = 0;
    EXPECT_EQ(readySetWait(set, quietMs, &token), 0) << "nothing is reported twice";
}

// A socket added or armed again while a thread is already waiting reaches
// that thread, without waiting for its time limit.
TEST_F(ReadySetTest, ChangesReachAThreadAlreadyWaiting) {
    openPairs(1);
    sendByte(0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "added" : "rearmed");
        Waiter waiter;
        startWaiter(&waiter, set);
        clockSleepMs(100);
        if (round == 0) {
            ASSERT_TRUE(readySetAdd(set, pairs[0].server(), 5));
        } else {
            ASSERT_TRUE(readySetRearm(set, pairs[0].server(), 6));
        }
        ASSERT_TRUE(finish(&waiter));
        EXPECT_EQ(waiter.result.load(), 1);
        EXPECT_EQ(waiter.token.load(), round == 0 ? 5u : 6u);
    }
}

TEST_F(ReadySetTest, WakeAllEndsEveryWaitNowAndLater) {
    openPairs(1);
    ASSERT_TRUE(readySetAdd(set, pairs[0].server(), 1));
    // One of them selects, the others wait for their turn to.
    Waiter waiters[3];
    for (Waiter& waiter : waiters) startWaiter(&waiter, set);
    clockSleepMs(100);
    readySetWakeAll(set);
    for (Waiter& waiter : waiters) {
        EXPECT_TRUE(finish(&waiter));
        EXPECT_EQ(waiter.result.load(), -1);
    }
    // Later waits end at once, even with a socket ready.
    sendByte(0);
    uint64_t token = 0;
    uint64_t started = clockMonotonicMs();
    EXPECT_EQ(readySetWait(set, longWaitMs, &token), -1);
    EXPECT_EQ(readySetWait(set, longWaitMs, &token), -1);
    EXPECT_LT(clockMonotonicMs() - started, static_cast<uint64_t>(endsSoonMs));
}

}  // namespace
