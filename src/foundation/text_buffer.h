// Growable zero-terminated byte string and the list shape used by the tables.
// Plain records and free functions; the owner frees. Nothing here locks or throws.
#pragma once

#include <cstddef>
#include <cstdint>

// A growable byte string. Growth is exact (no spare room), so `capacity`
// exceeds `length` only after a shorter text was put into an existing block.
//
// A buffer that could not grow is emptied and stays failed: later appends
// do nothing, so a text never goes on with a piece missing from its middle.
// Putting a whole text in (initText, setText, copyText) or freeing it starts
// afresh. Builders of answers test textFailed once at the end.
struct TextBuffer {
    char* data;        // capacity + 1 bytes from allocateBlock, or null when empty
    int32_t length;    // bytes in use, without the terminating zero
    int32_t capacity;  // bytes that fit without growing, without the terminator
    bool failed;       // an allocation failed since the text was last put in whole
};

// Whether the buffer lost text to a failed allocation.
bool textFailed(const TextBuffer* buffer);

// The buffer's text, or "" when it has no block; never null.
const char* textOf(const TextBuffer* buffer);

// Sets the buffer empty, then copies `text` in when it is not null.
void initText(TextBuffer* buffer, const char* text);

// Replaces the text; a null text leaves the buffer unchanged. Reuses the
// block when the new text fits, else reallocates to fit exactly. A failed
// buffer that takes the whole new text is failed no more.
void setText(TextBuffer* buffer, const char* text);

// Makes `destination` an exact copy of `source` (zero bytes included).
void copyText(TextBuffer* destination, const TextBuffer* source);

// Releases the block and leaves the buffer empty.
void freeText(TextBuffer* buffer);

// Releases the block and leaves the buffer empty and failed: for a text
// built from a piece that was lost.
void failText(TextBuffer* buffer);

// Makes room for at least `capacity` bytes (the terminator aside) without
// changing the text, for a caller that appends many pieces and wants fewer
// reallocations. False, the buffer unchanged (not failed), when out of
// memory or when the buffer has already failed.
bool reserveText(TextBuffer* buffer, int32_t capacity);

// Appends; each keeps the terminator and grows by the exact rule.
// On allocation failure the buffer becomes empty and failed; on a failed
// buffer they do nothing.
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
    void** items;   // count pointers from allocateBlock, or null
    int32_t count;  // elements in use
};

typedef void (*ElementRelease)(void* element);

// Grows the array by one slot and stores a new zero-filled element of
// `elementSize` bytes; returns it, or null (list unchanged) when out of memory.
void* appendElement(PointerList* list, size_t elementSize);

// Releases the elements last to first (calling `release` on each first,
// when given), then the array; the list is empty afterwards.
void freeList(PointerList* list, ElementRelease release);
