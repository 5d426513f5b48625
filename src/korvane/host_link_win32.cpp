// Implements the platform operations of host_link.h with the system's own
// objects: Korvane's top-level window, its named pipe and its file mapping.
#include "korvane/host_link.h"

#include <windows.h>

#include "foundation/format.h"

// Korvane answers its messages from its own message loop. A hung Korvane
// must not hold a worker forever, so every send has a limit: the tuner may
// take a while to open or tune, the other messages are answered at once.
static const UINT messageWaitMs = 2000;
static const UINT tunerMessageWaitMs = 5000;

static HWND windowOf(HostHandle window) {
    return reinterpret_cast<HWND>(window);
}

static HANDLE handleOf(HostHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

HostHandle hostFindWindow(const char* className) {
    HWND window = FindWindowExA(nullptr, nullptr, className, nullptr);
    return window ? reinterpret_cast<HostHandle>(window) : invalidHostHandle;
}

int hostReadTitle(HostHandle window, char* out, int size) {
    if (size <= 0) return -1;
    out[0] = '\0';
    if (window == invalidHostHandle || !IsWindow(windowOf(window))) return -1;
    SetLastError(ERROR_SUCCESS);
    int length = GetWindowTextA(windowOf(window), out, size);
    if (length == 0 && GetLastError() != ERROR_SUCCESS) return -1;
    out[length < size ? length : size - 1] = '\0';
    return length;
}

uint32_t hostSendMessage(HostHandle window, uint32_t message, uint32_t wParam, uint32_t lParam) {
    if (window == invalidHostHandle) return 0;
    bool tuner = message == hostMessageOpenTuner || message == hostMessageTune;
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(windowOf(window), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam),
                             SMTO_NORMAL | SMTO_ABORTIFHUNG, tuner ? tunerMessageWaitMs : messageWaitMs,
                             &result)) {
        return 0;
    }
    // The window procedure's result is 32 bits wide on Korvane's side.
    return static_cast<uint32_t>(result);
}

HostHandle hostOpenPipe(const char* pipeBaseName) {
    char name[64];
    formatText(name, sizeof name, "\\\\.\\pipe\\%s", pipeBaseName);
    // Read access, no sharing, overlapped: the pipe only stands for the
    // borrowed tuner and is never read or written.
    HANDLE pipe = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? invalidHostHandle : reinterpret_cast<HostHandle>(pipe);
}

void hostClosePipe(HostHandle pipe) {
    if (pipe != invalidHostHandle) CloseHandle(handleOf(pipe));
}

HostHandle hostOpenRing(const char* ringName) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, ringName);
    return mapping ? reinterpret_cast<HostHandle>(mapping) : invalidHostHandle;
}

const uint8_t* hostMapRing(HostHandle ring, size_t size) {
    if (ring == invalidHostHandle) return nullptr;
    return static_cast<const uint8_t*>(MapViewOfFile(handleOf(ring), FILE_MAP_READ, 0, 0, size));
}

void hostUnmapRing(const uint8_t* view, size_t) {
    if (view) UnmapViewOfFile(view);
}

void hostCloseRing(HostHandle ring) {
    if (ring != invalidHostHandle) CloseHandle(handleOf(ring));
}
