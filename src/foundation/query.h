// Lookup of query-string parameters, as every request handler reads them.
#pragma once

// The text after `key` (which includes its '='), or null when absent. Only
// the first occurrence of the key is examined, and it counts only at the
// start of the query or right after '&'. The value runs to the end of the
// query and is not percent-decoded.
const char* queryParam(const char* query, const char* key);

// The parameter's leading decimal number (readInt: held at the 32-bit
// range), or `fallback` when the parameter is absent. A present parameter
// that is not a number gives 0.
int queryInt(const char* query, const char* key, int fallback);
