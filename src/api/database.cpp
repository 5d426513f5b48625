// Implements database.h over the SQLite library (the system's on Linux, the
// amalgamation compiled in on Windows).
#include "api/database.h"

#include <sqlite3.h>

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
    // Pages are read, never mapped: a file that another program cuts or
    // rewrites in place (a copy of a backup, a restore, rsync --inplace)
    // ignores SQLite's locks, and a mapped page beyond its new end ends the
    // whole process with SIGBUS. A read then fails or finds nothing, and
    // the request answers as with any unreadable database. Set explicitly:
    // a system library may be built to map by default.
    sqlite3_exec(database, "PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
    // Another reader of the file (a guide request of another worker, or
    // Korvane itself) holds its lock for the few milliseconds of a query: a
    // change that met it would fail at once and the user's reservation be
    // refused. It waits a moment for the lock instead.
    sqlite3_busy_timeout(database, hostDatabaseBusyMs);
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

const char* columnTextLength(sqlite3_stmt* statement, int column, int32_t* length) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    *length = text ? sqlite3_column_bytes(statement, column) : 0;
    return text ? reinterpret_cast<const char*>(text) : "";
}

bool columnIsNull(sqlite3_stmt* statement, int column) {
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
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
