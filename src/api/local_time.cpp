// Implements local_time.h.
#include "api/local_time.h"

#include "platform/clock.h"

// Converts times to local calendar fields and tests them against a zone code, moves them to 05:00
// or drops their seconds. When a conversion fails, the zone test answers false and the other two
// return a plain arithmetic substitute.
bool matchZoneTime(int zoneCode, int64_t time) {
    CalendarTime local;
    if (zoneCode < 1 || zoneCode > 21 || !clockToLocal(time, &local)) return false;
    int hour = local.hour;
    int weekday = local.weekday;
    switch (zoneCode) {
    case 1: return hour <= 11;
    case 2: return hour >= 12;
    case 3: return hour >= 5 && hour <= 10;
    case 4: return hour >= 11 && hour <= 16;
    case 5: return hour >= 17 && hour <= 22;
    case 6: return hour == 23 || hour <= 4;  // the one band across midnight
    case 7: return hour <= 3;
    case 8: return hour >= 4 && hour <= 7;
    case 9: return hour >= 8 && hour <= 11;
    case 10: return hour >= 12 && hour <= 15;
    case 11: return hour >= 16 && hour <= 19;
    case 12: return hour >= 20;
    case 20: return weekday >= 1 && weekday <= 5;
    case 21: return weekday == 0 || weekday == 6;
    default: return weekday == zoneCode - 13;  // 13 Sunday .. 19 Saturday
    }
}

int64_t broadcastDayStart(int64_t now, int dayOffset) {
    // The bound keeps the addition to local.day from overflowing.
    const int farthest = 1000000;
    if (dayOffset > farthest) dayOffset = farthest;
    if (dayOffset < -farthest) dayOffset = -farthest;
    // Five hours back, 03:00 on the 10th becomes 22:00 on the 9th, the date its broadcast day
    // began.
    int64_t earlier = now - 18000;
    CalendarTime local;
    if (!clockToLocal(earlier, &local)) return earlier;
    local.day += dayOffset;
    local.hour = 5;
    local.minute = 0;
    local.second = 0;
    int64_t start;
    if (!clockFromLocal(&local, &start)) return earlier;
    return start;
}

int64_t truncateToMinute(int64_t time) {
    CalendarTime local;
    if (clockToLocal(time, &local)) return time - local.second;
    // The remainder of a negative time is negative: -1 gives -1, then 59, and the result is -60.
    int64_t second = time % 60;
    return time - (second < 0 ? second + 60 : second);
}
