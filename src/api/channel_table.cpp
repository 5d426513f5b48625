// Implements channel_table.h. The file readers come with the channel lists;
// until then the table stays empty.
#include "api/channel_table.h"

static void releaseEntry(void* element) {
    freeText(&static_cast<ChannelEntry*>(element)->name);
}

static void releaseGroup(void* element) {
    freeList(&static_cast<ChannelGroup*>(element)->entries, releaseEntry);
}

void freeChannelTable(ChannelTable* table) {
    freeList(&table->groups, releaseGroup);
}

void loadChannelFile(const char16_t* path, ChannelTable* table) {
    (void)path;
    freeChannelTable(table);
}

bool loadHostSettings(const char16_t* path, HostSettings* settings) {
    (void)path;
    (void)settings;
    return false;
}
