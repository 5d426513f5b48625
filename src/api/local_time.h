// The computer's local time as the programme guide uses it: the search's
// zone codes, the broadcast day that begins at 05:00, and whole minutes.
#pragma once

#include <cstdint>

// Whether `time` (seconds since 1970 UTC) falls, in local time, on the
// hours or weekdays of `zoneCode` (1..21; any other code matches nothing).
bool matchZoneTime(int zoneCode, int64_t time);

// The start (05:00 local time) of the broadcast day `dayOffset` days from
// the one that holds `now`; between 00:00 and 04:59 the current one began
// on the previous date. `dayOffset` is held to a million days either way.
int64_t broadcastDayStart(int64_t now, int dayOffset);

// `time` with its local seconds set to 0.
int64_t truncateToMinute(int64_t time);
