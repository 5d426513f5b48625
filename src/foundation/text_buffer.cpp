// Implements text_buffer.h.
#include "foundation/text_buffer.h"

#include <cstring>

#include "foundation/allocation.h"

static void makeEmpty(TextBuffer* buffer) {
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    buffer->failed = false;
}

// Reallocates to exactly `newLength` + 1 bytes; on failure the buffer is
// emptied and marked failed, so that nothing appended later can pass for
// the whole text.
static bool growExact(TextBuffer* buffer, int32_t newLength) {
    char* block = static_cast<char*>(resizeBlock(buffer->data, static_cast<size_t>(newLength) + 1));
    if (!block) {
        releaseBlock(buffer->data);
        makeEmpty(buffer);
        buffer->failed = true;
        return false;
    }
    buffer->data = block;
    buffer->capacity = newLength;
    return true;
}

bool textFailed(const TextBuffer* buffer) {
    return buffer->failed;
}

const char* textOf(const TextBuffer* buffer) {
    return buffer->data ? buffer->data : "";
}

// Ignores what the fields held and frees nothing, so it suits a new buffer; on one that owns a
// block, that block would leak.
void initText(TextBuffer* buffer, const char* text) {
    makeEmpty(buffer);
    if (text) setText(buffer, text);
}

void setText(TextBuffer* buffer, const char* text) {
    if (!text) return;
    size_t n = strlen(text);
    if (n > INT32_MAX - 1) return;
    int32_t length = static_cast<int32_t>(n);
    if (!(buffer->capacity > 0 && length <= buffer->capacity)) {
        if (!growExact(buffer, length)) return;
    }
    memmove(buffer->data, text, n + 1);
    buffer->length = length;
    buffer->failed = false;
}

void copyText(TextBuffer* destination, const TextBuffer* source) {
    if (destination == source) return;
    if (!source->data) {
        if (destination->data) destination->data[0] = 0;
        destination->length = 0;
        destination->failed = source->failed;
        return;
    }
    if (!(destination->capacity > 0 && source->capacity <= destination->capacity)) {
        if (!growExact(destination, source->capacity)) return;
    }
    memcpy(destination->data, source->data, static_cast<size_t>(source->length));
    destination->data[source->length] = 0;
    destination->length = source->length;
    destination->failed = source->failed;
}

void freeText(TextBuffer* buffer) {
    releaseBlock(buffer->data);
    makeEmpty(buffer);
}

void failText(TextBuffer* buffer) {
    freeText(buffer);
    buffer->failed = true;
}

bool reserveText(TextBuffer* buffer, int32_t capacity) {
    if (capacity < 0 || capacity == INT32_MAX || buffer->failed) return false;
    if (buffer->data && capacity <= buffer->capacity) return true;
    char* block = static_cast<char*>(resizeBlock(buffer->data, static_cast<size_t>(capacity) + 1));
    if (!block) return false;
    if (!buffer->data) block[0] = 0;
    buffer->data = block;
    buffer->capacity = capacity;
    return true;
}

void appendBytes(TextBuffer* buffer, const void* bytes, int32_t count) {
    if (!bytes || count < 0 || buffer->failed) return;
    if (count > INT32_MAX - 1 - buffer->length) return;
    int32_t newLength = buffer->length + count;
    if (!(buffer->capacity > 0 && newLength <= buffer->capacity)) {
        if (!growExact(buffer, newLength)) return;
    }
    memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(count));
    buffer->length = newLength;
    buffer->data[newLength] = 0;
}

void appendText(TextBuffer* buffer, const char* text) {
    if (!text) return;
    size_t n = strlen(text);
    if (n > INT32_MAX) return;
    appendBytes(buffer, text, static_cast<int32_t>(n));
}

void appendChar(TextBuffer* buffer, unsigned char byte) {
    appendBytes(buffer, &byte, 1);
}

void appendEfByte(TextBuffer* buffer, unsigned char byte) {
    unsigned char pair[2] = {0xEF, byte};
    appendBytes(buffer, pair, 2);
}

void appendQueryPart(TextBuffer* buffer, const char* text) {
    if (!text) return;
    appendChar(buffer, '?');
    appendText(buffer, text);
}

void* appendElement(PointerList* list, size_t elementSize) {
    void* element = allocateZeroed(1, elementSize);
    if (!element) return nullptr;
    void** items =
        static_cast<void**>(resizeBlock(list->items, sizeof(void*) * (static_cast<size_t>(list->count) + 1)));
    if (!items) {
        releaseBlock(element);
        return nullptr;
    }
    list->items = items;
    list->items[list->count++] = element;
    return element;
}

void freeList(PointerList* list, ElementRelease release) {
    for (int32_t i = list->count - 1; i >= 0; --i) {
        if (release) release(list->items[i]);
        releaseBlock(list->items[i]);
    }
    releaseBlock(list->items);
    list->items = nullptr;
    list->count = 0;
}
