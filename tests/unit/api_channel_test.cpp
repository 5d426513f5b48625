// Korvane's channel file and settings file, the channel lists built from
// them, and the name lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/channel_list.h"
#include "korvane/channel_table.h"

namespace {

// A file in the working directory, removed again at the end of the test.
// ctest runs the tests of this file side by side in one directory, so the
// name carries the test's own name.
struct ScratchFile {
    std::string name;
    // The loaders take UTF-16 paths while fopen takes the narrow name, so both spellings are kept.
    std::u16string wide;

    ScratchFile(const char* suffix, const std::string& contents) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        name = std::string("api_channel_test_") + test->test_suite_name() + "_" + test->name() + suffix;
        for (char c : name) wide += static_cast<char16_t>(c);
        FILE* file = fopen(name.c_str(), "wb");
        if (file) {
            fwrite(contents.data(), 1, contents.size(), file);
            fclose(file);
        }
    }
    ~ScratchFile() { remove(name.c_str()); }
};

struct Loaded {
    ChannelTable table;
    HostSettings settings;

    explicit Loaded(const std::string& channelFile, int epgDispMode = 0, int findChoiceOnly = 1) {
        table.groups.items = nullptr;
        table.groups.count = 0;
        settings.epgDispMode = epgDispMode;
        settings.findChoiceOnly = findChoiceOnly;
        ScratchFile file("_channel.txt", channelFile);
        loadChannelFile(file.wide.c_str(), &table);
    }
    ~Loaded() { freeChannelTable(&table); }

    // The items are untyped pointers and the index is not checked, so a test has to know the
    // counts before it reaches in.
    const ChannelGroup* group(int index) const { return static_cast<const ChannelGroup*>(table.groups.items[index]); }
    const ChannelEntry* entry(int groupIndex, int index) const {
        return static_cast<const ChannelEntry*>(group(groupIndex)->entries.items[index]);
    }

    // "key:name:number" for every shown row of list mode `mode`.
    std::vector<std::string> list(int mode) const {
        ChannelRows rows;
        buildChannelRows(&table, &settings, mode, &rows);
        std::vector<std::string> shown;
        for (int32_t i = 0; i < rows.count; ++i) {
            if (!rows.rows[i].shown) continue;
            // The text is copied before the rows are freed. T1 gives "1024:T1:4" in mode 0, where
            // the number is the remote key, and "1024:T1:1024" in mode 3, where it is the service
            // key.
            shown.push_back(std::to_string(rows.rows[i].serviceKey) + ":" + textOf(&rows.rows[i].entry->name) + ":" +
                            std::to_string(channelRowNumber(&rows.rows[i], mode)));
        }
        freeChannelRows(&rows);
        return shown;
    }
};

TEST(ChannelFile, LinesMakeGroupsAndEntries) {
    Loaded loaded(
        "# comment,1,1,1,0,400,No,0,1,0,0\n"
        "27,7FE0,1,1,0,400,One,0,1,0,0\r\n"
        "27,7fe0,3,1,1,401,Two,0,1,0,0\n"
        "27,0x7FE0,4,1,0,400,One again,0,1,0,0\n"
        "1,2,3,4,5,6\n"                           // six commas: skipped
        "1,2,3,4,5,6,name,x,1,1,1\n"              // no number after the name: skipped
        "12, 6020 ,2,1,0,65,CS ,  1,0\n"          // two flags; blanks around numbers
        "-3,4001x,300,256,7,10065,  Sp ace,1,0,1,0");  // no line end at the end
    // Eight lines leave three groups: the comment and the two malformed lines add none, and 7FE0,
    // 7fe0 and 0x7FE0 are one hexadecimal value, so the three lines of channel 27 share a group.
    ASSERT_EQ(loaded.table.groups.count, 3);
    const ChannelGroup* terrestrial = loaded.group(0);
    EXPECT_EQ(terrestrial->tunerChannel, 27);
    EXPECT_EQ(terrestrial->transportStreamId, 0x7FE0);
    EXPECT_EQ(terrestrial->remoteKey, 4);  // the last line's
    EXPECT_EQ(terrestrial->terrestrial1, 1);
    // Service 400 comes twice, and its second line updates the existing entry instead of adding a
    // third.
    ASSERT_EQ(terrestrial->entries.count, 2);
    EXPECT_EQ(loaded.entry(0, 0)->serviceId, 1024);
    EXPECT_STREQ(textOf(&loaded.entry(0, 0)->name), "One again");
    EXPECT_EQ(loaded.entry(0, 0)->hidden, 0u);
    EXPECT_EQ(loaded.entry(0, 1)->hidden, 1u);

    const ChannelGroup* cs = loaded.group(1);
    EXPECT_EQ(cs->transportStreamId, 0x6020);
    // The flags after the name begin with satellite1, then terrestrial1: 1,0 here, and 0,1,0,0 for
    // channel 27.
    EXPECT_EQ(cs->satellite1, 1);
    EXPECT_EQ(cs->terrestrial1, 0);
    EXPECT_EQ(cs->satellite2, 0);  // missing flags read as 0
    EXPECT_STREQ(textOf(&loaded.entry(1, 0)->name), "CS ");

    const ChannelGroup* odd = loaded.group(2);
    EXPECT_EQ(odd->tunerChannel, -3);
    // Reading stops at the first character that is no hexadecimal digit, so 4001x gives 0x4001.
    EXPECT_EQ(odd->transportStreamId, 0x4001);
    // The low byte of 300 is 300 - 256 = 44.
    EXPECT_EQ(odd->remoteKey, 300 & 0xFF);
    EXPECT_EQ(odd->enabled, 0);  // 256 keeps its low 8 bits
    EXPECT_EQ(loaded.entry(2, 0)->serviceId, 0x0065);  // low 16 bits of 0x10065
    EXPECT_STREQ(textOf(&loaded.entry(2, 0)->name), "  Sp ace");
}

