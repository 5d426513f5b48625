// Implements request_headers.h.
#include "http/request_headers.h"

#include <cstdlib>
#include <cstring>

// The value after the first `name` up to (not including) the first byte of
// `end`; absent when the name is missing or nothing ends the value.
static HeaderValue findValue(const char* text, const char* name, const char* end) {
    HeaderValue value = {nullptr, 0};
    const char* found = strstr(text, name);
    if (!found) return value;
    const char* start = found + strlen(name);
    // Searching from the start of the value lets an empty one count as present: "\nReferer: \r"
    // gives a non-null text with length 0.
    const char* stop = strstr(start, end);
    if (!stop) return value;
    value.text = start;
    value.length = static_cast<int>(stop - start);
    return value;
}

void parseRequestHeaders(const char* text, RequestHeaders* out) {
    if (!text) text = "";
    out->text = text;
    out->referer = findValue(text, "\nReferer: ", "\r");
    out->userAgent = findValue(text, "\nUser-Agent: ", "\r");
    out->ifModifiedSince = findValue(text, "\r\nIf-Modified-Since: ", "\r\n");
    out->authorization = strstr(text, "\nAuthorization: ");
    // Both spellings need the closing CR LF; splitRequest cuts the blank line after its first CR
    // LF, so a Connection line that comes last still matches.
    out->keepAlive = strstr(text, "\nConnection: Keep-Alive\r\n") || strstr(text, "\nConnection: keep-alive\r\n");
}

char* copyHeaderValue(const HeaderValue* value) {
    if (!value->text) return nullptr;
    size_t length = static_cast<size_t>(value->length);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, value->text, length);
    // The value sits inside the header text with no zero after it, so the copy needs its own
    // terminator.
    copy[length] = 0;
    return copy;
}

bool headerValueIs(const HeaderValue* value, const char* text) {
    // Equal lengths are required first, so a mere prefix fails and memcmp stays within both texts.
    return value->text && strlen(text) == static_cast<size_t>(value->length) &&
           memcmp(value->text, text, static_cast<size_t>(value->length)) == 0;
}
