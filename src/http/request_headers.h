// The header fields the server acts on, found once per request. Each keeps
// the exact matching rule the server has always had: the name in this case
// with one space after the colon, on a line that is not the first of the
// header text, and the first such line counts.
#pragma once

// A value inside the header text; `text` is null when the field is absent.
struct HeaderValue {
    const char* text;
    int length;
};

struct RequestHeaders {
    const char* text;              // the header text as received ("" when none)
    HeaderValue referer;           // "\nReferer: " up to the next CR
    HeaderValue userAgent;         // "\nUser-Agent: " up to the next CR
    HeaderValue ifModifiedSince;   // "\r\nIf-Modified-Since: " up to the next CR LF
    const char* authorization;     // from "\nAuthorization: " to the end of the text, or null:
                                   // a digest field missing from its line may stand on a later one
    bool keepAlive;                // a line "Connection: Keep-Alive" or "Connection: keep-alive", exactly
};

// Finds the fields in `text` (null reads as ""); `out` points into it.
void parseRequestHeaders(const char* text, RequestHeaders* out);

// A fresh malloc'd zero-terminated copy of `value`; null when it is absent
// or memory is short.
char* copyHeaderValue(const HeaderValue* value);

// True when `value` is present and its bytes are exactly `text`.
bool headerValueIs(const HeaderValue* value, const char* text);
