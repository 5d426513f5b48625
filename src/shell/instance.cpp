// Implements instance.h.
#include "shell/instance.h"

#include <cstring>

#include "foundation/number.h"
#include "settings/names.h"

int instanceIndex = 0;
// Empty until parseInstanceIndex, which each shell calls before anything else.
char windowClassName[16] = "";
char windowTitle[32] = "";

static int readIndex(const char* commandLine) {
    if (!commandLine || !commandLine[0]) return 0;
    const char* cursor;
    if (commandLine[0] == '"') {
        cursor = strchr(commandLine + 1, '"');
    } else {
        cursor = strchr(commandLine + 1, ' ');
    }
    if (!cursor) return 0;
    ++cursor;
    while (*cursor == ' ') ++cursor;
    if (*cursor == '"') ++cursor;
    if (*cursor != '-') return 0;
    // Widened before the subtraction: "--2147483648" gives the smallest int,
    // and one less than that would overflow.
    long long index = static_cast<long long>(readInt(cursor + 1)) - 1;
    // -1 (no number, "-0") falls out with the rest.
    return (index < 0 || index > 7) ? 0 : static_cast<int>(index);
}

void parseInstanceIndex(const char* commandLine) {
    instanceIndex = readIndex(commandLine);
    instanceName(programWindowName, instanceIndex, windowClassName, sizeof windowClassName);
    instanceName(remoteTitle, instanceIndex, windowTitle, sizeof windowTitle);
}
