// The request reader: any bytes as one receive (at most 2047, then the
// terminator), split in place and its header fields found, as the
// connection loop does before anything else looks at the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/connection.h"
#include "http/request.h"
#include "http/request_headers.h"

// A fault the sanitizers cannot see: a broken promise of the reader.
#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

static const size_t receiveLimit = 2047;

// `value` points into `text` (of `length` bytes) and holds no line end.
static void requireInside(const HeaderValue& value, const char* text, size_t length, const char* stops) {
    if (!value.text) return;
    REQUIRE(value.length >= 0);
    REQUIRE(value.text >= text && value.text + value.length <= text + length);
    REQUIRE(memchr(value.text, 0, static_cast<size_t>(value.length)) == nullptr);
    for (const char* stop = stops; *stop; ++stop) {
        REQUIRE(memchr(value.text, *stop, static_cast<size_t>(value.length)) == nullptr);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > receiveLimit) size = receiveLimit;
    // Exactly the received bytes and the terminator, so a read past them is
    // caught; the socket buffer in the server is larger, the reader must not
    // rely on that.
    char* received = static_cast<char*>(malloc(size + 1));
    memcpy(received, data, size);
    received[size] = 0;
    size_t textLength = strlen(received);  // bytes after a NUL are never looked at

    Connection connection;
    memset(static_cast<void*>(&connection), 0, sizeof connection);
    initText(&connection.requestLine, nullptr);
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    splitRequest(received, &connection, &path, &query, &headers);

    REQUIRE(strcmp(connection.method, "GET") == 0 || strcmp(connection.method, "POST") == 0 ||
            strcmp(connection.method, "HEAD") == 0 ||
            connection.method[0] == 0);
    if (connection.method[0]) REQUIRE(memcmp(data, connection.method, strlen(connection.method)) == 0);
    const char* line = textOf(&connection.requestLine);
    REQUIRE(strlen(line) <= textLength);
    REQUIRE(strchr(line, '\n') == nullptr);
    // The lengths agree with the cut texts, so no reader that trusts them
    // goes past the text.
    REQUIRE(static_cast<size_t>(path.length) == strlen(textOf(&path)));
    REQUIRE(static_cast<size_t>(query.length) == strlen(textOf(&query)));
    REQUIRE(strlen(textOf(&path)) <= textLength);
    REQUIRE(strlen(textOf(&query)) <= textLength);
    // The path ends at the first question mark, and the protocol version
    // never stays in the query.
    REQUIRE(strchr(textOf(&path), '?') == nullptr);
    REQUIRE(strchr(textOf(&query), ' ') == nullptr);

    const char* headerText = textOf(&headers);
    size_t headerLength = strlen(headerText);
    REQUIRE(headerLength <= textLength);
    RequestHeaders fields;
    parseRequestHeaders(headerText, &fields);
    requireInside(fields.referer, headerText, headerLength, "\r");
    requireInside(fields.userAgent, headerText, headerLength, "\r");
    requireInside(fields.ifModifiedSince, headerText, headerLength, "");
    if (fields.ifModifiedSince.text) {
        std::string value(fields.ifModifiedSince.text, static_cast<size_t>(fields.ifModifiedSince.length));
        REQUIRE(value.find("\r\n") == std::string::npos);
    }
    if (fields.authorization) {
        REQUIRE(fields.authorization >= headerText && fields.authorization < headerText + headerLength);
    }
    char* referer = copyHeaderValue(&fields.referer);
    char* userAgent = copyHeaderValue(&fields.userAgent);
    if (referer) REQUIRE(strlen(referer) == static_cast<size_t>(fields.referer.length));
    if (userAgent) REQUIRE(strlen(userAgent) == static_cast<size_t>(fields.userAgent.length));
    free(referer);
    free(userAgent);

    freeText(&path);
    freeText(&query);
    freeText(&headers);
    freeText(&connection.requestLine);
    free(received);
    return 0;
}
