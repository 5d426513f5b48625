// Implements param_text.h.
#include "api/param_text.h"

#include <cstring>

const char* const bracketedMarks[33] = {
    "[HV]", "[SD]", "[P]",  "[W]",  "[MV]", "[手]", "[字]", "[双]", "[デ]", "[S]",  "[二]",
    "[多]", "[解]", "[SS]", "[B]",  "[N]",  "[天]", "[交]", "[映]", "[無]", "[料]", "[鍵]",
    "[前]", "[後]", "[再]", "[新]", "[初]", "[終]", "[生]", "[販]", "[声]", "[吹]", "[PPV]",
};

static int hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void decodeParamText(const char* value, TextBuffer* out, bool keywordMode) {
    if (!value || !value[0]) return;
    TextBuffer decoded;
    initText(&decoded, nullptr);
    // Decoding never lengthens the text: one block instead of a growth per byte.
    size_t valueLength = strlen(value);
    if (valueLength < INT32_MAX) reserveText(&decoded, static_cast<int32_t>(valueLength));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        unsigned char c = *p;
        if (c == '&' || c == ' ') break;
        if (c == '%') {
            int high = hexDigitValue(p[1]);
            int low = high >= 0 ? hexDigitValue(p[2]) : -1;
            if (low >= 0) {
                appendChar(&decoded, static_cast<unsigned char>(high * 16 + low));
                p += 2;
                continue;
            }
        }
        appendChar(&decoded, c == '+' ? ' ' : c);
    }
    if (textFailed(&decoded)) {
        failText(out);
    } else {
        normaliseText(textOf(&decoded), decoded.length, out, keywordMode);
    }
    freeText(&decoded);
}

// The mark of the table that starts at `text` and ends within `remaining`
// bytes; its length, or 0.
static int32_t matchBracketedMark(const char* text, int32_t remaining) {
    for (const char* mark : bracketedMarks) {
        int32_t length = static_cast<int32_t>(strlen(mark));
        if (length <= remaining && memcmp(text, mark, static_cast<size_t>(length)) == 0) return length;
    }
    return 0;
}

// Merges a combining sound mark into the character that ends the output:
// the last byte grows by `step`, carrying into the byte before it when it
// leaves the continuation-byte range.
static void mergeSoundMark(TextBuffer* out, unsigned char step) {
    unsigned char* last = reinterpret_cast<unsigned char*>(out->data) + out->length - 1;
    unsigned char raised = static_cast<unsigned char>(*last + step);
    if (raised < 0x80 || raised > 0xBF) {
        raised = static_cast<unsigned char>(raised - 0x40);
        last[-1] = static_cast<unsigned char>(last[-1] + 1);
    }
    *last = raised;
}

void normaliseText(const char* text, int32_t length, TextBuffer* out, bool keywordMode) {
    if (!text) return;
    // Every input byte gives at most three: one block for the whole text
    // instead of a growth per byte.
    if (length > 0 && length <= (INT32_MAX - 1 - out->length) / 3) reserveText(out, out->length + 3 * length);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    for (int32_t i = 0; i < length; ++i) {
        unsigned char b = in[i];
        if (b == 0) break;
        if (b >= 0x80) {
            bool soundMark = b == 0xE3 && i + 2 < length && out->length >= 3 && in[i + 1] == 0x82 &&
                             (in[i + 2] == 0x99 || in[i + 2] == 0x9A);
            if (soundMark) {
                mergeSoundMark(out, in[i + 2] == 0x99 ? 1 : 2);
                i += 2;
            } else {
                appendChar(out, b);
            }
        } else if (b == '"') {
            appendText(out, "\xE2\x80\x9D");
        } else if (b == '\'') {
            appendText(out, "\xE2\x80\x99");
        } else if (keywordMode && b == '-' && (i == 0 || in[i - 1] == ' ')) {
            appendChar(out, b);
        } else if (b <= 0x20) {
            appendChar(out, b);
        } else if (b <= 0x5F) {
            int32_t mark = keywordMode && b == '[' ? matchBracketedMark(text + i, length - i) : 0;
            if (mark > 0) {
                appendBytes(out, text + i, mark);
                i += mark - 1;
            } else {
                appendEfByte(out, 0xBC);
                appendChar(out, static_cast<unsigned char>(b + 0x60));
            }
        } else if (b <= 0x7E) {
            appendEfByte(out, 0xBD);
            appendChar(out, static_cast<unsigned char>(b + 0x20));
        }
        // DEL (0x7F) is dropped.
    }
}

// Length of the well-formed UTF-8 sequence at `text` within `remaining`
// bytes (overlong forms, surrogates and values above U+10FFFF refused), or
// 0 when it is not one.
static int32_t utf8SequenceLength(const unsigned char* text, int32_t remaining) {
    unsigned char lead = text[0];
    int32_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (length > remaining) return 0;
    if (text[1] < low || text[1] > high) return 0;
    for (int32_t k = 2; k < length; ++k) {
        if ((text[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

void appendJsonEscaped(TextBuffer* out, const char* text, int32_t length) {
    if (!text) return;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const void* zero = memchr(text, 0, static_cast<size_t>(length > 0 ? length : 0));
    if (zero) length = static_cast<int32_t>(static_cast<const char*>(zero) - text);
    // Runs of bytes that need no change are appended whole.
    int32_t runStart = 0;
    int32_t i = 0;
    while (i < length) {
        unsigned char b = in[i];
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            int32_t sequence = utf8SequenceLength(in + i, length - i);
            if (sequence > 0) {
                i += sequence;
                continue;
            }
        }
        appendBytes(out, text + runStart, i - runStart);
        if (b == '\r') {
            appendText(out, "\\r");
        } else if (b == '\n') {
            appendText(out, "\\n");
        } else if (b == '\\') {
            appendText(out, "\\\\");
        } else if (b == '"') {
            appendText(out, "\\\"");
        } else if (b >= 0x80) {
            appendText(out, "\xEF\xBF\xBD");
        }
        // Other control bytes (tab included) are dropped.
        ++i;
        runStart = i;
    }
    appendBytes(out, text + runStart, length - runStart);
}

void escapeJsonText(TextBuffer* buffer) {
    if (!buffer->data || buffer->length == 0) return;
    TextBuffer escaped;
    initText(&escaped, nullptr);
    appendJsonEscaped(&escaped, buffer->data, buffer->length);
    if (textFailed(&escaped)) {
        failText(buffer);
        return;
    }
    if (!escaped.data) {
        // Nothing survived: every byte was dropped.
        buffer->data[0] = 0;
        buffer->length = 0;
        return;
    }
    freeText(buffer);
    *buffer = escaped;
}
