// The bodies of the /api/ answers: UTF-8 text that begins with the
// byte-order mark; lists are JSON arrays of row arrays. Rows are appended
// piece by piece into the growing body, so a row is never cut, and every
// text from the database or the channel file goes out escaped.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"

struct RequestContext;

// The empty answers: what a request answers when it finds nothing, and what
// it answers instead of a body that lost text to a failed allocation.
extern const char emptyListAnswer[];    // the mark and "[]"
extern const char emptyObjectAnswer[];  // the mark and "{}"
extern const char markOnlyAnswer[];     // the mark alone

// Sends `body`, or `emptyAnswer` when the body failed: an answer with a
// piece missing would not parse.
void answerBody(RequestContext* context, const TextBuffer* body, const char* emptyAnswer);

// Sends a constant text. It takes no memory, so even a request that ran out
// of it still answers.
void answerConstant(RequestContext* context, const char* text);

// The byte-order mark EF BB BF.
void beginAnswer(TextBuffer* body);

// The mark and "[": a list answer, closed with appendText(body, "]").
void beginList(TextBuffer* body);

// "," before every row but the first; counts the rows in `*rows`.
void beginRow(TextBuffer* body, int* rows);

// Decimal numbers as printf's "%llu" and "%lld" write them.
void appendUnsigned(TextBuffer* body, uint64_t value);
void appendSigned(TextBuffer* body, int64_t value);

// A JSON string: quotation mark, the text escaped (escapeJsonText), and a
// quotation mark. `length` -1 takes the text to its zero byte.
void appendJsonString(TextBuffer* body, const char* text, int32_t length = -1);

// Grows the body geometrically ahead of `extra` more bytes, so that a long
// answer costs a few reallocations rather than one per piece.
void makeRoom(TextBuffer* body, int32_t extra);
