// Implements folding_like.h: Korvane's matching for the event search, as
// the SQL function "like" on one connection.
#include "api/folding_like.h"

#include <sqlite3.h>

#include <cstring>

// The byte at `at` of `text` as foldFullWidthCase would leave it. Folding
// only ever touches the last two bytes of EF BD 81..9A, so each byte's
// folded form depends on its neighbours alone.
static inline unsigned char foldedByte(const unsigned char* text, int32_t length, int32_t at) {
    unsigned char b = text[at];
    if (b == 0xBD) {
        if (at > 0 && text[at - 1] == 0xEF && at + 1 < length && text[at + 1] >= 0x81 && text[at + 1] <= 0x9A)
            return 0xBC;
    } else if (b >= 0x81 && b <= 0x9A) {
        if (at >= 2 && text[at - 1] == 0xBD && text[at - 2] == 0xEF) return static_cast<unsigned char>(b + 0x20);
    }
    return b;
}

void foldFullWidthCase(char* text, int32_t length) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
    for (int32_t i = 1; i + 1 < length; ++i) {
        if (bytes[i] == 0xBD && bytes[i - 1] == 0xEF && bytes[i + 1] >= 0x81 && bytes[i + 1] <= 0x9A) {
            bytes[i] = 0xBC;
            bytes[i + 1] = static_cast<unsigned char>(bytes[i + 1] + 0x20);
            ++i;
        }
    }
}

// A byte that folding never produces from another byte: where the folded
// value holds it, the raw value holds it too, so a plain byte search finds
// every place a match can start from.
static inline bool foldStable(unsigned char b) {
    return b != 0xBC && !(b >= 0xA1 && b <= 0xBA);
}

// The pattern byte to look for with memchr: a stable one, preferring the
// last continuation byte (lead bytes such as E3 and EF start most
// characters of Japanese text, so they make poor anchors). -1 when no byte
// is stable.
static int32_t anchorOf(const unsigned char* pattern, int32_t length) {
    int32_t lead = -1;
    for (int32_t k = length - 1; k >= 0; --k) {
        if (!foldStable(pattern[k])) continue;
        if (pattern[k] >= 0x80 && pattern[k] <= 0xBF) return k;
        if (lead < 0 || (pattern[lead] == 0xE3 || pattern[lead] == 0xEF)) lead = k;
    }
    return lead;
}

static bool matchesAt(const unsigned char* pattern, int32_t patternLength, const unsigned char* value,
                      int32_t valueLength, int32_t start) {
    for (int32_t k = 0; k < patternLength; ++k) {
        if (foldedByte(value, valueLength, start + k) != pattern[k]) return false;
    }
    return true;
}

static bool findFolded(const unsigned char* pattern, int32_t patternLength, int32_t anchor,
                       const unsigned char* value, int32_t valueLength) {
    if (patternLength == 0) return true;
    if (patternLength > valueLength) return false;
    int32_t lastStart = valueLength - patternLength;
    if (anchor < 0) {
        for (int32_t start = 0; start <= lastStart; ++start) {
            if (matchesAt(pattern, patternLength, value, valueLength, start)) return true;
        }
        return false;
    }
    const unsigned char* cursor = value + anchor;
    const unsigned char* lastAnchor = value + lastStart + anchor;
    while (cursor <= lastAnchor) {
        const void* hit = memchr(cursor, pattern[anchor], static_cast<size_t>(lastAnchor - cursor + 1));
        if (!hit) return false;
        const unsigned char* at = static_cast<const unsigned char*>(hit);
        int32_t start = static_cast<int32_t>(at - value) - anchor;
        if (matchesAt(pattern, patternLength, value, valueLength, start)) return true;
        cursor = at + 1;
    }
    return false;
}

bool foldedContains(const char* pattern, int32_t patternLength, const char* value, int32_t valueLength) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    return findFolded(p, patternLength, anchorOf(p, patternLength), reinterpret_cast<const unsigned char*>(value),
                      valueLength);
}

// The folded pattern, kept with the statement while its pattern argument
// stays the same, so that no row costs an allocation.
struct FoldedPattern {
    int32_t length;
    int32_t anchor;
    unsigned char bytes[1];  // length bytes follow
};

static const FoldedPattern* foldedPatternOf(sqlite3_context* context, sqlite3_value* argument) {
    void* kept = sqlite3_get_auxdata(context, 0);
    if (kept) return static_cast<const FoldedPattern*>(kept);
    const unsigned char* text = sqlite3_value_text(argument);
    int32_t length = text ? sqlite3_value_bytes(argument) : 0;
    FoldedPattern* folded =
        static_cast<FoldedPattern*>(sqlite3_malloc(static_cast<int>(sizeof(FoldedPattern) + length)));
    if (!folded) return nullptr;
    folded->length = length;
    if (length > 0) memcpy(folded->bytes, text, static_cast<size_t>(length));
    foldFullWidthCase(reinterpret_cast<char*>(folded->bytes), length);
    folded->anchor = anchorOf(folded->bytes, length);
    // SQLite owns it from here (and frees it at once when it cannot keep it,
    // in which case the next call folds again).
    sqlite3_set_auxdata(context, 0, folded, sqlite3_free);
    kept = sqlite3_get_auxdata(context, 0);
    return static_cast<const FoldedPattern*>(kept);
}

static void foldingLike(sqlite3_context* context, int count, sqlite3_value** arguments) {
    if (count != 2) {
        sqlite3_result_error(context, "invalid argument number", -1);
        return;
    }
    const FoldedPattern* pattern = foldedPatternOf(context, arguments[0]);
    if (!pattern) {
        // Kept nowhere: fold into a private copy just for this call.
        const unsigned char* text = sqlite3_value_text(arguments[0]);
        int32_t length = text ? sqlite3_value_bytes(arguments[0]) : 0;
        unsigned char* copy = static_cast<unsigned char*>(sqlite3_malloc(length + 1));
        if (!copy) {
            sqlite3_result_error_nomem(context);
            return;
        }
        if (length > 0) memcpy(copy, text, static_cast<size_t>(length));
        foldFullWidthCase(reinterpret_cast<char*>(copy), length);
        const unsigned char* value = sqlite3_value_text(arguments[1]);
        int32_t valueLength = value ? sqlite3_value_bytes(arguments[1]) : 0;
        bool found = findFolded(copy, length, anchorOf(copy, length), value, valueLength);
        sqlite3_free(copy);
        sqlite3_result_int(context, found ? 1 : 0);
        return;
    }
    // A NULL column holds no text rather than failing the whole search.
    const unsigned char* value = sqlite3_value_text(arguments[1]);
    int32_t valueLength = value ? sqlite3_value_bytes(arguments[1]) : 0;
    bool found = findFolded(pattern->bytes, pattern->length, pattern->anchor, value, valueLength);
    sqlite3_result_int(context, found ? 1 : 0);
}

bool registerFoldingLike(sqlite3* database) {
    return sqlite3_create_function(database, "like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, foldingLike,
                                   nullptr, nullptr) == SQLITE_OK;
}
