// /api/eventList: one channel's programme guide for one broadcast day,
// laid out for a timetable column 120 units wide and two units a minute
// from 05:00, services that broadcast at once side by side in up to four
// lanes; /api/eventDetail: one event.
#pragma once

#include <cstdint>

#include "http/request_context.h"
#include "platform/clock.h"

// One event of an event-list answer. Its texts are escaped and kept in the
// answer's text store, as offsets, until the rows are written.
struct TimetableItem {
    int32_t lane;    // 0 alone; 1 first lane of a split; 2..4 placed as that lane
    int32_t left;    // 0, 30, 40, 60, 80 or 90
    int32_t top;     // 2 x the start minute
    int32_t width;   // 120, 60, 40 or 30
    int32_t height;  // 2 x the minutes it lasts
    uint32_t serviceKey;
    uint16_t eid;
    int64_t start;
    int64_t end;
    int32_t titleAt, titleLength;
    int32_t outlineAt, outlineLength;
    int32_t detailAt, detailLength;
    uint8_t genre;
    uint32_t mark;
};

// The lane of the newest item (items[count - 1], whose box spans `top` to
// `bottom`); moves and narrows earlier items it overlaps.
int32_t placeInLane(TimetableItem* items, int32_t count, int32_t top, int32_t bottom);

// The start and end minute of an event in the day view of the broadcast
// day that starts at `dayStart` (local day of month `dayStartDay`), from
// the local calendar times of the event's start and end.
void timetableMinutes(int64_t start, int64_t dayStart, int dayStartDay, const CalendarTime* localStart,
                      const CalendarTime* localEnd, int32_t* startMinute, int32_t* endMinute);

// The reservation mark from a reservation's flg1 (no reservation: 0).
uint32_t reservationMark(bool reserved, uint32_t flg1);

void handleEventList(RequestContext* context);
void handleEventDetail(RequestContext* context);
