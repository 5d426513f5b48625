// Implements the portable part of crypto.h: recognising a protected value.
#include "platform/crypto.h"

#include <cstring>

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
