// Implements clock.h with the system clock and time-zone calls of Windows.
#include "platform/clock.h"

#include <windows.h>

// FILETIME counts 100 ns units from 1601; this many seconds lie before 1970.
static const int64_t secondsFrom1601To1970 = 11644473600LL;
static const int64_t ticksPerSecond = 10000000LL;

int64_t clockNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return static_cast<int64_t>(ticks.QuadPart / ticksPerSecond) - secondsFrom1601To1970;
}

static bool toSystemTime(int64_t seconds, SYSTEMTIME* out) {
    if (seconds < -secondsFrom1601To1970 || seconds > 0x7FFFFFFFFFFLL) return false;
    ULARGE_INTEGER ticks;
    ticks.QuadPart = static_cast<uint64_t>(seconds + secondsFrom1601To1970) * ticksPerSecond;
    FILETIME time;
    time.dwLowDateTime = ticks.LowPart;
    time.dwHighDateTime = ticks.HighPart;
    return FileTimeToSystemTime(&time, out) != 0;
}

static void fromSystemTime(const SYSTEMTIME& time, CalendarTime* out) {
    out->year = time.wYear;
    out->month = time.wMonth;
    out->day = time.wDay;
    out->hour = time.wHour;
    out->minute = time.wMinute;
    out->second = time.wSecond;
    out->weekday = time.wDayOfWeek;
}

bool clockToUtc(int64_t seconds, CalendarTime* out) {
    SYSTEMTIME utc;
    if (!toSystemTime(seconds, &utc)) return false;
    fromSystemTime(utc, out);
    return true;
}

bool clockToLocal(int64_t seconds, CalendarTime* out) {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    if (!toSystemTime(seconds, &utc)) return false;
    // The time zone rules of that date, not today's, decide the offset.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
    fromSystemTime(local, out);
    return true;
}

uint64_t clockMonotonicMs() {
    return GetTickCount64();
}

void clockSleepMs(int milliseconds) {
    if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}
