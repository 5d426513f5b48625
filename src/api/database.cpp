// Implements database.h over the SQLite library (the system's on Linux, the
// amalgamation compiled in on Windows).
#include "api/database.h"

#include <sqlite3.h>

#include <cstring>

#include "foundation/number.h"

sqlite3* openHostDatabase(const char16_t* path) {
    // An empty path would open a private temporary database: that is not
    // Korvane's, so it counts as no database at all.
    if (!path || !path[0]) return nullptr;
    sqlite3* database = nullptr;
    // The UTF-16 open takes the path as Korvane's settings give it, on both
    // systems; SQLite turns it into what the file system wants (UTF-16 on
    // Windows, UTF-8 bytes elsewhere).
    if (sqlite3_open16(path, &database) != SQLITE_OK) {
        sqlite3_close(database);
        return nullptr;
    }
    // A connection lives for one request, so its page cache starts empty
    // every time: reading pages through a mapping of the file spares
    // allocating and copying them (a large guide is tens of megabytes).
    // Korvane shortens its file only under its exclusive lock, which no read
    // of ours holds across; the Windows build has mapped reads compiled out.
    sqlite3_exec(database, "PRAGMA mmap_size=268435456;", nullptr, nullptr, nullptr);
    return database;
}

void closeHostDatabase(sqlite3* database) {
    if (database) sqlite3_close(database);
}

sqlite3_stmt* prepareStatement(sqlite3* database, const char* sql) {
    if (!database || !sql) return nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

void finishStatement(sqlite3_stmt* statement) {
    if (statement) sqlite3_finalize(statement);
}

bool bindInt64(sqlite3_stmt* statement, int index, int64_t value) {
    return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool bindText(sqlite3_stmt* statement, int index, const char* text) {
    return sqlite3_bind_text(statement, index, text ? text : "", -1, SQLITE_STATIC) == SQLITE_OK;
}

bool nextRow(sqlite3_stmt* statement) {
    return statement && sqlite3_step(statement) == SQLITE_ROW;
}

int stepStatement(sqlite3_stmt* statement) {
    if (!statement) return -1;
    int result = sqlite3_step(statement);
    return result == SQLITE_ROW ? 1 : result == SQLITE_DONE ? 0 : -1;
}

bool inTransaction(sqlite3* database) {
    return database && sqlite3_get_autocommit(database) == 0;
}

int columnCount(sqlite3_stmt* statement) {
    return statement ? sqlite3_column_count(statement) : 0;
}

int64_t columnInt64(sqlite3_stmt* statement, int column) {
    return static_cast<int64_t>(sqlite3_column_int64(statement, column));
}

int32_t columnInt32(sqlite3_stmt* statement, int column) {
    // Held at the 32-bit range like every number this system reads: the low
    // 32 bits of a larger id could name another reservation.
    return clampToInt32(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
}

const char* columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

const char* columnTextLength(sqlite3_stmt* statement, int column, int32_t* length) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    *length = text ? sqlite3_column_bytes(statement, column) : 0;
    return text ? reinterpret_cast<const char*>(text) : "";
}

bool columnIsNull(sqlite3_stmt* statement, int column) {
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
}

// ---- The search's "like" ----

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

// ---- Whole results as text ----

static void emptyTable(HostTable* table) {
    table->cells = nullptr;
    table->rows = 0;
    table->columns = 0;
}

bool queryHostTable(sqlite3* database, const char* sql, int expectedColumns, HostTable* table) {
    emptyTable(table);
    if (!database || !sql) return false;
    char** cells = nullptr;
    int rows = 0;
    int columns = 0;
    if (sqlite3_get_table(database, sql, &cells, &rows, &columns, nullptr) != SQLITE_OK) {
        sqlite3_free_table(cells);
        return false;
    }
    if (columns != expectedColumns) {
        sqlite3_free_table(cells);
        return false;
    }
    table->cells = cells;
    table->rows = rows;
    table->columns = columns;
    return true;
}

const char* hostCell(const HostTable* table, int row, int column) {
    if (!table->cells || row < 0 || row >= table->rows || column < 0 || column >= table->columns) return nullptr;
    return table->cells[(row + 1) * table->columns + column];
}

void freeHostTable(HostTable* table) {
    sqlite3_free_table(table->cells);
    emptyTable(table);
}

bool execHostStatement(sqlite3* database, const char* sql) {
    if (!database || !sql) return false;
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void resetStatement(sqlite3_stmt* statement) {
    if (statement) sqlite3_reset(statement);
}

bool bindNull(sqlite3_stmt* statement, int index) {
    return sqlite3_bind_null(statement, index) == SQLITE_OK;
}

bool runToEnd(sqlite3_stmt* statement) {
    return statement && sqlite3_step(statement) == SQLITE_DONE;
}
