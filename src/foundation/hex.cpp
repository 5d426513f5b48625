// Implements hex.h.
#include "foundation/hex.h"

#include <cstring>

// Writes bytes as pairs of hex digits, high half first, and reads such pairs back, with digitValue
// giving -1 for a character that is no digit.
void appendHex(TextBuffer* out, const uint8_t* bytes, int count, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
        appendBytes(out, pair, 2);
    }
}

static int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int decodeHex(const char* text, uint8_t* out, int size) {
    size_t digits = strlen(text);
    // Checked before anything is written; a negative size counts as 0, so only the empty text
    // passes.
    if (digits % 2 != 0 || digits / 2 > static_cast<size_t>(size < 0 ? 0 : size)) return -1;
    int count = static_cast<int>(digits / 2);
    for (int i = 0; i < count; ++i) {
        int high = digitValue(text[2 * i]);
        int low = digitValue(text[2 * i + 1]);
        // Bytes decoded before the bad pair stay in `out`.
        if (high < 0 || low < 0) return -1;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return count;
}
