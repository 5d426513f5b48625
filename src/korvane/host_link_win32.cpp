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

static HWND windowOf(HostWindow window) {
    return reinterpret_cast<HWND>(window.id);
}

static HANDLE handleOf(intptr_t id) {
    return reinterpret_cast<HANDLE>(id);
}

HostWindow hostFindWindow(const char* className) {
    HWND window = FindWindowExA(nullptr, nullptr, className, nullptr);
    return window ? HostWindow{reinterpret_cast<intptr_t>(window)} : noHostWindow;
}

int hostReadTitle(HostWindow window, char* out, int size) {
    if (size <= 0) return -1;
    out[0] = '\0';
    if (!isHostWindow(window) || !IsWindow(windowOf(window))) return -1;
    SetLastError(ERROR_SUCCESS);
    int length = GetWindowTextA(windowOf(window), out, size);
    if (length == 0 && GetLastError() != ERROR_SUCCESS) return -1;
    out[length < size ? length : size - 1] = '\0';
    return length;
}

uint32_t hostSendMessage(HostWindow window, uint32_t message, uint32_t wParam, uint32_t lParam) {
    if (!isHostWindow(window)) return 0;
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

HostPipe hostOpenPipe(const char* pipeBaseName) {
    char name[64];
    formatText(name, sizeof name, "\\\\.\\pipe\\%s", pipeBaseName);
    // Read access, no sharing, overlapped: the pipe only stands for the
    // borrowed tuner and is never read or written.
    HANDLE pipe = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? noHostPipe : HostPipe{reinterpret_cast<intptr_t>(pipe)};
}

void hostClosePipe(HostPipe pipe) {
    if (isOpenPipe(pipe)) CloseHandle(handleOf(pipe.id));
}

HostRing hostOpenRing(const char* ringName) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, ringName);
    return mapping ? HostRing{reinterpret_cast<intptr_t>(mapping)} : noHostRing;
}

const uint8_t* hostMapRing(HostRing ring, size_t size) {
    if (!isOpenRing(ring)) return nullptr;
    return static_cast<const uint8_t*>(MapViewOfFile(handleOf(ring.id), FILE_MAP_READ, 0, 0, size));
}

void hostUnmapRing(const uint8_t* view, size_t) {
    if (view) UnmapViewOfFile(view);
}

void hostCloseRing(HostRing ring) {
    if (isOpenRing(ring)) CloseHandle(handleOf(ring.id));
}

// A view holds its mapping: nobody can shorten or remove it underneath.
bool hostRingLost(const uint8_t*) {
    return false;
}

bool hostRingWhole(HostRing ring, size_t) {
    return isOpenRing(ring);
}
