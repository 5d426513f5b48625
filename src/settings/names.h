// The names this program shows under, written once. The main window's class
// name is also the tray tip and the default server name; the main window's
// title is also the realm of the digest login, where it carries no instance
// number.
#pragma once

#include <cstddef>

extern const char programWindowName[];  // "Zentrolink"
extern const char remoteTitle[];        // "Korvane Remote controller"

// `base` for instance 0, "base(n)" with n = index + 1 for the others; cut to
// fit `size` as formatText cuts.
void instanceName(const char* base, int instanceIndex, char* out, size_t size);
