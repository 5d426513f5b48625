// System time, calendar conversion and sleeping.
#pragma once

#include <cstdint>

// Broken-down time.
struct CalendarTime {
    int year;     // four digits
    int month;    // 1..12
    int day;      // 1..31
    int hour;     // 0..23
    int minute;   // 0..59
    int second;   // 0..59
    int weekday;  // 0 = Sunday
};

// Whole seconds since 1970 (UTC).
int64_t clockNow();

// Converts seconds since 1970 to UTC / local calendar time; false when the
// time cannot be represented.
bool clockToUtc(int64_t seconds, CalendarTime* out);
bool clockToLocal(int64_t seconds, CalendarTime* out);

// Milliseconds from an arbitrary start, never going back (for timers).
uint64_t clockMonotonicMs();

void clockSleepMs(int milliseconds);
