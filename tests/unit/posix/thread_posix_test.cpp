// The cores the process may use: its affinity mask, not the machine's.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "platform/thread.h"

namespace {

TEST(ThreadUsableCores, FollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(threadUsableCores(), CPU_COUNT(&all));
    // A thread of its own, so the test's mask stays as it was.
    int narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = threadUsableCores();
    }).join();
    EXPECT_EQ(narrowed, 1);
}

}  // namespace
