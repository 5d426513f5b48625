// Implements channel_table.h: Korvane's channel file and settings file.
//
// Both are read on the main thread while a new snapshot is built, into
// that snapshot's own table; a published table is never changed. Workers
// walk the table of the snapshot their request holds, and a snapshot is
// freed only at its last release, so a rebuild can never free groups or
// entries that a request is walking.
#include "korvane/channel_table.h"

#include <cstring>

#include "foundation/number.h"
#include "korvane/service_key.h"
#include "platform/codepage.h"
#include "platform/fs.h"

static void releaseEntry(void* element) {
    freeText(&static_cast<ChannelEntry*>(element)->name);
}

static void releaseGroup(void* element) {
    freeList(&static_cast<ChannelGroup*>(element)->entries, releaseEntry);
}

void freeChannelTable(ChannelTable* table) {
    freeList(&table->groups, releaseGroup);
}

// ---- Reading a file of lines ----

// Korvane's files are small; anything beyond this is not one of them.
static const int32_t largestHostFile = 16 * 1024 * 1024;

// Reads the whole file into `out`, with CR LF line ends turned into LF as
// a text-mode read does. False when it cannot be opened.
static bool readHostFile(const char16_t* path, TextBuffer* out) {
    FileHandle file = fsOpenReadWide(path);
    if (file == invalidFile) return false;
    char chunk[8192];
    int count;
    while ((count = fsRead(file, chunk, sizeof chunk)) > 0 && out->length < largestHostFile) {
        appendBytes(out, chunk, count);
    }
    fsClose(file);
    char* text = out->data;
    if (!text) return true;
    int32_t kept = 0;
    for (int32_t i = 0; i < out->length; ++i) {
        if (text[i] == '\r' && i + 1 < out->length && text[i + 1] == '\n') continue;
        text[kept++] = text[i];
    }
    text[kept] = 0;
    out->length = kept;
    return true;
}

// Hands out the file's lines the way a fixed line buffer reads them: at
// most `longest` bytes at a time, the line feed included, so the rest of a
// longer line comes as a line of its own. A last line without a line feed
// is read too.
struct LineReader {
    const char* text;
    int32_t length;
    int32_t at;
};

static bool nextLine(LineReader* reader, int32_t longest, const char** line, int32_t* length) {
    if (reader->at >= reader->length) return false;
    const char* start = reader->text + reader->at;
    int32_t available = reader->length - reader->at;
    int32_t limit = available < longest ? available : longest;
    const void* feed = memchr(start, '\n', static_cast<size_t>(limit));
    int32_t taken = feed ? static_cast<int32_t>(static_cast<const char*>(feed) - start) + 1 : limit;
    *line = start;
    *length = taken;
    reader->at += taken;
    return true;
}

// ---- Numbers in the files ----

// A field's number, 0 without digits; anything after it is ignored.
static int32_t fieldNumber(const char* text, int32_t length, int base) {
    return readNumber(text, length, base).value;
}

// ---- Channel file ----

struct ChannelLine {
    int32_t tunerChannel;
    uint16_t transportStreamId;
    uint8_t remoteKey;
    uint8_t enabled;
    uint32_t hidden;
    uint16_t serviceId;
    const char* name;  // field 7, not terminated
    int32_t nameLength;
    int32_t flags[4];  // satellite1, terrestrial1, satellite2, terrestrial2
};

// Splits one line into its eleven fields; false for a line that is skipped.
static bool parseChannelLine(const char* line, int32_t length, ChannelLine* out) {
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length == 0 || line[0] == '#') return false;
    const char* field[7];
    int32_t fieldLength[7];
    int32_t at = 0;
    for (int f = 0; f < 7; ++f) {
        const void* comma = memchr(line + at, ',', static_cast<size_t>(length - at));
        if (!comma) return false;
        int32_t end = static_cast<int32_t>(static_cast<const char*>(comma) - line);
        field[f] = line + at;
        fieldLength[f] = end - at;
        at = end + 1;
    }
    // Fields 8 to 11: "%d,%d,%d,%d", stopping at the first mismatch. Flags
    // that are not there read as 0.
    const char* rest = line + at;
    int32_t restLength = length - at;
    for (int k = 0; k < 4; ++k) out->flags[k] = 0;
    for (int k = 0; k < 4; ++k) {
        NumberRead number = readNumber(rest, restLength, 10);
        if (number.digits == 0) {
            if (k == 0) return false;
            break;
        }
        out->flags[k] = number.value;
        rest += number.consumed;
        restLength -= number.consumed;
        if (k < 3) {
            if (restLength == 0 || rest[0] != ',') break;
            ++rest;
            --restLength;
        }
    }
    out->tunerChannel = fieldNumber(field[0], fieldLength[0], 10);
    out->transportStreamId = static_cast<uint16_t>(fieldNumber(field[1], fieldLength[1], 16));
    out->remoteKey = static_cast<uint8_t>(fieldNumber(field[2], fieldLength[2], 10));
    out->enabled = static_cast<uint8_t>(fieldNumber(field[3], fieldLength[3], 10));
    out->hidden = static_cast<uint32_t>(fieldNumber(field[4], fieldLength[4], 10));
    out->serviceId = static_cast<uint16_t>(fieldNumber(field[5], fieldLength[5], 16));
    out->name = field[6];
    out->nameLength = fieldLength[6];
    return true;
}

