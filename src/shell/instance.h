// The instance index and the names fixed from it at start-up.
#pragma once

#include <cstdint>

// 0..7, from the command line; index 0 is the plain installation.
extern int instanceIndex;

// "Zentrolink" or "Zentrolink(n)" with n = index + 1 (settings/names.h);
// also the tray tip and the default server name.
extern char windowClassName[16];

// "Korvane Remote controller" or "Korvane Remote controller(n)".
extern char windowTitle[32];

// Reads "-N" from the whole command line (program name first, quoted or not)
// and sets instanceIndex to N - 1, or 0 when absent or outside 0..7; then
// rewrites the two names.
void parseInstanceIndex(const char* commandLine);
