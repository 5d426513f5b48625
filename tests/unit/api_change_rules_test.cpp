// The checks and the choice of action of the reservation change requests.
#include <gtest/gtest.h>

#include "api/program_change.h"

namespace {

// Parses query strings into parameter records and compares which of them the checks accept and
// which action is chosen. A request without num makes a new reservation, by event when eid is
// given and by time otherwise; one with num changes an existing reservation. Each record is filled
// by its read function, judged, and then released by the matching free function.
struct RegistCase {
    const char* query;
    bool acceptable;
    ProgramRegistAction action;
};

TEST(ProgramRegist, ChecksAndActions) {
    const RegistCase cases[] = {
        // An event reservation needs sid and selected.
        {"sid=1024&eid=7&selected=1", true, registEvent},
        {"sid=1024&eid=7&selected=0", true, registEvent},
        {"eid=7&selected=1", false, registEvent},
        {"sid=131071&eid=7&selected=1", false, registEvent},
        {"sid=1024&eid=7", false, registEvent},
        // A time reservation needs sid, begin, length, title, repeat, selected.
        {"sid=1024&begin=100&length=60&title=a&repeat=0&selected=1", true, registTime},
        {"sid=1024&begin=100&length=60&title=a&selected=1", false, registTime},
        {"sid=1024&begin=0&length=60&title=a&repeat=1&selected=1", false, registTime},
        {"sid=1024&begin=100&length=60&title=&repeat=1&selected=1", false, registTime},
        {"sid=1024&begin=100&length=60&repeat=1&selected=1", false, registTime},
        {"begin=100&length=60&title=a&repeat=1&selected=1", false, registTime},
        {"sid=1024&begin=100&title=a&repeat=1&selected=1", false, registTime},
        // A change of one setting: the first of selected, priority, invalid decides.
        {"num=5&selected=0&priority=3&invalid=1", true, registSetSelected},
        {"num=5&priority=3&invalid=1", true, registSetPriority},
        {"num=5&priority=-1&invalid=1", true, registSetInvalid},
        {"num=5&invalid=0", true, registSetInvalid},
        {"num=5", true, registNothingToDo},
        {"num=5&sid=1024&eid=7", true, registNothingToDo},
        // A new time, length or title.
        {"num=5&begin=100", true, registRetime},
        {"num=5&length=100&selected=1", true, registRetime},
        {"num=5&title=x", true, registRetime},
        {"num=5&begin=100&eid=7", true, registNothingToDo},
        {"num=-2&begin=100", true, registRetime},
    };
    for (const RegistCase& c : cases) {
        ProgramRegistParams params;
        readProgramRegistParams(c.query, &params);
        EXPECT_EQ(programRegistAcceptable(&params), c.acceptable) << c.query;
        // The action is compared even for a refused query, because the choice does not depend on
        // the check: sid=1024&eid=7 lacks selected and is refused, yet still yields registEvent.
        EXPECT_EQ(chooseProgramRegistAction(&params), c.action) << c.query;
        freeProgramRegistParams(&params);
    }
}

// Flags collapse to 0 or 1 while priority keeps its number: -7 and 2 both become 1, x has no
// digits and reads as 0, and 9 stays 9. The sid, left out of this query, must come back as
// absentService.
TEST(ProgramRegist, FlagsAreOneForAnyNonZeroNumber) {
    ProgramRegistParams params;
    readProgramRegistParams("selected=-7&invalid=x&repeat=2&priority=9", &params);
    EXPECT_EQ(params.selected, 1);
    EXPECT_EQ(params.invalid, 0);
    EXPECT_EQ(params.repeat, 1);
    EXPECT_EQ(params.priority, 9);
    EXPECT_EQ(params.sid, absentService);
    freeProgramRegistParams(&params);
}

TEST(ProgramDelete, Checks) {
    const struct {
        const char* query;
        bool acceptable;
    } cases[] = {
        {"num=3&sid=1024&eid=0", true},
        {"num=3&sid=1024", true},
        {"sid=1024&eid=7", true},
        {"sid=1024", false},
        {"num=0&sid=1024&eid=0", false},
        {"num=3&eid=7", false},
        {"num=3&sid=131071", false},
    };
    for (const auto& c : cases) {
        ProgramDeleteParams params;
        readProgramDeleteParams(c.query, &params);
        // Acceptance takes a usable sid plus something that names the reservation: a non-zero num
        // or, failing that, a non-zero eid. With num=0 and eid=0 nothing is named, so the query is
        // refused although its sid is good.
        EXPECT_EQ(programDeleteAcceptable(&params), c.acceptable) << c.query;
    }
}

}  // namespace
