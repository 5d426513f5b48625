// Implements the portable part of crypto.h (recognising a protected value)
// and crypto_form.h, the stored text both systems' seals share.
#include "platform/crypto_form.h"

#include <cstring>

#include "foundation/format.h"
#include "foundation/hex.h"
#include "platform/crypto.h"

bool cryptoIsProtectedForm(const char* stored) {
    // Both systems' forms: a settings file carried from one to the other
    // must not turn its sealed password into a readable one. A damaged value
    // still counts as sealed: it was never meant to be read as it stands.
    static const char* const prefixes[] = {"aesgcm:", "aescbc:"};
    for (const char* prefix : prefixes) {
        if (strncmp(stored, prefix, strlen(prefix)) == 0) return true;
    }
    return false;
}

bool sealedKeyPath(const char* keyPathBase, char* out, size_t size) {
    size_t length = strlen(keyPathBase) + 4;
    if (size == 0 || length + 1 > size) return false;
    formatText(out, size, "%s.key", keyPathBase);
    return true;
}

int readSealedForm(const char* stored, const char* prefix, int least, uint8_t* out, int size) {
    size_t prefixLength = strlen(prefix);
    if (strncmp(stored, prefix, prefixLength) != 0) return -1;
    int count = decodeHex(stored + prefixLength, out, size);
    return count >= least ? count : -1;
}

void writeSealedForm(const char* prefix, const uint8_t* sealed, int count, TextBuffer* out) {
    appendText(out, prefix);
    appendHex(out, sealed, count, false);
}
