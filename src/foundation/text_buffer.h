// Growable zero-terminated byte string and the list shape used by the tables.
// Plain records and free functions; the owner frees. Nothing here locks or throws.
#pragma once

#include <cstddef>
#include <cstdint>

// A growable byte string. Growth is exact (no spare room), so `capacity`
// exceeds `length` only after a shorter text was put into an existing block.
struct TextBuffer {
    char* data;        // capacity + 1 bytes from malloc, or null when empty
    int32_t length;    // bytes in use, without the terminating zero
    int32_t capacity;  // bytes that fit without growing, without the terminator
};

// The buffer's text, or "" when it has no block; never null.
const char* textOf(const TextBuffer* buffer);

// Sets the buffer empty, then copies `text` in when it is not null.
void initText(TextBuffer* buffer, const char* text);

// Replaces the text; a null text leaves the buffer unchanged. Reuses the
// block when the new text fits, else reallocates to fit exactly.
void setText(TextBuffer* buffer, const char* text);

// Makes `destination` an exact copy of `source` (zero bytes included).
void copyText(TextBuffer* destination, const TextBuffer* source);

// Releases the block and leaves the buffer empty.
void freeText(TextBuffer* buffer);

// Makes room for at least `capacity` bytes (the terminator aside) without
// changing the text, for a caller that appends many pieces and wants fewer
// reallocations. False, the buffer unchanged, when out of memory.
bool reserveText(TextBuffer* buffer, int32_t capacity);

// Appends; each keeps the terminator and grows by the exact rule.
// On allocation failure the buffer becomes empty and the text is dropped.
void appendText(TextBuffer* buffer, const char* text);
void appendBytes(TextBuffer* buffer, const void* bytes, int32_t count);
void appendChar(TextBuffer* buffer, unsigned char byte);
// 0xEF and `byte`: lead and middle byte of a UTF-8 sequence U+F000..U+FFFF.
void appendEfByte(TextBuffer* buffer, unsigned char byte);
// A question mark and the text (nothing for a null text).
void appendQueryPart(TextBuffer* buffer, const char* text);

// Array of owned element pointers. Each element type supplies its release
// function, which frees the text blocks the element owns.
struct PointerList {
    void** items;   // count pointers from malloc, or null
    int32_t count;  // elements in use
};

typedef void (*ElementRelease)(void* element);

// Grows the array by one slot and stores a new zero-filled element of
// `elementSize` bytes; returns it, or null (list unchanged) when out of memory.
void* appendElement(PointerList* list, size_t elementSize);

// Releases the elements last to first (calling `release` on each first,
// when given), then the array; the list is empty afterwards.
void freeList(PointerList* list, ElementRelease release);
