// Names and layout shared with Korvane: built from the instance index,
// byte-exact, and never overrunning their buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korvane/host_window.h"
#include "korvane/host_link.h"
#include "platform/fs.h"

namespace {

// Checks the strings and the memory layout that must agree with Korvane byte for byte. Tables of
// expected values drive the name builders, which write into a caller's buffer and return the
// length without the terminator. Two policies for a short buffer are pinned down: pipe names are
// cut, while file paths and the runtime folder are refused with 0. The last tests place bytes in a
// ring by hand, read them back through the accessors, and match window titles by their leading
// bytes.
struct NameCase {
    int instanceIndex;
    uint32_t pipeNumber;
    const char* className;
    const char* pipeName;
    const char* ringName;
};

// Index 0 gives the bare names; higher ones add index + 1, in parentheses for the class and after
// a hyphen for the pipe and ring. The pipe number 4294967295 would show as -1 if it were printed
// as signed.
const NameCase nameCases[] = {
    {0, 0, "Korvane", "Korvane.BonDriver.0", "Korvane-SMH"},
    {0, 4294967295u, "Korvane", "Korvane.BonDriver.4294967295", "Korvane-SMH"},
    {1, 3, "Korvane(2)", "Korvane-2.BonDriver.3", "Korvane-SMH-2"},
    {2, 7, "Korvane(3)", "Korvane-3.BonDriver.7", "Korvane-SMH-3"},
    {7, 12, "Korvane(8)", "Korvane-8.BonDriver.12", "Korvane-SMH-8"},
};

TEST(KorvaneNames, FromInstanceIndex) {
    for (const NameCase& c : nameCases) {
        SCOPED_TRACE(c.instanceIndex);
        char text[64];
        EXPECT_EQ(hostWindowClassName(c.instanceIndex, text, 16), (int)strlen(c.className));
        EXPECT_STREQ(text, c.className);
        EXPECT_EQ(hostPipeBaseName(c.instanceIndex, c.pipeNumber, text, sizeof text),
                  (int)strlen(c.pipeName));
        EXPECT_STREQ(text, c.pipeName);
        EXPECT_EQ(hostRingName(c.instanceIndex, text, 20), (int)strlen(c.ringName));
        EXPECT_STREQ(text, c.ringName);
    }
}

TEST(KorvaneNames, FilesInTheFolder) {
    struct FileCase {
        int instanceIndex;
        HostFile file;
        const char* name;
    };
    const FileCase cases[] = {
        {0, hostDatabaseFile, "Korvane.db"},   {0, hostChannelFile, "channel.txt"},
        {0, hostSettingsFile, "Korvane.ini"},  {2, hostDatabaseFile, "Korvane-3.db"},
        {2, hostChannelFile, "channel-3.txt"}, {7, hostSettingsFile, "Korvane-8.ini"},
    };
    for (const FileCase& c : cases) {
        char text[64];
        EXPECT_EQ(hostFileName(c.instanceIndex, c.file, text, sizeof text), (int)strlen(c.name));
        EXPECT_STREQ(text, c.name);
    }
    const std::string folder = std::string("K") + pathSeparator + "sub";
    const std::string expected = folder + pathSeparator + "channel-2.txt";
    char path[64];
    EXPECT_EQ(hostFilePath(folder.c_str(), 1, hostChannelFile, path, sizeof path), (int)expected.size());
    EXPECT_EQ(std::string(path), expected);
    // A folder that ends with the separator gets no second one.
    EXPECT_GT(hostFilePath((folder + pathSeparator).c_str(), 1, hostChannelFile, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), expected);
    // A path that does not fit is refused, not cut into another name.
    EXPECT_EQ(hostFilePath(folder.c_str(), 1, hostChannelFile, path, (int)expected.size()), 0);
    // The size must cover the terminator too: a buffer of exactly the path's length is refused
    // above, and one byte more is enough.
    EXPECT_EQ(hostFilePath(folder.c_str(), 1, hostChannelFile, path, (int)expected.size() + 1), (int)expected.size());
}

// The Windows pipe name, with its 9-byte prefix, must fit the 40-byte buffer
// even for the longest instance and pipe number.
TEST(KorvaneNames, LongestPipeNameFitsWindowsBuffer) {
    char text[64];
    // "Korvane-8.BonDriver.4294967295" is 30 characters, so 9 + 30 + 1 comes to exactly 40. One
    // more character anywhere in the name would break the limit.
    int length = hostPipeBaseName(7, 4294967295u, text, sizeof text);
    EXPECT_LE(9 + length + 1, 40);
}

TEST(KorvaneNames, CutToBufferNotOverrun) {
    char text[8];
    memset(text, 'x', sizeof text);
    // A size of 6 leaves five characters and a terminator in text[5]. The returned length is that
    // of the cut name, and the 'x' in text[6] shows that nothing was written past the limit.
    EXPECT_EQ(hostPipeBaseName(2, 7, text, 6), 5);
    EXPECT_STREQ(text, "Korva");
    EXPECT_EQ(text[6], 'x');
}

struct RuntimeDirCase {
    const char* xdg;
    unsigned uid;
    int size;
    const char* expected;  // null: does not fit
};

TEST(KorvaneNames, RuntimeDir) {
    // A set, non-empty xdg gets "/korvane" appended; null or empty falls back to a folder under
    // /tmp that carries the uid, so users do not share one.
    const RuntimeDirCase cases[] = {
        {"/run/user/1000", 1000, 256, "/run/user/1000/korvane"},
        {nullptr, 1000, 256, "/tmp/korvane-1000"},
        {"", 0, 256, "/tmp/korvane-0"},
        {"/tmp/x", 5, 15, "/tmp/x/korvane"},  // exactly fits with its terminator
        {"/tmp/x", 5, 14, nullptr},           // one byte short: refused, not cut
        {nullptr, 4294967295u, 12, nullptr},
    };
    for (const RuntimeDirCase& c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "(none)");
        char text[256];
        int length = hostRuntimeDirFrom(c.xdg, c.uid, text, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(length, 0);
        } else {
            EXPECT_EQ(length, (int)strlen(c.expected));
            EXPECT_STREQ(text, c.expected);
        }
    }
}

