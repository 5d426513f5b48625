// Bytes as hexadecimal text and back: digests, nonces, tickets and the
// stored form of protected secrets all use it.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"

// Appends `count` bytes as two hex digits each, in byte order, in upper or
// lower case.
void appendHex(TextBuffer* out, const uint8_t* bytes, int count, bool upperCase);

// Decodes hex text of even length (digits of either case) into `out`.
// Returns the byte count, or -1 when the text is not hex or more than
// `size` bytes long.
int decodeHex(const char* text, uint8_t* out, int size);
