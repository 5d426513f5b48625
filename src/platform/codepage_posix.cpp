// Implements codepage.h on POSIX systems, where the system code page is
// UTF-8: conversions to and from UTF-8 are validity checks, and the wide
// forms are UTF-16 with surrogate pairs.
#include "platform/codepage.h"

#include <cstdint>
#include <cstring>

// Decodes one UTF-8 sequence at `text`; returns its length in bytes and the
// code point in `codePoint`, or 0 when the bytes are not well-formed
// (overlong forms, surrogates and values above U+10FFFF are refused).
static int decodeUtf8(const unsigned char* text, uint32_t* codePoint) {
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int length;
    uint32_t value;
    uint32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        // A zero terminator also fails here, so a cut sequence never reads past it.
        if ((text[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

static bool validUtf8(const char* text) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
    while (*cursor) {
        uint32_t codePoint;
        int length = decodeUtf8(cursor, &codePoint);
        if (length == 0) return false;
        cursor += length;
    }
    return true;
}

bool codepageToUtf8(const char* text, TextBuffer* out) {
    if (!text || !validUtf8(text)) return false;
    appendText(out, text);
    return true;
}

void codepageToUtf8Lenient(const char* text, TextBuffer* out) {
    if (!text) return;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* run = cursor;
    while (*cursor) {
        uint32_t codePoint;
        int length = decodeUtf8(cursor, &codePoint);
        if (length > 0) {
            cursor += length;
            continue;
        }
        appendBytes(out, run, static_cast<int32_t>(cursor - run));
        appendText(out, "\xEF\xBF\xBD");  // U+FFFD for each stray byte
        ++cursor;
        run = cursor;
    }
    appendBytes(out, run, static_cast<int32_t>(cursor - run));
}

bool codepageFromUtf8(const char* utf8, TextBuffer* out) {
    if (!utf8 || !validUtf8(utf8)) return false;
    appendText(out, utf8);
    return true;
}

int codepageToWide(const char* text, char16_t* out, int size) {
    if (!text || !out || size <= 0) return -1;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
    int units = 0;
    while (*cursor) {
        uint32_t codePoint;
        int length = decodeUtf8(cursor, &codePoint);
        if (length == 0) return -1;
        cursor += length;
        int needed = codePoint >= 0x10000 ? 2 : 1;
        if (units + needed >= size) return -1;  // room for the terminator
        if (needed == 2) {
            codePoint -= 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            out[units++] = static_cast<char16_t>(codePoint);
        }
    }
    out[units] = 0;
    return units;
}

bool codepageFromWide(const char16_t* text, TextBuffer* out) {
    if (!text) return false;
    // Checked whole before anything is appended, so a failure appends nothing.
    for (const char16_t* unit = text; *unit; ++unit) {
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (unit[1] < 0xDC00 || unit[1] > 0xDFFF) return false;
            ++unit;
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            return false;
        }
    }
    for (const char16_t* unit = text; *unit; ++unit) {
        uint32_t codePoint = *unit;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (unit[1] - 0xDC00);
            ++unit;
        }
        unsigned char bytes[5] = {0, 0, 0, 0, 0};
        if (codePoint < 0x80) {
            bytes[0] = static_cast<unsigned char>(codePoint);
        } else if (codePoint < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        }
        appendText(out, reinterpret_cast<const char*>(bytes));
    }
    return true;
}
