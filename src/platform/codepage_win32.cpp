// Implements codepage.h with the Win32 conversions; the system code page is
// the ANSI code page (CP_ACP).
#include "platform/codepage.h"

#include <windows.h>

#include <cstdlib>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 code units on Windows");

// Converts zero-terminated `text` from `codePage` to UTF-16; the caller frees
// the result. Null when the text is invalid in the code page.
static wchar_t* toWide(UINT codePage, const char* text) {
    int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    wchar_t* wide = static_cast<wchar_t*>(malloc(sizeof(wchar_t) * units));
    if (!wide) return nullptr;
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
        free(wide);
        return nullptr;
    }
    return wide;
}

// Appends zero-terminated UTF-16 `wide` converted to `codePage`.
static bool appendFromWide(UINT codePage, const wchar_t* wide, TextBuffer* out) {
    // Characters the ANSI code page lacks become its default character; a
    // name with one of them is still better shown than dropped.
    int bytes = WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    char* narrow = static_cast<char*>(malloc(bytes));
    if (!narrow) return false;
    bool ok = WideCharToMultiByte(codePage, 0, wide, -1, narrow, bytes, nullptr, nullptr) == bytes;
    if (ok) appendBytes(out, narrow, bytes - 1);
    free(narrow);
    return ok;
}

static bool convert(UINT from, UINT to, const char* text, TextBuffer* out) {
    if (!text) return false;
    if (!text[0]) return true;
    wchar_t* wide = toWide(from, text);
    if (!wide) return false;
    bool ok = appendFromWide(to, wide, out);
    free(wide);
    return ok;
}

bool codepageToUtf8(const char* text, TextBuffer* out) {
    return convert(CP_ACP, CP_UTF8, text, out);
}

void codepageToUtf8Lenient(const char* text, TextBuffer* out) {
    if (!text || !text[0]) return;
    // Without MB_ERR_INVALID_CHARS the system puts its default character
    // where a byte sequence is not valid in the ANSI code page.
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 0) return;
    wchar_t* wide = static_cast<wchar_t*>(malloc(sizeof(wchar_t) * units));
    if (!wide) return;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units) == units) appendFromWide(CP_UTF8, wide, out);
    free(wide);
}

bool codepageFromUtf8(const char* utf8, TextBuffer* out) {
    return convert(CP_UTF8, CP_ACP, utf8, out);
}

int codepageToWide(const char* text, char16_t* out, int size) {
    if (!text || !out || size <= 0) return -1;
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1,
                                    reinterpret_cast<wchar_t*>(out), size);
    if (units <= 0) return -1;
    return units - 1;
}

bool codepageFromWide(const char16_t* text, TextBuffer* out) {
    if (!text) return false;
    if (!text[0]) return true;
    return appendFromWide(CP_ACP, reinterpret_cast<const wchar_t*>(text), out);
}