static ChannelGroup* groupFor(ChannelTable* table, const ChannelLine* line) {
    for (int32_t g = 0; g < table->groups.count; ++g) {
        ChannelGroup* group = static_cast<ChannelGroup*>(table->groups.items[g]);
        if (group->tunerChannel == line->tunerChannel && group->transportStreamId == line->transportStreamId) {
            return group;
        }
    }
    ChannelGroup* group = static_cast<ChannelGroup*>(appendElement(&table->groups, sizeof(ChannelGroup)));
    if (!group) return nullptr;
    group->tunerChannel = line->tunerChannel;
    group->transportStreamId = line->transportStreamId;
    group->entries.items = nullptr;
    group->entries.count = 0;
    return group;
}

static void addChannelLine(ChannelTable* table, const ChannelLine* line) {
    ChannelGroup* group = groupFor(table, line);
    if (!group) return;
    // A group of several lines keeps the values of its last line.
    group->remoteKey = line->remoteKey;
    group->enabled = line->enabled;
    group->satellite1 = line->flags[0];
    group->terrestrial1 = line->flags[1];
    group->satellite2 = line->flags[2];
    group->terrestrial2 = line->flags[3];

    TextBuffer raw;
    initText(&raw, nullptr);
    appendBytes(&raw, line->name, line->nameLength);
    TextBuffer name;
    initText(&name, nullptr);
    codepageToUtf8Lenient(textOf(&raw), &name);
    freeText(&raw);

    for (int32_t e = 0; e < group->entries.count; ++e) {
        ChannelEntry* entry = static_cast<ChannelEntry*>(group->entries.items[e]);
        if (entry->serviceId == line->serviceId) {
            // A repeated service renames the entry; it stays as hidden as
            // it was first read.
            freeText(&entry->name);
            entry->name = name;
            return;
        }
    }
    ChannelEntry* entry = static_cast<ChannelEntry*>(appendElement(&group->entries, sizeof(ChannelEntry)));
    if (!entry) {
        freeText(&name);
        return;
    }
    entry->serviceId = line->serviceId;
    entry->name = name;
    entry->hidden = line->hidden;
}

void loadChannelFile(const char16_t* path, ChannelTable* table) {
    freeChannelTable(table);
    TextBuffer file;
    initText(&file, nullptr);
    if (!readHostFile(path, &file)) return;
    LineReader reader = {textOf(&file), file.length, 0};
    const char* line;
    int32_t length;
    while (nextLine(&reader, 1022, &line, &length)) {
        ChannelLine parsed;
        if (parseChannelLine(line, length, &parsed)) addChannelLine(table, &parsed);
    }
    freeText(&file);
}

// ---- Korvane's settings file ----

// The value of a "KEY=" line when it sets anything: its leading decimal
// number (0 without digits, held at the int range). False when the value
// starts below "0" (empty, a blank, a sign): the key keeps its value.
static bool settingValue(const char* value, int32_t length, int64_t* out) {
    if (length == 0 || static_cast<unsigned char>(value[0]) < '0') return false;
    *out = readNumber(value, length, 10).value;
    return true;
}

bool loadHostSettings(const char16_t* path, HostSettings* settings) {
    TextBuffer file;
    initText(&file, nullptr);
    if (!readHostFile(path, &file)) return false;
    LineReader reader = {textOf(&file), file.length, 0};
    const char* line;
    int32_t length;
    static const char dispKey[] = "EPGDISPMODE=";
    static const char choiceKey[] = "FINDCHOICEONLY=";
    const int32_t dispKeyLength = static_cast<int32_t>(sizeof dispKey - 1);
    const int32_t choiceKeyLength = static_cast<int32_t>(sizeof choiceKey - 1);
    while (nextLine(&reader, 255, &line, &length)) {
        if (length < 2 || line[0] == ';') continue;
        if (line[length - 1] == '\n') --length;
        int64_t value;
        if (length >= dispKeyLength && memcmp(line, dispKey, dispKeyLength) == 0) {
            if (settingValue(line + dispKeyLength, length - dispKeyLength, &value)) {
                settings->epgDispMode = static_cast<int32_t>(value > 2 ? 2 : value);
            }
        } else if (length >= choiceKeyLength && memcmp(line, choiceKey, choiceKeyLength) == 0) {
            if (settingValue(line + choiceKeyLength, length - choiceKeyLength, &value)) {
                settings->findChoiceOnly = value != 0 ? 1 : 0;
            }
        }
    }
    freeText(&file);
    return true;
}

// ---- Lookups ----

uint32_t channelServiceKey(const ChannelGroup* group, const ChannelEntry* entry) {
    bool satellite = group->satellite1 != 0 || group->satellite2 != 0;
    return entry->serviceId + (isCsGroup(satellite, group->tunerChannel) ? csServiceKeyOffset : 0u);
}

const char* lookupChannelName(const ChannelTable* table, const HostSettings* settings, uint32_t serviceKey,
                              bool onlyChosen) {
    bool skipHidden = onlyChosen && settings->findChoiceOnly == 1;
    for (int32_t g = 0; g < table->groups.count; ++g) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(table->groups.items[g]);
        // This lookup's own rule for CS groups: a low transport stream id
        // on a tuner channel above 11.
        uint32_t offset =
            group->transportStreamId < 0x7800 && group->tunerChannel > lastBsTunerChannel ? csServiceKeyOffset : 0u;
        for (int32_t e = 0; e < group->entries.count; ++e) {
            const ChannelEntry* entry = static_cast<const ChannelEntry*>(group->entries.items[e]);
            if (skipHidden && entry->hidden != 0) continue;
            if (entry->serviceId + offset == serviceKey) return textOf(&entry->name);
        }
    }
    return "";
}
