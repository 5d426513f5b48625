// Ctrl-C and binary output on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>

#include "recv.h"

namespace {
std::atomic<bool> stopAsked(false);

// Windows calls this on a separate thread, hence the atomic flag; returning TRUE keeps the default
// handler from ending the process on Ctrl-C.
BOOL WINAPI onConsoleEvent(DWORD) {
    stopAsked = true;
    return TRUE;
}
}  // namespace

void installInterrupt() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool interrupted() {
    return stopAsked;
}

void makeOutputBinary(FILE* stream) {
    _setmode(_fileno(stream), _O_BINARY);
}
