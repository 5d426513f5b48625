// Implements answer.h.
#include "api/answer.h"

#include <cstring>

#include "api/param_text.h"
#include "http/request_context.h"

const char emptyListAnswer[] = "\xEF\xBB\xBF[]";
const char emptyObjectAnswer[] = "\xEF\xBB\xBF{}";
const char markOnlyAnswer[] = "\xEF\xBB\xBF";

void answerConstant(RequestContext* context, const char* text) {
    // A view of the constant: the response writers only read the body.
    int32_t length = static_cast<int32_t>(strlen(text));
    TextBuffer view = {const_cast<char*>(text), length, length, false};
    answerText(context, &view);
}

void answerBody(RequestContext* context, const TextBuffer* body, const char* emptyAnswer) {
    if (textFailed(body)) {
        answerConstant(context, emptyAnswer);
    } else {
        answerText(context, body);
    }
}

// Builds answer bodies by appending to one growing TextBuffer. The mark opens the body, commas
// between rows follow a counter the caller keeps, and numbers and strings are added as finished
// JSON pieces.
void beginAnswer(TextBuffer* body) {
    appendText(body, "\xEF\xBB\xBF");
}

void beginList(TextBuffer* body) {
    beginAnswer(body);
    appendChar(body, '[');
}

void beginRow(TextBuffer* body, int* rows) {
    if (*rows > 0) appendChar(body, ',');
    ++*rows;
}

void appendUnsigned(TextBuffer* body, uint64_t value) {
    char digits[24];
    int at = sizeof digits;
    // The test comes last so that 0 still yields one digit; the array fills from its end.
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    appendBytes(body, digits + at, static_cast<int32_t>(sizeof digits) - at);
}

void appendSigned(TextBuffer* body, int64_t value) {
    if (value < 0) {
        appendChar(body, '-');
        // Negating in unsigned arithmetic keeps INT64_MIN defined, as its magnitude
        // 9223372036854775808 does not fit int64_t.
        appendUnsigned(body, 0 - static_cast<uint64_t>(value));
    } else {
        appendUnsigned(body, static_cast<uint64_t>(value));
    }
}

void appendJsonString(TextBuffer* body, const char* text, int32_t length) {
    if (!text) text = "";
    if (length < 0) length = static_cast<int32_t>(strlen(text));
    // Escaping at most doubles a byte (or turns one into three for U+FFFD).
    if (length < (INT32_MAX - 2) / 3) makeRoom(body, length * 3 + 2);
    appendChar(body, '"');
    appendJsonEscaped(body, text, length);
    appendChar(body, '"');
}

// With length 90 and capacity 100, 20 extra bytes need 110 and reserve 200, while 300 extra
// reserve 390.
void makeRoom(TextBuffer* body, int32_t extra) {
    if (extra < 0 || extra > INT32_MAX - 1 - body->length) return;
    int32_t needed = body->length + extra;
    if (body->data && needed <= body->capacity) return;
    int32_t doubled = body->capacity < INT32_MAX / 2 ? body->capacity * 2 : INT32_MAX - 1;
    reserveText(body, needed > doubled ? needed : doubled);
}