TEST(ChannelFile, NumbersBeyond32BitsAreHeldNotWrapped) {
    // Wrapped, 4294967296 is 0: the entry would show and the satellite flag
    // would vanish, and 4294967308 would be tuner channel 12.
    Loaded loaded(
        "4294967308,4010,1,1,4294967296,65,Held,4294967296,0,-4294967297,0\n"
        "-4294967297,4011,1,1,0,66,Low,0,1,0,0\n");
    ASSERT_EQ(loaded.table.groups.count, 2);
    EXPECT_EQ(loaded.group(0)->tunerChannel, 2147483647);
    EXPECT_EQ(loaded.entry(0, 0)->hidden, 2147483647u);
    EXPECT_EQ(loaded.group(0)->satellite1, 2147483647);
    EXPECT_EQ(loaded.group(0)->satellite2, -2147483647 - 1);
    EXPECT_EQ(loaded.group(1)->tunerChannel, -2147483647 - 1);
}

TEST(ChannelFile, LongLineIsReadInPieces) {
    // 1022 bytes at a time: the rest of the line comes as a line of its own.
    std::string name(1200, 'n');
    std::string rest = "5,5,5,1,0,99,Tail,0,1,0,0";
    // The prefix is 13 bytes, so 1009 letters fill the first piece to exactly 1022 and the second
    // begins at `rest`. The first piece has nothing after its name and is skipped, which leaves
    // only the group of channel 5.
    std::string line = "1,1,1,1,0,10," + name.substr(0, 1022 - 13) + rest + "\n";
    Loaded loaded(line);
    ASSERT_EQ(loaded.table.groups.count, 1);
    EXPECT_EQ(loaded.group(0)->tunerChannel, 5);
    EXPECT_STREQ(textOf(&loaded.entry(0, 0)->name), "Tail");
}

TEST(ChannelFile, MissingFileGivesAnEmptyTable) {
    ChannelTable table = {{nullptr, 0}};
    loadChannelFile(u"api_channel_test_missing.txt", &table);
    EXPECT_EQ(table.groups.count, 0);
    loadChannelFile(u"", &table);
    EXPECT_EQ(table.groups.count, 0);
}

struct SettingsCase {
    const char* file;
    int epgDispMode;
    int findChoiceOnly;
};

// A number above 2 is held at 2, even one too long for an int, and text without digits reads as 0.
// An empty value changes nothing, nor does a key in lower case, after a blank or after a
// semicolon.
const SettingsCase settingsCases[] = {
    {"EPGDISPMODE=5\n", 2, 1},
    {"EPGDISPMODE=-1\n", 7, 1},  // a sign first: unchanged
    {"EPGDISPMODE=x\n", 0, 1},
    {"EPGDISPMODE=\r\n", 7, 1},
    {"EPGDISPMODE=1\r\nFINDCHOICEONLY=0\r\n", 1, 0},
    {"FINDCHOICEONLY=7\n", 7, 1},
    {"epgdispmode=1\n EPGDISPMODE=1\n;EPGDISPMODE=1\n", 7, 1},
    {"EPGDISPMODE=1\nEPGDISPMODE=0", 0, 1},  // the last wins; no final line end
    {"EPGDISPMODE=99999999999999999999\n", 2, 1},
};

TEST(HostSettingsFile, Keys) {
    for (const SettingsCase& c : settingsCases) {
        ScratchFile file("_settings.ini", c.file);
        HostSettings settings = {7, 1};
        EXPECT_TRUE(loadHostSettings(file.wide.c_str(), &settings));
        EXPECT_EQ(settings.epgDispMode, c.epgDispMode) << c.file;
        EXPECT_EQ(settings.findChoiceOnly, c.findChoiceOnly) << c.file;
    }
    HostSettings settings = {1, 0};
    EXPECT_FALSE(loadHostSettings(u"api_channel_test_missing.ini", &settings));
    EXPECT_EQ(settings.epgDispMode, 1);
    EXPECT_EQ(settings.findChoiceOnly, 0);
}

