// Bounded formatting: every formatted text goes into a fixed-size buffer and
// is cut at its size less one, still terminated. A cut is never an error.
#pragma once

#include <cstddef>

// printf into `out` of `size` bytes; returns the length actually written.
int formatText(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// English names used by HTTP dates and the access log.
const char* dayName(int weekday);   // 0 = Sunday; "Sun".."Sat"
const char* monthName(int month);   // 1..12; "Jan".."Dec"
