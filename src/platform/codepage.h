// Conversions between the system code page, UTF-8 and UTF-16. The system
// code page is the ANSI code page on Windows and UTF-8 elsewhere, where the
// conversions to and from UTF-8 are checks.
#pragma once

#include "foundation/text_buffer.h"

// Converts text in the system code page to UTF-8, appended to `out`.
// False (nothing appended) when the text is not valid in the code page.
bool codepageToUtf8(const char* text, TextBuffer* out);

// Converts text in the system code page to UTF-8, appended to `out`, with
// the code page's replacement for bytes that are not valid in it: text
// from another program's file that should be shown rather than lost.
void codepageToUtf8Lenient(const char* text, TextBuffer* out);

// Converts UTF-8 to the system code page, appended to `out`.
bool codepageFromUtf8(const char* utf8, TextBuffer* out);

// System code page to zero-terminated UTF-16 in `out` (`size` units).
// Returns the units written without the terminator, or -1 when it does not
// fit or the text is invalid.
int codepageToWide(const char* text, char16_t* out, int size);

// UTF-16 to the system code page, appended to `out`.
bool codepageFromWide(const char16_t* text, TextBuffer* out);
