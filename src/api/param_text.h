// Text that a user typed into a request parameter, brought into the
// character forms of Korvane's programme guide before it is compared with
// guide text or stored beside it; and guide text made safe for a quoted
// field of a JSON answer. Stateless: any thread may call these at once.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"

// Keyword mode (search and rule keywords): a "-" that starts a word and the
// bracketed marks such as "[字]" stay as typed. Off for reservation titles.

// Undoes the query-string encoding of `value` (the text right after "key=",
// running to the end of the query; "&" or a space ends it, "%HH" is a byte,
// "+" a space) and appends its normalised form to `out`.
void decodeParamText(const char* value, TextBuffer* out, bool keywordMode);

// Appends the normalised form of `length` bytes of `text` (a zero byte ends
// it early): printable ASCII becomes full width, the two ASCII quotation
// marks typographic ones, DEL is dropped, and a combining (semi-)voiced
// sound mark is merged into the character before it.
void normaliseText(const char* text, int32_t length, TextBuffer* out, bool keywordMode);

// Rewrites the buffer's text (up to its first zero byte) for a double-quoted
// JSON field: CR and LF become \r and \n, backslash and quotation mark are
// escaped, other control bytes are dropped. Bytes that do not form UTF-8
// become U+FFFD, so that the answer stays valid JSON text.
void escapeJsonText(TextBuffer* buffer);

// Appends the escaped form of `text` (up to `length` bytes or its first zero
// byte, whichever comes first) to `out`, as escapeJsonText would make it.
void appendJsonEscaped(TextBuffer* out, const char* text, int32_t length);

// The bracketed marks kept in keyword mode, in the order they are tried.
extern const char* const bracketedMarks[33];