// A terrestrial group of five services with remote key 4 (first shown),
// one whose first entry is hidden, a disabled one, BS and CS groups.
const char listFile[] =
    "27,7FE0,4,1,0,400,T1,0,1,0,0\n"
    "27,7FE0,4,1,0,401,T2,0,1,0,0\n"
    "27,7FE0,4,1,0,402,T3,0,1,0,0\n"
    "27,7FE0,4,1,0,403,T4,0,1,0,0\n"
    "27,7FE0,4,1,0,404,T5,0,1,0,0\n"
    "26,7FE1,2,1,1,408,H1,0,1,0,0\n"
    "26,7FE1,2,1,0,409,H2,0,1,0,0\n"
    "25,7FE2,1,0,0,410,Off,0,1,0,0\n"
    "3,4030,4,1,0,8D,BS141,1,0,0,0\n"
    "1,4010,1,1,0,65,BS101,1,0,0,0\n"
    "12,6020,1,1,0,65,CS101,1,0,0,0\n"
    "12,6020,1,1,1,66,CS102,1,0,0,0\n"
    "13,7FE0,1,1,0,7,CSHigh,0,0,1,0\n";

TEST(ChannelLists, ModesAndDisplayModes) {
    Loaded mode0(listFile, 0);
    // Display mode 0 gives a group at most one row, for its first entry. H1 is first in its group
    // but hidden, so that group has no row, although H2 is visible.
    EXPECT_EQ(mode0.list(0), (std::vector<std::string>{"1024:T1:4"}));
    EXPECT_EQ(mode0.list(1), (std::vector<std::string>{"101:BS101:101", "141:BS141:141"}));
    // A CS key is 65536 plus the service id: 0x65 is 101, so CS101 has key 65637, and mode 2 shows
    // 101 as its number.
    EXPECT_EQ(mode0.list(2), (std::vector<std::string>{"65543:CSHigh:7", "65637:CS101:101"}));
    // Mode 3 joins the three kinds, ordered by remote key first: three rows with key 1, then two
    // with key 4.
    EXPECT_EQ(mode0.list(3), (std::vector<std::string>{"65543:CSHigh:65543", "101:BS101:101", "65637:CS101:65637",
                                                       "141:BS141:141", "1024:T1:1024"}));
    EXPECT_TRUE(mode0.list(-1).empty());

    Loaded mode1(listFile, 1);
    EXPECT_EQ(mode1.list(0), (std::vector<std::string>{"1024:T1:4"}));
    // Thirteen lines, less the hidden H1 and CS102 and the disabled Off, make 10.
    EXPECT_EQ(mode1.list(3).size(), 10u);

    Loaded mode2(listFile, 2);
    EXPECT_EQ(mode2.list(0), (std::vector<std::string>{"1033:H2:2", "1024:T1:4", "1025:T2:4", "1026:T3:4",
                                                       "1027:T4:4", "1028:T5:4"}));
}

TEST(ChannelLists, TenthEntryOfAGroupCountsOn) {
    std::string file;
    // The service field is read as hexadecimal, so the texts 400 to 409 give 1024 to 1033. An
    // eleventh entry would jump to 1040.
    for (int i = 0; i < 10; ++i) file += "27,7FE0,4,1,0," + std::to_string(400 + i) + ",S" + std::to_string(i) + ",0,1,0,0\n";
    Loaded loaded(file, 2);
    std::vector<std::string> rows = loaded.list(0);
    ASSERT_EQ(rows.size(), 10u);
    // The values fit a sort key of ten times the remote key plus the entry's place counted from 1,
    // with the number being that key divided by 10: 40 + 9 = 49 still gives 4.
    EXPECT_EQ(rows[8], "1032:S8:4");
    EXPECT_EQ(rows[9], "1033:S9:5");  // sort key 50
}

TEST(ChannelLookup, NameRules) {
    Loaded loaded(listFile, 0, 1);
    const ChannelTable* table = &loaded.table;
    // A hidden entry is refused when findChoiceOnly is 1 and the last argument is true; H1 (key
    // 1032) is tried with either one off and with both on.
    HostSettings chosen = {0, 1};
    HostSettings all = {0, 0};
    EXPECT_STREQ(lookupChannelName(table, &chosen, 1024, true), "T1");
    EXPECT_STREQ(lookupChannelName(table, &chosen, 9999, false), "");
    // Hidden entries: found unless only chosen channels are asked for.
    EXPECT_STREQ(lookupChannelName(table, &chosen, 1032, false), "H1");
    EXPECT_STREQ(lookupChannelName(table, &chosen, 1032, true), "");
    EXPECT_STREQ(lookupChannelName(table, &all, 1032, true), "H1");
    // A disabled group's names are still found.
    EXPECT_STREQ(lookupChannelName(table, &chosen, 1040, true), "Off");
    // CS by this lookup's rule: transport stream id below 0x7800.
    EXPECT_STREQ(lookupChannelName(table, &chosen, 65637, false), "CS101");
    EXPECT_STREQ(lookupChannelName(table, &chosen, 101, false), "BS101");
    // CSHigh has stream 0x7FE0, above that bound, so here its key is the plain 7, while the lists
    // give it 65543.
    EXPECT_STREQ(lookupChannelName(table, &chosen, 7, false), "CSHigh");
    EXPECT_STREQ(lookupChannelName(table, &chosen, 65543, false), "");
}

}  // namespace
