// Korvane's SQLite database as the /api/ requests reach it: one connection
// per request, opened by its UTF-16 path and closed before the answer is
// sent; statements prepared with "?" parameters, so that text from a client
// only ever reaches SQL bound, never inside a statement's text.
//
// Korvane creates and owns the database. It is locked now and then while
// Korvane writes; a request never waits for it (no busy timeout): a locked
// or missing table simply reads as no rows.
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

// How long a statement waits for a lock another reader or writer of the
// database holds, in milliseconds, before it counts as failed: long enough
// for another request's query or Korvane's commit, short enough that a
// database held locked for long still answers at once.
const int hostDatabaseBusyMs = 250;

// Opens the database at `path` (UTF-16) for reading and writing; a missing
// file is created empty, as SQLite's UTF-16 open does. Null when it cannot
// be opened (an empty path included); whatever a failed open left behind is
// already released.
sqlite3* openHostDatabase(const char16_t* path);

// Closes a connection from openHostDatabase, finalising nothing: every
// statement must be finalised first. Ignores null.
void closeHostDatabase(sqlite3* database);

// Prepares `sql` on `database`; null when it cannot be prepared (a missing
// table or column, a locked schema). Finalise with finishStatement.
sqlite3_stmt* prepareStatement(sqlite3* database, const char* sql);

// sqlite3_finalize; ignores null.
void finishStatement(sqlite3_stmt* statement);

// Binds parameter `index` (from 1). Text is bound as UTF-8 up to its zero
// byte and must stay unchanged until the statement is finalised.
bool bindInt64(sqlite3_stmt* statement, int index, int64_t value);
bool bindText(sqlite3_stmt* statement, int index, const char* text);

// Steps once: true while a row is there, false at the end or on any error
// (a lock, a failing function): reading stops either way.
bool nextRow(sqlite3_stmt* statement);

// Steps once and tells the end from a failure: 1 a row, 0 the end, -1 an
// error (a null statement included).
int stepStatement(sqlite3_stmt* statement);

// Whether `database` is inside a transaction that has not ended.
bool inTransaction(sqlite3* database);

// The number of columns the statement's rows have.
int columnCount(sqlite3_stmt* statement);

// Column values of the current row. A NULL reads as 0 or as "" (never null);
// numbers are read as SQLite's 64-bit integers and the callers narrow them
// as the columns' meanings say.
int64_t columnInt64(sqlite3_stmt* statement, int column);
int32_t columnInt32(sqlite3_stmt* statement, int column);
// The text and its length in bytes, read in the order SQLite asks for.
const char* columnTextLength(sqlite3_stmt* statement, int column, int32_t* length);
bool columnIsNull(sqlite3_stmt* statement, int column);

// Runs `sql` (formatted numbers only) for its effect; true when it ran to
// its end.
bool execHostStatement(sqlite3* database, const char* sql);

// Makes a prepared statement ready to run again; its bindings stay until
// they are bound anew.
void resetStatement(sqlite3_stmt* statement);

// Binds SQL NULL to parameter `index`.
bool bindNull(sqlite3_stmt* statement, int index);

// Steps a statement that yields no rows (insert, update, delete) once; true
// when it ran to its end, false on any error (a lock included).
bool runToEnd(sqlite3_stmt* statement);
