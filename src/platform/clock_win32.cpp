// Implements clock.h with the system clock and time-zone calls of Windows.
#include "platform/clock.h"

#include <windows.h>
#include <mmsystem.h>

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

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
static int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool clockFromLocal(const CalendarTime* local, int64_t* seconds) {
    // Bring the fields into range the way mktime does, counting the local
    // wall-clock time as if it were UTC; the system then applies the zone.
    int64_t monthIndex = static_cast<int64_t>(local->month) - 1;
    int64_t year = local->year + (monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12);
    int64_t month = monthIndex - (year - local->year) * 12 + 1;
    int64_t wall = (daysFromCivil(year, month, 1) + static_cast<int64_t>(local->day) - 1) * 86400 +
                   static_cast<int64_t>(local->hour) * 3600 + static_cast<int64_t>(local->minute) * 60 +
                   local->second;
    SYSTEMTIME wallTime;
    SYSTEMTIME utc;
    if (!toSystemTime(wall, &wallTime)) return false;
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &wallTime, &utc)) return false;
    FILETIME file;
    if (!SystemTimeToFileTime(&utc, &file)) return false;
    ULARGE_INTEGER ticks;
    ticks.LowPart = file.dwLowDateTime;
    ticks.HighPart = file.dwHighDateTime;
    *seconds = static_cast<int64_t>(ticks.QuadPart / ticksPerSecond) - secondsFrom1601To1970;
    return true;
}

uint64_t clockMonotonicMs() {
    return GetTickCount64();
}

void clockSleepMs(int milliseconds) {
    if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

uint64_t clockMonotonicUs() {
    // The counter's frequency is fixed at boot: read it once.
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void clockHoldFineTimer() {
    timeBeginPeriod(1);
}

void clockReleaseFineTimer() {
    timeEndPeriod(1);
}
