// Implements format.h.
#include "foundation/format.h"

#include <cstdarg>
#include <cstdio>

// Formats text into bounded buffers and turns weekday and month numbers into English names, where
// a number out of range gives the first name.
int formatText(char* out, size_t size, const char* format, ...) {
    if (!out || size == 0) return 0;
    va_list args;
    va_start(args, format);
    int wanted = vsnprintf(out, size, format, args);
    va_end(args);
    if (wanted < 0) {
        out[0] = 0;
        return 0;
    }
    // vsnprintf returns the length it wanted: "hello" with size 4 stores "hel", and 5 becomes 3.
    return static_cast<size_t>(wanted) >= size ? static_cast<int>(size - 1) : wanted;
}

const char* dayName(int weekday) {
    static const char* const names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return (weekday >= 0 && weekday < 7) ? names[weekday] : "Sun";
}

const char* monthName(int month) {
    static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return (month >= 1 && month <= 12) ? names[month - 1] : "Jan";
}
