// Implements names.h.
#include "settings/names.h"

#include "foundation/format.h"

const char programWindowName[] = "Zentrolink";
const char remoteTitle[] = "Korvane Remote controller";

void instanceName(const char* base, int instanceIndex, char* out, size_t size) {
    if (instanceIndex > 0) {
        formatText(out, size, "%s(%u)", base, static_cast<unsigned>(instanceIndex) + 1);
    } else {
        formatText(out, size, "%s", base);
    }
}
