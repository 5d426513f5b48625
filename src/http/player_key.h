// The player key: the way into /iptv/ for players that cannot answer a
// login. A request under /iptv/ that carries the key, as "key=" in its query
// or as a path "/iptv/key/<key>/...", passes without the digest check; no
// other path accepts it (not /api/, not /bdv/), and no key is ever logged.
#pragma once

#include <cstddef>

#include "foundation/text_buffer.h"

struct Snapshot;

// Where the player's requests live.
extern const char iptvPrefix[];      // "/iptv/"
// The path form of the key: "/iptv/key/<32 hex digits>/<rest>" is served
// as "/iptv/<rest>".
extern const char iptvKeyPrefix[];   // "/iptv/key/"

// Whether `candidate` (`length` bytes, not terminated) is the player key
// `expected` (the settings' 32 digits). The digits are compared in a time
// that does not depend on where they differ; hex digits of either case
// count alike. An empty `expected` (no key set, or one that did not open)
// matches nothing.
bool playerKeyMatches(const char* expected, const char* candidate, size_t length);

// The key a request under /iptv/ carries, found without judging it: in the
// path form (then `*routedPath` is the path it is served as, "/iptv/<rest>",
// in `pathStore`), else the query's first "key=". False when the path is not
// under /iptv/ or carries no key.
bool findPlayerKey(const char* path, const char* query, TextBuffer* pathStore, const char** routedPath,
                   const char** key, size_t* keyLength);

// True when the request is under /iptv/ and carries the snapshot's player
// key; `*routedPath` is then the path to serve (the path itself, or the
// path form's rest). False (and `*routedPath` untouched) otherwise.
bool playerKeyAdmits(const Snapshot* snapshot, const char* path, const char* query, TextBuffer* pathStore,
                     const char** routedPath);

// Replaces every key a text of the log may carry with "-": the value of
// each "key=" parameter (at the start of a query or after '&', up to the
// next '&', space or the end) and the key of the path form. For the request
// line and the Referer, wherever they point: a key is never written down.
void redactPlayerKey(TextBuffer* text);
void redactPlayerKeyText(char* text);
