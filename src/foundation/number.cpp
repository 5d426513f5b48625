// Implements number.h.
#include "foundation/number.h"

static bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int digitValue(unsigned char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base != 16) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

NumberRead readNumber(const char* text, int32_t length, int base) {
    NumberRead result = {0, 0, 0};
    if (!text) return result;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Past the end: a bounded read stops at `length`, an unbounded one at
    // the zero byte (which is no blank, sign or digit either).
    auto at = [&](int32_t i) -> unsigned char { return length >= 0 && i >= length ? 0 : p[i]; };
    int32_t i = 0;
    while (at(i) && isBlank(at(i))) ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    if (base == 16 && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && digitValue(at(i + 2), 16) >= 0) i += 2;
    // The magnitude is held just past the int range, where it stops
    // growing: enough to tell INT32_MIN from a value below it.
    const int64_t ceiling = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    int32_t digits = 0;
    for (int digit; (digit = digitValue(at(i), base)) >= 0; ++i) {
        magnitude = magnitude * base + digit;
        if (magnitude > ceiling) magnitude = ceiling;
        if (digits < INT32_MAX) ++digits;
        if (i == INT32_MAX - 1) break;
    }
    if (digits == 0) return result;
    result.value = clampToInt32(negative ? -magnitude : magnitude);
    result.consumed = i;
    result.digits = digits;
    return result;
}

int32_t readInt(const char* text) {
    return readNumber(text, -1, 10).value;
}

int32_t clampToInt32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
