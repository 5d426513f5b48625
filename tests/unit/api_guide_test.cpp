// The programme guide's pieces that need no database: zone codes and the
// broadcast day (in whatever zone the machine runs), the timetable lanes,
// the tuner pools, and the search's words (its statement runs on a database
// in api_database_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/event_list.h"
#include "api/event_search.h"
#include "api/local_time.h"
#include "api/program_list.h"
#include "platform/clock.h"

namespace {

// Drives the guide's functions with fixed times, boxes and keywords and compares the results.
// Local calendar fields are turned into seconds by clockFromLocal, so the expected hours hold in
// the machine's own zone. The timetable and tuner tests build up a list item by item, and a result
// depends on the items added before it, so the order of calls matters. The search tests turn split
// words and the built statement into text that can be compared at once.
int64_t localSeconds(int year, int month, int day, int hour, int minute, int second = 0) {
    CalendarTime local = {year, month, day, hour, minute, second, 0};
    int64_t seconds = 0;
    EXPECT_TRUE(clockFromLocal(&local, &seconds));
    return seconds;
}

struct ZoneCase {
    int code;
    int day;  // of January 2024: the 6th is a Saturday, the 7th a Sunday, the 8th a Monday
    int hour;
    int minute;
    bool expected;
};

// A range takes in its first minute and leaves out its end: code 3 holds 5:00 and 10:59 but not
// 11:00. Code 6 runs over midnight, so 23:30 and 4:59 match. Code 13 takes the Sunday, 14 the
// Monday and 19 the Saturday; 20 takes the Monday but not the Saturday, and 21 both weekend days.
// Codes 0, 22 and -1 match nothing.
const ZoneCase zoneCases[] = {
    {6, 8, 23, 30, true},  {6, 8, 4, 59, true},   {6, 8, 5, 0, false},  {6, 8, 12, 0, false},
    {1, 8, 11, 59, true},  {1, 8, 12, 0, false},  {2, 8, 12, 0, true},  {3, 8, 5, 0, true},
    {3, 8, 10, 59, true},  {3, 8, 11, 0, false},  {4, 8, 16, 59, true}, {5, 8, 22, 59, true},
    {5, 8, 23, 0, false},  {7, 8, 3, 59, true},   {8, 8, 4, 0, true},   {9, 8, 8, 0, true},
    {10, 8, 15, 59, true}, {11, 8, 16, 0, true},  {12, 8, 20, 0, true}, {12, 8, 19, 59, false},
    {13, 7, 12, 0, true},  {13, 8, 12, 0, false}, {14, 8, 0, 0, true},  {19, 6, 23, 59, true},
    {20, 6, 12, 0, false}, {20, 8, 12, 0, true},  {21, 6, 12, 0, true}, {21, 7, 12, 0, true},
    {21, 8, 12, 0, false}, {0, 8, 12, 0, false},  {22, 8, 12, 0, false}, {-1, 8, 12, 0, false},
};

TEST(LocalTime, ZoneCodes) {
    for (const ZoneCase& c : zoneCases) {
        EXPECT_EQ(matchZoneTime(c.code, localSeconds(2024, 1, c.day, c.hour, c.minute)), c.expected)
            << "code " << c.code << " on the " << c.day << "th at " << c.hour << ":" << c.minute;
    }
}

struct DayCase {
    int64_t now;
    // Whole broadcast days to move from the one that holds `now`.
    int offset;
    int64_t expected;
};

TEST(LocalTime, BroadcastDayBeginsAtFive) {
    // Before 5:00 the previous date still counts: 3:00 on the 8th gives the 7th at 5:00, and with
    // offset 1 the 8th. The 1 March case must step back to 29 February, and 366 days from 8
    // January 2024 reach the same date in 2025 because 2024 is a leap year.
    const DayCase cases[] = {
        {localSeconds(2024, 1, 8, 3, 0), 0, localSeconds(2024, 1, 7, 5, 0)},
        {localSeconds(2024, 1, 8, 4, 59, 59), 0, localSeconds(2024, 1, 7, 5, 0)},
        {localSeconds(2024, 1, 8, 5, 0), 0, localSeconds(2024, 1, 8, 5, 0)},
        {localSeconds(2024, 1, 8, 3, 0), 1, localSeconds(2024, 1, 8, 5, 0)},
        {localSeconds(2024, 1, 8, 5, 0), -1, localSeconds(2024, 1, 7, 5, 0)},
        {localSeconds(2024, 3, 1, 3, 0), 0, localSeconds(2024, 2, 29, 5, 0)},
        {localSeconds(2024, 12, 31, 10, 0), 1, localSeconds(2025, 1, 1, 5, 0)},
        {localSeconds(2024, 1, 8, 12, 0), 366, localSeconds(2025, 1, 8, 5, 0)},
    };
    for (const DayCase& c : cases) {
        EXPECT_EQ(broadcastDayStart(c.now, c.offset), c.expected) << c.now << " " << c.offset;
    }
    // Offsets far beyond any guide neither overflow nor stop the answer.
    int64_t now = localSeconds(2024, 1, 8, 12, 0);
    broadcastDayStart(now, 2147483647);
    // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
    broadcastDayStart(now, -2147483647 - 1);
}

TEST(LocalTime, TruncateToMinute) {
    int64_t minute = localSeconds(2024, 1, 8, 20, 30);
    EXPECT_EQ(truncateToMinute(minute), minute);
    EXPECT_EQ(truncateToMinute(minute + 59), minute);
    EXPECT_EQ(truncateToMinute(minute + 60), minute + 60);
}

// ---- Timetable lanes ----

// Adds an item spanning `top` to `top + height` and lays it out as the
// event list does.
void addItem(std::vector<TimetableItem>* items, int32_t top, int32_t height) {
    TimetableItem item = {};
    item.top = top;
    item.height = height;
    // The item joins the list before it is placed, since placeInLane is given a count that
    // includes it. The pointer is taken after push_back, which may move the items.
    items->push_back(item);
    TimetableItem* last = &items->back();
    // Besides returning the new item's lane, this call alters earlier items that overlap it, as
    // the changed lanes and widths in the tests show.
    last->lane = placeInLane(items->data(), static_cast<int32_t>(items->size()), top, top + height);
    // The new item's starting box is the 120 wide column divided by its lane number and set
    // against the right edge, as in 80 + 40 and 90 + 30. An item in the default case has the full
    // width until a later one narrows it.
    switch (last->lane) {
    case 2: last->left = 60, last->width = 60; break;
    case 3: last->left = 80, last->width = 40; break;
    case 4: last->left = 90, last->width = 30; break;
    default: last->left = 0, last->width = 120; break;
    }
}

std::string boxes(const std::vector<TimetableItem>& items) {
    std::string out;
    for (const TimetableItem& item : items) {
        out += std::to_string(item.lane) + ":" + std::to_string(item.left) + "+" + std::to_string(item.width) + " ";
    }
    return out;
}

TEST(Timetable, OneServiceStaysFullWidth) {
    std::vector<TimetableItem> items;
    addItem(&items, 0, 60);
    addItem(&items, 60, 60);  // touching is not overlapping
    addItem(&items, 120, 30);
    EXPECT_EQ(boxes(items), "0:0+120 0:0+120 0:0+120 ");
}

TEST(Timetable, TwoThreeAndFourServicesShareTheColumn) {
    std::vector<TimetableItem> items;
    // Service 1: two events; service 2: one event across both.
    addItem(&items, 0, 60);
    addItem(&items, 60, 60);
    // Spanning 30 to 90, this crosses both earlier events, which go from lane 0 to lane 1 and from
    // 120 to 60 wide.
    addItem(&items, 30, 60);
    EXPECT_EQ(boxes(items), "1:0+60 1:0+60 2:60+60 ");

    items.clear();
    addItem(&items, 0, 120);
    addItem(&items, 0, 120);
    addItem(&items, 0, 120);
    // The second lane moves left to 40 as the third takes 80.
    EXPECT_EQ(boxes(items), "1:0+40 2:40+40 3:80+40 ");
    addItem(&items, 0, 120);
    // 120 / 4 = 30 each: the fourth item shrinks the earlier three and moves the second and third
    // again.
    EXPECT_EQ(boxes(items), "1:0+30 2:30+30 3:60+30 4:90+30 ");
}

TEST(Timetable, ASecondServiceOverlappingOnlyPartOfTheFirst) {
    std::vector<TimetableItem> items;
    addItem(&items, 0, 60);
    addItem(&items, 60, 60);
    addItem(&items, 120, 60);
    addItem(&items, 70, 20);  // second service, inside the middle event only
    // Only the item at 60 to 120 is overlapped by 70 to 90, so its neighbours keep lane 0 and the
    // full width.
    EXPECT_EQ(boxes(items), "0:0+120 1:0+60 0:0+120 2:60+60 ");
}

TEST(Timetable, MinutesOfTheBroadcastDay) {
    // Day start 05:00 on the 10th.
    const int64_t dayStart = 100000;
    CalendarTime tenth4 = {2024, 1, 10, 4, 0, 0, 0};
    CalendarTime tenth6 = {2024, 1, 10, 6, 0, 0, 0};
    CalendarTime eleventh1 = {2024, 1, 11, 1, 0, 0, 0};
    CalendarTime eleventh2 = {2024, 1, 11, 2, 0, 0, 0};
    CalendarTime ninth23 = {2024, 1, 9, 23, 0, 0, 0};
    CalendarTime tenth12 = {2024, 1, 10, 12, 30, 0, 0};
    struct {
        int64_t start;
        const CalendarTime* localStart;
        const CalendarTime* localEnd;
        int32_t top;
        int32_t height;
    } cases[] = {
        {dayStart - 3600, &tenth4, &tenth6, 0, 120},
        {dayStart + 72000, &eleventh1, &eleventh2, 2400, 120},
        {dayStart - 21600, &ninth23, &tenth6, 0, 120},
        {dayStart + 27000, &tenth12, &eleventh1, 900, 2400 - 900},
    };
    for (const auto& c : cases) {
        int32_t startMinute;
        int32_t endMinute;
        // The 10 is the day of the month at the day start. A start before 5:00 is cut to minute 0,
        // while hours after midnight count on: 1:00 on the 11th is 20 * 60 = 1200.
        timetableMinutes(c.start, dayStart, 10, c.localStart, c.localEnd, &startMinute, &endMinute);
        // A minute takes two units of height: 12:30 is 450 minutes after 5:00, so its top is 900.
        EXPECT_EQ(2 * startMinute, c.top);
        EXPECT_EQ(2 * (endMinute - startMinute), c.height);
    }
}

TEST(Timetable, ReservationMarks) {
    EXPECT_EQ(reservationMark(false, 0), 0u);
    EXPECT_EQ(reservationMark(true, 0), 1u);
    // For a reserved event the mark is the second argument plus 1, up to 4, so 3 and 4 share a
    // mark.
    EXPECT_EQ(reservationMark(true, 2), 3u);
    EXPECT_EQ(reservationMark(true, 3), 4u);
    EXPECT_EQ(reservationMark(true, 4), 4u);
}

// ---- Tuner pools ----

TEST(TunerPools, OverlapsAgainstCapacity) {
    int64_t eight = localSeconds(2024, 1, 8, 20, 0);
    TunerPool pool = {nullptr, 0, 0};
    EXPECT_TRUE(fitsInPool(&pool, eight, eight + 3600, 2));
    EXPECT_TRUE(fitsInPool(&pool, eight, eight + 3600, 2));
    // Two overlapping reservations use up a capacity of 2. The refused one stays in the list, so
    // three are there when capacity 3 is tried next.
    EXPECT_FALSE(fitsInPool(&pool, eight, eight + 3600, 2));
    // Every listed reservation counts, whatever its own mark.
    EXPECT_FALSE(fitsInPool(&pool, eight + 1800, eight + 1860, 3));
    // Freeing must leave the pool empty and usable, since the same one is filled again below.
    freeTunerPool(&pool);

    // Touching intervals, also once the seconds are cut off.
    EXPECT_TRUE(fitsInPool(&pool, eight, eight + 1800, 1));
    EXPECT_TRUE(fitsInPool(&pool, eight + 1800, eight + 3600, 1));
    freeTunerPool(&pool);
    EXPECT_TRUE(fitsInPool(&pool, eight, eight + 1840, 1));
    // 1840 and 1820 seconds are both cut to 1800, so the two only touch; uncut they would overlap
    // by 20 seconds and this one would not fit.
    EXPECT_TRUE(fitsInPool(&pool, eight + 1820, eight + 3600, 1));
    freeTunerPool(&pool);

    // Capacity 8 reported: 18 at once, the 19th does not fit.
    for (int i = 0; i < 18; ++i) EXPECT_TRUE(fitsInPool(&pool, eight, eight + 600, 18)) << i;
    EXPECT_FALSE(fitsInPool(&pool, eight, eight + 600, 18));
    EXPECT_EQ(pool.count, 19);
    freeTunerPool(&pool);
}

// ---- Search words and statement ----

std::string words(const char* keyword) {
    SearchWords split;
    splitSearchWords(keyword, &split);
    std::string out;
    for (int32_t i = 0; i < split.count; ++i) {
        // The brackets make an empty word visible, as in "+()".
        out += std::string(split.words[i].exclude ? "-" : "+") + "(" + textOf(&split.words[i].text) + ")";
    }
    freeSearchWords(&split);
    return out;
}

// An empty word arises before a leading space and between two spaces, but not after a trailing
// one. A minus excludes only as the first character of a word, so x--y stays whole, while a lone
// minus is an excluded empty word.
TEST(SearchWords, SplitAtEverySpace) {
    EXPECT_EQ(words(""), "");
    EXPECT_EQ(words("a"), "+(a)");
    EXPECT_EQ(words("a b"), "+(a)+(b)");
    EXPECT_EQ(words("a  b"), "+(a)+()+(b)");
    EXPECT_EQ(words(" a"), "+()+(a)");
    EXPECT_EQ(words("a "), "+(a)");
    EXPECT_EQ(words("-"), "-()");
    EXPECT_EQ(words("-x y"), "-(x)+(y)");
    EXPECT_EQ(words("x -"), "+(x)-()");
    EXPECT_EQ(words("x--y"), "+(x--y)");
}

}  // namespace
