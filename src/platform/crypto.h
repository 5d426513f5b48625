// MD5, random bytes and the protected form of stored secrets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/text_buffer.h"

// Acquires the provider at start-up; false when none can be had (digest
// checks then refuse every request). Released by cryptoCleanup.
bool cryptoStartup();
void cryptoCleanup();

// False when there is no provider or hashing fails.
bool cryptoMd5(const void* bytes, size_t count, uint8_t digest[16]);

// Fills `buffer` with random bytes; false (buffer unchanged) on failure.
bool cryptoRandom(void* buffer, size_t count);

// Sets `count` bytes at `bytes` to zero with a store the compiler keeps even
// when nothing reads the memory again (a plain memset before free or before
// a buffer goes out of scope may be dropped). Every copy of a password, key
// or digest secret is wiped with this. Null or 0 does nothing.
void wipeSecret(void* bytes, size_t count);

// Protects `secret` for storage in the settings file beside `keyPathBase`
// (the settings file name; the POSIX side keeps its key in
// `keyPathBase` + ".key"). Appends the protected text to `out`.
bool cryptoProtect(const char* secret, const char* keyPathBase, TextBuffer* out);

// When `stored` is in the protected form and opens, appends the secret it
// holds and returns true; otherwise returns false and appends nothing.
bool cryptoUnprotect(const char* stored, const char* keyPathBase, TextBuffer* out);

// True when `stored` is written in a protected form, of this system or of
// the other (it begins "aesgcm:" or "aescbc:"). Such a value that does
// not open is a lost secret, never a password of its own: anyone who can
// read the settings file could send it. (Portable: crypto_form.cpp.)
bool cryptoIsProtectedForm(const char* stored);
