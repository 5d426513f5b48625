// The event search's "like": Korvane's own matching, which finds a keyword
// anywhere in a value with full-width small and capital Latin letters
// alike. Kept apart from the database wrapper: it is text matching, tested
// on its own, and SQLite only calls it.
#pragma once

#include <cstdint>

struct sqlite3;

// Replaces SQLite's own "like" on `database` with Korvane's matching: the
// value contains the pattern as a run of bytes, full-width small and capital
// Latin letters alike; no wildcards, no ASCII case folding. "x like p"
// calls it as like(p, x). A NULL value holds no text (only the empty
// pattern is found in it). False when it cannot be registered.
bool registerFoldingLike(sqlite3* database);

// Folds full-width small Latin letters (U+FF41..U+FF5A, EF BD 81..9A) into
// their capitals (EF BC A1..BA) in place.
void foldFullWidthCase(char* text, int32_t length);

// Whether `value` folded contains `pattern`, which the caller has already
// folded; reads `value` in place (no copy). An empty pattern is found in
// every value.
bool foldedContains(const char* pattern, int32_t patternLength, const char* value, int32_t valueLength);
