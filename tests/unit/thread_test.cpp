// Threads: the ended state and the bounded wait the shutdown relies on.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/thread.h"
#include "support/test_support.h"

namespace {

int sleepThenEnd(void* argument) {
    clockSleepMs(*static_cast<int*>(argument));
    return 0;
}

TEST(Thread, WaitEndsWhenTheThreadEndsOrAtItsLimit) {
    int sleepMs = 300;
    ThreadHandle thread = threadStart(sleepThenEnd, &sleepMs);
    ASSERT_NE(thread, 0);
    EXPECT_FALSE(threadHasEnded(thread));
    uint64_t started = clockMonotonicMs();
    EXPECT_FALSE(threadWait(thread, 50));
    EXPECT_GE(clockMonotonicMs() - started, 40u);
    EXPECT_TRUE(threadWait(thread, 5000));
    EXPECT_TRUE(threadHasEnded(thread));
    threadRelease(thread);
    EXPECT_TRUE(threadWait(0, 10));
}

// Something a thread frees at its exit, after its entry has returned, as
// the crypto library's per-thread state is freed.
std::atomic<bool> exitHandlerDone{false};
struct SlowExitHandler {
    ~SlowExitHandler() {
        clockSleepMs(200);
        exitHandlerDone.store(true);
    }
};
int endWithASlowExitHandler(void*) {
    static thread_local SlowExitHandler handler;
    (void)handler;
    return 0;
}

// The shutdown waits for its threads and then lets the process exit: a
// thread still in its exit handlers would race the process's own clean-up
// (two frees of the same block).
TEST(Thread, WaitReturnsOnlyOnceTheExitHandlersHaveRun) {
    exitHandlerDone.store(false);
    ThreadHandle thread = threadStart(endWithASlowExitHandler, nullptr);
    ASSERT_NE(thread, 0);
    EXPECT_TRUE(threadWait(thread, 5000));
    EXPECT_TRUE(exitHandlerDone.load());
    EXPECT_TRUE(threadWait(thread, 10));
    threadRelease(thread);
}

// A wall clock stepped back during the wait must not end the wait early
// (nor a step forward stretch it): the limit is measured on its own clock.
TEST(Thread, WaitIsNotCutByAStepOfTheWallClock) {
    if (!shiftWallClock(-3600)) GTEST_SKIP() << "the wall clock cannot be stepped here";
    int sleepMs = 300;
    ThreadHandle thread = threadStart(sleepThenEnd, &sleepMs);
    ASSERT_NE(thread, 0);
    bool ended = threadWait(thread, 5000);
    shiftWallClock(0);
    EXPECT_TRUE(ended);
    threadWait(thread, 5000);
    threadRelease(thread);
}

}  // namespace
