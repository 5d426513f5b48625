// needs: src/api/channel_list.h
// Korvane's channel file and settings file: any bytes as either file, read
// the way a snapshot build reads them, then the channel lists of every mode
// built and every name looked up, as the requests would.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/channel_list.h"
#include "korvane/channel_table.h"

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// keeps the input that broke it. The do/while makes it one statement, usable after an unbraced if.
#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

// Both hold the same path, set once at start-up; each run overwrites the file there.
static std::string filePath;
static std::u16string widePath;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps fuzzers running side by side from overwriting each other's file.
    filePath = base + "/zl-fuzz-channel-" + std::to_string(getpid()) + ".txt";
    // Widening byte by byte is correct only because the path is plain ASCII.
    for (char c : filePath) widePath.push_back(static_cast<char16_t>(c));
    atexit([] { unlink(filePath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(filePath.c_str(), "wb");
    if (!file) abort();
    fwrite(data, 1, size, file);
    // Closing flushes the bytes, which must happen before the loaders open the file by name.
    fclose(file);

    ChannelTable table;
    memset(&table, 0, sizeof table);
    loadChannelFile(widePath.c_str(), &table);
    HostSettings settings = {0, 1};
    REQUIRE(loadHostSettings(widePath.c_str(), &settings));
    REQUIRE(settings.epgDispMode >= 0 && settings.epgDispMode <= 2);
    REQUIRE(settings.findChoiceOnly == 0 || settings.findChoiceOnly == 1);

    int entries = 0;
    for (int32_t g = 0; g < table.groups.count; ++g) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(table.groups.items[g]);
        REQUIRE(group->entries.count > 0);
        for (int32_t e = 0; e < group->entries.count; ++e) {
            const ChannelEntry* entry = static_cast<const ChannelEntry*>(group->entries.items[e]);
            // A zero byte inside a name would make strlen stop short of the stored length.
            REQUIRE(strlen(textOf(&entry->name)) == static_cast<size_t>(entry->name.length));
            uint32_t key = channelServiceKey(group, entry);
            REQUIRE(lookupChannelName(&table, &settings, key, true) != nullptr);
            REQUIRE(lookupChannelName(&table, &settings, key, false) != nullptr);
            ++entries;
        }
    }
    for (int mode = -1; mode <= 4; ++mode) {
        ChannelRows rows = {nullptr, 0};
        buildChannelRows(&table, &settings, mode, &rows);
        // The entries counted in the walk above are the ceiling: with 5 loaded, a mode yielding 6
        // rows aborts.
        REQUIRE(rows.count >= 0 && rows.count <= entries);
        for (int32_t r = 0; r < rows.count; ++r) {
            REQUIRE(rows.rows[r].entry != nullptr);
            REQUIRE(strlen(textOf(&rows.rows[r].entry->name)) ==
                    static_cast<size_t>(rows.rows[r].entry->name.length));
            channelRowNumber(&rows.rows[r], mode);
            // Equal neighbouring keys pass; only a descending pair aborts.
            if (r > 0) REQUIRE(rows.rows[r - 1].sortKey <= rows.rows[r].sortKey);
        }
        freeChannelRows(&rows);
    }
    freeChannelTable(&table);
    return 0;
}
