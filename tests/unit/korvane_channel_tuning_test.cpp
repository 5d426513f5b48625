// The tuning rule: a service's tuning space is its group's kind, its channel
// the group's position among the enabled groups of that kind, in file order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "korvane/channel_tuning.h"

namespace {

// Groups in file order: terrestrial, BS, CS, a disabled terrestrial group,
// a group on both terrestrial and satellite, one with no reception flag.
const char channelFile[] =
    "# tuner channel, TSID, key, enabled, hidden, sid, name, BS/CS, terrestrial, BS/CS 2, terrestrial 2\n"
    "27,7FE0,1,1,0,400,T1,0,1,0,0\n"
    "27,7FE0,1,1,0,401,T1b,0,1,0,0\n"
    "1,4010,1,1,0,65,BS1,1,0,0,0\n"
    "20,7FE7,9,0,0,438,Off,0,1,0,0\n"
    "12,6020,1,1,0,37,CS1,1,0,0,0\n"
    "26,7FE1,2,1,1,41A,Hidden,0,1,0,0\n"
    "26,7FE1,2,1,0,408,T2,0,0,0,1\n"
    "3,4030,4,1,0,8D,BS2,0,0,1,0\n"
    "25,7FE2,4,1,0,410,Both,1,1,0,0\n"
    "13,7040,2,1,0,E3,CS2,0,0,1,0\n"
    "5,4450,6,1,0,A1,None,0,0,0,0\n";

TEST(ChannelTuning, KindAndPositionAmongEnabledGroups) {
    const char* name = "korvane_channel_tuning_test.txt";
    FILE* file = fopen(name, "wb");
    ASSERT_TRUE(file);
    fwrite(channelFile, 1, sizeof channelFile - 1, file);
    fclose(file);
    std::u16string wide;
    for (const char* c = name; *c; ++c) wide += static_cast<char16_t>(*c);
    ChannelTable table = {};
    loadChannelFile(wide.c_str(), &table);
    remove(name);

    struct Case {
        uint32_t key;
        TuningLookup result;
        uint32_t space, channel;
    } cases[] = {
        {0x400, tuningFound, 0, 0},
        {0x401, tuningFound, 0, 0},           // same group, same tuning
        {0x65, tuningFound, 1, 0},
        {0x438, tuningDisabled, 0, 0},
        {65536 + 0x37, tuningFound, 2, 0},    // a CS key carries the offset
        {0x37, tuningUnknown, 0, 0},
        {0x41A, tuningHidden, 0, 0},
        {0x408, tuningFound, 0, 1},           // the disabled group is not counted
        {0x8D, tuningFound, 1, 1},            // the second satellite flag counts too
        // On both, on a tuner channel above the BS ones: CS, as its key says.
        {0x410, tuningUnknown, 0, 0},
        {65536 + 0x410, tuningFound, 2, 1},
        {65536 + 0xE3, tuningFound, 2, 2},
        {0xA1, tuningNoSpace, 0, 0},
        {99999, tuningUnknown, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ServiceTuning tuning = {};
        ASSERT_EQ(findServiceTuning(&table, c.key, &tuning), c.result);
        if (c.result != tuningFound) continue;
        EXPECT_EQ(tuning.space, c.space);
        EXPECT_EQ(tuning.channel, c.channel);
        EXPECT_EQ(channelServiceKey(tuning.group, tuning.entry), c.key);
    }
    freeChannelTable(&table);
}

}  // namespace
