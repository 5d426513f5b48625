// Implements language.h on Windows: the user's interface language.
#include "platform/language.h"

#include <windows.h>

bool userLanguageIsJapanese() {
    static const bool japanese = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE;
    return japanese;
}
