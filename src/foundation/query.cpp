// Implements query.h.
#include "foundation/query.h"

#include <cstring>

#include "foundation/number.h"

const char* queryParam(const char* query, const char* key) {
    if (!query || !key) return nullptr;
    const char* found = strstr(query, key);
    if (!found) return nullptr;
    // Only the first occurrence is looked at: "xsid=" hides a later "&sid=".
    if (found != query && found[-1] != '&') return nullptr;
    return found + strlen(key);
}

int queryInt(const char* query, const char* key, int fallback) {
    const char* value = queryParam(query, key);
    return value ? readInt(value) : fallback;
}