TEST(KorvaneNames, RingLayout) {
    // An area is an 8-byte header and 16384 slots of 188 bytes: 8 + 3080192 = 3080200. The mapping
    // holds four of them.
    EXPECT_EQ(ringAreaSize, 3080200u);
    EXPECT_EQ(ringMappedSize, 12320800u);
    // Static because some 12 MB would overflow a usual thread stack; it also starts zeroed.
    static uint8_t ring[ringMappedSize];
    uint8_t* area2 = ring + 2 * ringAreaSize;
    // The header holds the write index and then the slot count, both little-endian: 34 12 reads as
    // 0x1234, and 00 40 as 0x4000, which is 16384.
    const uint8_t indexBytes[4] = {0x34, 0x12, 0, 0};
    const uint8_t countBytes[4] = {0x00, 0x40, 0, 0};
    memcpy(area2, indexBytes, 4);
    memcpy(area2 + 4, countBytes, 4);
    ring[2 * ringAreaSize + 8 + 16383 * 188] = 0x47;
    EXPECT_EQ(ringArea(ring, 2), area2);
    EXPECT_EQ(ringWriteIndex(ringArea(ring, 2)), 0x1234u);
    EXPECT_EQ(ringSlotCountOf(ringArea(ring, 2)), 16384u);
    EXPECT_EQ(ringSlot(area2, 16383)[0], 0x47);
    // The end of area 2's last slot is the start of area 3, three quarters into the mapping, so no
    // padding lies between areas.
    EXPECT_EQ(ringSlot(area2, 16383) + 188, ring + ringMappedSize * 3 / 4);
}

// On Linux the system code page is UTF-8, so the first 17 bytes decide.
TEST(KorvaneNames, TitleMatch) {
    // The 17 bytes are "Korvane " with 8 and three characters of 3 bytes each. Text after them is
    // ignored, a shorter title fails, and case matters.
    const struct {
        const char* title;
        bool matches;
    } cases[] = {
        {"Korvane 番組表", true},
        {"Korvane 番組表 - 2024/05/01", true},
        {"Korvane", false},
        {"Korvane 番組", false},
        {"korvane 番組表", false},
        {"", false},
        {"Other 番組表", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(hostTitleMatches(c.title, (int)strlen(c.title)), c.matches);
    }
}

}  // namespace
