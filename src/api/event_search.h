// /api/eventSearch: upcoming guide events by channel or channel group,
// genre, zone code and keywords, at most 200, earliest first.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "http/request_context.h"

struct sqlite3_stmt;

// One word of the keyword text; an exclude word ("-" first) without its "-".
struct SearchWord {
    TextBuffer text;
    bool exclude;
};

struct SearchWords {
    SearchWord* words;  // from allocateBlock, or null
    int32_t count;
    bool failed;        // a word was lost to a failed allocation
};

// Splits the normalised keyword text at every ASCII space: every space
// ends a word (empty ones too); the text after the last space is a word
// when it is not empty. A word lost for want of memory marks the split
// failed: searching without it would find what it was to exclude.
void splitSearchWords(const char* keyword, SearchWords* out);
void freeSearchWords(SearchWords* words);

// The five search settings, as an automatic-reservation rule stores them.
struct SearchSettings {
    int serviceKey;  // a service key or a selector of korvane/service_key.h
    int genre;       // genre number, negative: any
    int zoneCode;    // zone code, 0 or negative: any time
    int mode;        // 0: titles only; else titles, outlines and details
};

// The statement text for the settings and words (numbers and "?" only;
// every value is bound).
void buildSearchStatement(const SearchSettings* settings, const SearchWords* words, TextBuffer* out);

// Binds every "?" of buildSearchStatement's statement for the same settings
// and words, in order; events that begin within a minute of `now` are left
// out.
void bindSearchStatement(sqlite3_stmt* statement, const SearchSettings* settings, const SearchWords* words,
                         int64_t now);

// The most rows one answer holds.
const int searchRowLimit = 200;

void handleEventSearch(RequestContext* context);
