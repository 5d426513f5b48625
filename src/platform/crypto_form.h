// What the two systems' protected forms share, for crypto_posix.cpp and
// crypto_win32.cpp alone: the stored text "<prefix><hex of the sealed
// bytes>" and the key file beside the settings file. Each system seals
// its own way (AES-GCM, or AES-CBC with an HMAC); the text around the
// sealed bytes is the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/text_buffer.h"

// "<keyPathBase>.key" into `out`; false when it does not fit, since a cut
// path would name another file.
bool sealedKeyPath(const char* keyPathBase, char* out, size_t size);

// The sealed bytes of `stored` when it is `prefix` followed by hex of at
// least `least` and at most `size` bytes: their count, or -1.
int readSealedForm(const char* stored, const char* prefix, int least, uint8_t* out, int size);

// Appends `prefix` and the sealed bytes in lower-case hex.
void writeSealedForm(const char* prefix, const uint8_t* sealed, int count, TextBuffer* out);
