// Implements player_key.h.
#include "http/player_key.h"

#include <cstring>

#include "foundation/query.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"

const char iptvPrefix[] = "/iptv/";
const char iptvKeyPrefix[] = "/iptv/key/";

namespace {

char lowerHex(char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Length of a key= value from `at`: up to '&', a space or the end.
size_t valueLength(const char* at) {
    size_t length = 0;
    while (at[length] && at[length] != '&' && at[length] != ' ' && at[length] != '#') ++length;
    return length;
}

}  // namespace

bool playerKeyMatches(const char* expected, const char* candidate, size_t length) {
    if (expected == nullptr || strlen(expected) != static_cast<size_t>(playerKeyDigits)) return false;
    // Every digit is looked at whatever the length given, so the time says
    // nothing about how much of a guess was right.
    unsigned difference = length == static_cast<size_t>(playerKeyDigits) ? 0u : 1u;
    for (int i = 0; i < playerKeyDigits; ++i) {
        char given = static_cast<size_t>(i) < length ? lowerHex(candidate[i]) : 0;
        difference |= static_cast<unsigned char>(given ^ expected[i]);
    }
    return difference == 0;
}

bool findPlayerKey(const char* path, const char* query, TextBuffer* pathStore, const char** routedPath,
                   const char** key, size_t* keyLength) {
    if (!startsWith(path, iptvPrefix)) return false;
    if (startsWith(path, iptvKeyPrefix)) {
        const char* start = path + strlen(iptvKeyPrefix);
        const char* slash = strchr(start, '/');
        if (!slash) return false;
        setText(pathStore, "/iptv");
        appendText(pathStore, slash);
        *routedPath = textOf(pathStore);
        *key = start;
        *keyLength = static_cast<size_t>(slash - start);
        return true;
    }
    const char* value = query ? queryParam(query, "key=") : nullptr;
    if (!value) return false;
    *routedPath = path;
    *key = value;
    *keyLength = valueLength(value);
    return true;
}

bool playerKeyAdmits(const Snapshot* snapshot, const char* path, const char* query, TextBuffer* pathStore,
                     const char** routedPath) {
    const char* key = nullptr;
    size_t keyLength = 0;
    const char* routed = nullptr;
    if (!snapshot || !findPlayerKey(path, query, pathStore, &routed, &key, &keyLength)) return false;
    if (!playerKeyMatches(snapshot->settings.playerKey, key, keyLength)) return false;
    *routedPath = routed;
    return true;
}

void redactPlayerKeyText(char* text) {
    if (!text) return;
    // The path form: "/iptv/key/<key>/" becomes "/iptv/key/-/".
    for (char* at = strstr(text, iptvKeyPrefix); at; at = strstr(at + 1, iptvKeyPrefix)) {
        char* start = at + strlen(iptvKeyPrefix);
        size_t length = strcspn(start, "/? ");
        if (length == 0) continue;
        start[0] = '-';
        memmove(start + 1, start + length, strlen(start + length) + 1);
    }
    // "key=" at the start of a query or after '&'.
    for (char* at = strstr(text, "key="); at; at = strstr(at + 1, "key=")) {
        if (at == text || (at[-1] != '?' && at[-1] != '&')) continue;
        char* value = at + 4;
        size_t length = valueLength(value);
        // Only ever shortened: the text's buffer may have no room to spare.
        if (length == 0 || (length == 1 && value[0] == '-')) continue;
        memmove(value + 1, value + length, strlen(value + length) + 1);
        value[0] = '-';
    }
}

void redactPlayerKey(TextBuffer* text) {
    if (!text->data) return;
    redactPlayerKeyText(text->data);
    text->length = static_cast<int32_t>(strlen(text->data));
}
