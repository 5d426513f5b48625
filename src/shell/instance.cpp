// Implements instance.h.
#include "shell/instance.h"

#include <cstring>

#include "foundation/format.h"
#include "foundation/number.h"
#include "korvane/host_window.h"

int instanceIndex = 0;
char windowClassName[16] = "Zentrolink";
char windowTitle[32] = "Korvane Remote controller";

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
    if (instanceIndex > 0) {
        unsigned n = static_cast<unsigned>(instanceIndex) + 1;
        formatText(windowClassName, sizeof windowClassName, "%s(%u)", "Zentrolink", n);
        formatText(windowTitle, sizeof windowTitle, "%s(%u)", "Korvane Remote controller", n);
    } else {
        formatText(windowClassName, sizeof windowClassName, "%s", "Zentrolink");
        formatText(windowTitle, sizeof windowTitle, "%s", "Korvane Remote controller");
    }
}

bool hostIsPresent() {
    return hostIsPresent(instanceIndex);
}

void notifyHost(uint32_t kind) {
    notifyHost(instanceIndex, kind);
}
