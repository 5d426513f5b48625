// Numbers read from text: query parameters, the settings file, Korvane's
// files and database. One reading on every system, so that a value beyond
// 32 bits means the same on Linux as on Windows.
#pragma once

#include <cstdint>

// What readNumber found.
struct NumberRead {
    int32_t value;     // held at INT32_MIN..INT32_MAX, never wrapped
    int32_t consumed;  // bytes taken, blanks and sign included (0 without digits)
    int32_t digits;    // digits taken; 0: no number, and `value` is 0
};

// The number at the start of `text`: blanks (space, tab, line feed,
// vertical tab, form feed, carriage return), an optional sign, then digits
// of `base` (10 or 16) up to the first other byte. Base 16 takes either
// case and allows a leading "0x". A value beyond the 32-bit range is held
// at the nearest limit. Reads at most `length` bytes, or up to the zero
// byte when `length` is negative.
NumberRead readNumber(const char* text, int32_t length, int base);

// readNumber(text, -1, 10).value; 0 for a null text.
int32_t readInt(const char* text);

// A 64-bit value held at the 32-bit range, the way a number read from text
// is held.
int32_t clampToInt32(int64_t value);
