// Implements clock.h with POSIX time functions.
#include "platform/clock.h"

#include <ctime>

// Reads the system clocks, converts between seconds and calendar fields, and sleeps. CalendarTime
// holds the full year and months from 1, while struct tm counts years from 1900 and months from 0,
// so fromTm and clockFromLocal shift both in opposite directions.
int64_t clockNow() {
    return static_cast<int64_t>(time(nullptr));
}

static void fromTm(const struct tm& t, CalendarTime* out) {
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon + 1;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
    out->weekday = t.tm_wday;
}

bool clockToUtc(int64_t seconds, CalendarTime* out) {
    time_t value = static_cast<time_t>(seconds);
    struct tm t;
    // The result goes into the caller's own struct, so threads do not share a buffer; on failure
    // `out` stays untouched.
    if (!gmtime_r(&value, &t)) return false;
    fromTm(t, out);
    return true;
}

bool clockToLocal(int64_t seconds, CalendarTime* out) {
    time_t value = static_cast<time_t>(seconds);
    struct tm t;
    if (!localtime_r(&value, &t)) return false;
    fromTm(t, out);
    return true;
}

bool clockFromLocal(const CalendarTime* local, int64_t* seconds) {
    struct tm t = {};
    t.tm_year = local->year - 1900;
    t.tm_mon = local->month - 1;
    t.tm_mday = local->day;
    t.tm_hour = local->hour;
    t.tm_min = local->minute;
    t.tm_sec = local->second;
    t.tm_isdst = -1;  // the zone's rules for that date decide
    time_t value = mktime(&t);
    if (value == static_cast<time_t>(-1)) return false;
    *seconds = static_cast<int64_t>(value);
    return true;
}

uint64_t clockMonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns give 5250; the remainder below a millisecond is dropped.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void clockSleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal can end nanosleep early; it then stores the time left in `pause`, so the loop
    // sleeps only the rest.
    while (nanosleep(&pause, &pause) != 0) {
    }
}
