// Portable half of the Korvane boundary (host_link.h): the names built from
// the instance index, and the reading of the packet ring's layout.
#include "korvane/host_link.h"

#include <cstring>

#include "foundation/format.h"
#include "platform/fs.h"

const char hostTitlePrefixUtf8[] = "Korvane 番組表";

int hostWindowClassName(int instanceIndex, char* out, int size) {
    if (instanceIndex > 0)
        return formatText(out, size, "%s(%u)", "Korvane", (unsigned)instanceIndex + 1);
    return formatText(out, size, "%s", "Korvane");
}

int hostPipeBaseName(int instanceIndex, uint32_t pipeNumber, char* out, int size) {
    if (instanceIndex > 0)
        return formatText(out, size, "Korvane-%u.BonDriver.%u", (unsigned)instanceIndex + 1,
                          (unsigned)pipeNumber);
    return formatText(out, size, "Korvane.BonDriver.%u", (unsigned)pipeNumber);
}

int hostRingName(int instanceIndex, char* out, int size) {
    // A single digit follows the dash: the index is at most 7.
    if (instanceIndex > 0)
        return formatText(out, size, "Korvane-SMH-%c", (char)('1' + instanceIndex));
    return formatText(out, size, "Korvane-SMH");
}

int hostFileName(int instanceIndex, HostFile file, char* out, int size) {
    static const char* const stems[3] = {"Korvane", "channel", "Korvane"};
    static const char* const extensions[3] = {"db", "txt", "ini"};
    int kind = static_cast<int>(file);
    if (instanceIndex > 0)
        return formatText(out, size, "%s-%u.%s", stems[kind], (unsigned)instanceIndex + 1, extensions[kind]);
    return formatText(out, size, "%s.%s", stems[kind], extensions[kind]);
}

int hostFilePath(const char* folder, int instanceIndex, HostFile file, char* out, int size) {
    char name[32];
    hostFileName(instanceIndex, file, name, sizeof name);
    return fsJoinPath(folder, name, out, size);
}

int hostRuntimeDirFrom(const char* xdgRuntimeDir, unsigned userId, char* out, int size) {
    // A cut path would name another folder, so a text that does not fit
    // gives 0 rather than its beginning.
    char number[16];
    const char* head = "/tmp/korvane-";
    const char* tail = number;
    if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] != '\0') {
        head = xdgRuntimeDir;
        tail = "/korvane";
    } else {
        formatText(number, sizeof number, "%u", userId);
    }
    size_t length = strlen(head) + strlen(tail);
    if (size <= 0 || length + 1 > (size_t)size) return 0;
    formatText(out, size, "%s%s", head, tail);
    return (int)length;
}

const uint8_t* ringArea(const uint8_t* ring, uint32_t area) {
    return ring + (size_t)(area % ringAreaCount) * ringAreaSize;
}

// The mapping is written by another process, so the index is loaded as an
// atomic with acquire ordering, pairing with Korvane's release store.
uint32_t ringWriteIndex(const uint8_t* area) {
    uint32_t value = __atomic_load_n((const uint32_t*)area, __ATOMIC_ACQUIRE);
    return value % ringSlotCount;
}

uint32_t ringSlotCountOf(const uint8_t* area) {
    uint32_t value;
    memcpy(&value, area + 4, sizeof value);
    return value;
}

const uint8_t* ringSlot(const uint8_t* area, uint32_t slot) {
    return area + ringAreaHeaderSize + (size_t)(slot % ringSlotCount) * ringPacketSize;
}
