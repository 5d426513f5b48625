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

// Seconds since 1970 of a local calendar time, normalised as mktime does
// it: fields outside their range (day 0, day 40, hour 25) carry into the
// larger ones; `weekday` is not read. False when it cannot be represented.
bool clockFromLocal(const CalendarTime* local, int64_t* seconds);

// Milliseconds from an arbitrary start, never going back (for timers).
uint64_t clockMonotonicMs();

// Microseconds from an arbitrary start that is the same for every process
// of the machine (CLOCK_MONOTONIC, QueryPerformanceCounter), never going
// back: a time stamp one program writes and another reads.
uint64_t clockMonotonicUs();

void clockSleepMs(int milliseconds);

// Asks for timer waits (sleeps, socket waits) as fine as one millisecond
// while the caller needs them, and gives that back: Windows otherwise wakes
// a wait only every 15.6 ms, and a finer period costs the whole machine
// power while it is held. Calls pair up; elsewhere waits are fine already
// and both do nothing.
void clockHoldFineTimer();
void clockReleaseFineTimer();
