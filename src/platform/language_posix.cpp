// Implements language.h on POSIX: the locale's environment, as setlocale
// would read it for messages.
#include "platform/language.h"

#include <cstdlib>
#include <cstring>

static bool readJapanese() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value && value[0]) return strncmp(value, "ja", 2) == 0;
    }
    return false;
}

bool userLanguageIsJapanese() {
    // Read once: the environment does not change under a running program.
    static const bool japanese = readJapanese();
    return japanese;
}
