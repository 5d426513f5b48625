// The calendar conversion of the clock: UTC worked out without the C
// library's locked conversion must agree with it, on both platforms.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "platform/clock.h"

namespace {

void expectSameAsLibrary(int64_t seconds) {
    time_t value = static_cast<time_t>(seconds);
    const struct tm* expected = std::gmtime(&value);  // single-threaded test: the static result is fine
    ASSERT_NE(expected, nullptr);
    CalendarTime t;
    ASSERT_TRUE(clockToUtc(seconds, &t));
    EXPECT_EQ(t.year, expected->tm_year + 1900);
    EXPECT_EQ(t.month, expected->tm_mon + 1);
    EXPECT_EQ(t.day, expected->tm_mday);
    EXPECT_EQ(t.hour, expected->tm_hour);
    EXPECT_EQ(t.minute, expected->tm_min);
    EXPECT_EQ(t.second, expected->tm_sec);
    EXPECT_EQ(t.weekday, expected->tm_wday);
}

TEST(ClockToUtc, KnownMoments) {
    struct {
        int64_t seconds;
        CalendarTime expected;  // year, month, day, hour, minute, second, weekday
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4}},
        {951782400, {2000, 2, 29, 0, 0, 0, 2}},           // leap day of a year divisible by 400
        {1709251199, {2024, 2, 29, 23, 59, 59, 4}},       // last second of a leap day
        {1709251200, {2024, 3, 1, 0, 0, 0, 5}},
        {4107542399, {2100, 2, 28, 23, 59, 59, 0}},       // 2100 is no leap year
        {4107542400, {2100, 3, 1, 0, 0, 0, 1}},
        {253402300799, {9999, 12, 31, 23, 59, 59, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        CalendarTime t;
        ASSERT_TRUE(clockToUtc(c.seconds, &t));
        EXPECT_EQ(t.year, c.expected.year);
        EXPECT_EQ(t.month, c.expected.month);
        EXPECT_EQ(t.day, c.expected.day);
        EXPECT_EQ(t.hour, c.expected.hour);
        EXPECT_EQ(t.minute, c.expected.minute);
        EXPECT_EQ(t.second, c.expected.second);
        EXPECT_EQ(t.weekday, c.expected.weekday);
    }
}

TEST(ClockToUtc, AgreesWithTheLibraryOverCenturies) {
    // Every 7th day plus a changing time of day, 1970 to about 2240.
    for (int64_t day = 0; day < 100000; day += 7) {
        int64_t seconds = day * 86400 + (day * 7919) % 86400;
        SCOPED_TRACE(seconds);
        expectSameAsLibrary(seconds);
        if (HasFailure()) return;
    }
}

}  // namespace

// The microsecond clock stamps packets in one program and is read in
// another: it must run at the rate of the millisecond clock and never go
// back.
TEST(ClockMonotonicUs, RunsWithTheMillisecondClockAndNeverGoesBack) {
    uint64_t startUs = clockMonotonicUs();
    uint64_t startMs = clockMonotonicMs();
    uint64_t last = startUs;
    while (clockMonotonicMs() - startMs < 100) {
        uint64_t now = clockMonotonicUs();
        ASSERT_GE(now, last);
        last = now;
    }
    // The millisecond clock of Windows moves in ticks of up to 16 ms.
    uint64_t elapsedUs = clockMonotonicUs() - startUs;
    EXPECT_GE(elapsedUs, 80000u);
    EXPECT_LT(elapsedUs, 5000000u);
}
