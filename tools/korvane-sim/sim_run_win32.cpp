// `korvane-sim run` on Windows: plays Korvane with the system's own objects.
// A top-level window of class "Korvane" / "Korvane(n)" with Korvane's title
// answers the window messages; after 0x9234 a named pipe server offers the
// tuner pipe, and a named file mapping holds the packet ring, filled while a
// client holds the pipe. Ends on WM_CLOSE, Ctrl-C or Ctrl-Break.
//
// Lines on standard output (flushed at once), as on Linux:
//   ready <window class>
//   notice <kind>
//   tuner-open <pipe> / tuner-busy <pipe>
//   pipe-connected <pipe> / pipe-closed <pipe>
//   tune <space> <channel> <result>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/format.h"
#include "korvane/host_link.h"
#include "platform/clock.h"
#include "sim.h"

namespace {

void say(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    printf(format, a, b, c);
    fflush(stdout);
}

enum PipeState { pipeNone, pipeListening, pipeConnected };

// Everything the host holds, for the loop and for the clean-up.
struct SimHost {
    const SimOptions* options;
    SimChannels channels;
    HWND window;
    HANDLE pipe;             // the offered or held pipe, or INVALID_HANDLE_VALUE
    PipeState pipeState;
    OVERLAPPED pipeWait;     // pending connect, then the read that sees the close
    char pipeScratch[64];
    uint32_t pipeNumber;
    uint32_t nextPipeNumber;
    HANDLE mapping;          // the ring's file mapping, or null
    uint8_t* ring;           // read-write view, or null
    std::atomic<bool> writing;
    std::atomic<uint32_t> area;
    std::atomic<bool> stop;
    const SimTsFile* tsFile;  // null: numbered packets
};

SimHost host;

bool createRing() {
    if (host.ring) return true;
    char name[32];
    hostRingName(host.options->instanceIndex, name, sizeof name);
    host.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, ringMappedSize, name);
    if (!host.mapping) return false;
    host.ring = static_cast<uint8_t*>(MapViewOfFile(host.mapping, FILE_MAP_ALL_ACCESS, 0, 0, ringMappedSize));
    if (!host.ring) {
        CloseHandle(host.mapping);
        host.mapping = nullptr;
        return false;
    }
    for (uint32_t area = 0; area < ringAreaCount; area++) {
        uint8_t* base = host.ring + area * ringAreaSize;
        memset(base, 0, ringAreaHeaderSize);
        uint32_t slots = ringSlotCount;
        memcpy(base + 4, &slots, 4);
    }
    return true;
}

void closePipe() {
    if (host.pipe == INVALID_HANDLE_VALUE) return;
    CancelIo(host.pipe);
    if (host.pipeState == pipeConnected) DisconnectNamedPipe(host.pipe);
    CloseHandle(host.pipe);
    host.pipe = INVALID_HANDLE_VALUE;
    host.pipeState = pipeNone;
    ResetEvent(host.pipeWait.hEvent);
}

// Starts the read that completes only when the client closes its end (it
// never writes).
void watchForClose() {
    ResetEvent(host.pipeWait.hEvent);
    DWORD got = 0;
    if (!ReadFile(host.pipe, host.pipeScratch, sizeof host.pipeScratch, &got, &host.pipeWait) &&
        GetLastError() != ERROR_IO_PENDING) {
        SetEvent(host.pipeWait.hEvent);  // already broken: the loop sees the close
    }
}

// 0x9234 accepted: offer pipe `number` unless a client holds the tuner.
uint32_t openTuner(uint32_t number) {
    if (host.pipeState == pipeConnected) {
        say("tuner-busy %u\n", number);
        return number;
    }
    if (!createRing()) return 0;
    closePipe();
    char base[64];
    char name[80];
    hostPipeBaseName(host.options->instanceIndex, number, base, sizeof base);
    formatText(name, sizeof name, "\\\\.\\pipe\\%s", base);
    host.pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
    if (host.pipe == INVALID_HANDLE_VALUE) return 0;
    ResetEvent(host.pipeWait.hEvent);
    if (!ConnectNamedPipe(host.pipe, &host.pipeWait)) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            SetEvent(host.pipeWait.hEvent);
        } else if (error != ERROR_IO_PENDING) {
            CloseHandle(host.pipe);
            host.pipe = INVALID_HANDLE_VALUE;
            return 0;
        }
    }
    host.pipeState = pipeListening;
    host.pipeNumber = number;
    say("tuner-open %u\n", number);
    return number;
}

// The pipe's event fired: a client connected, or the held pipe was closed.
void onPipeEvent() {
    DWORD transferred = 0;
    BOOL done = GetOverlappedResult(host.pipe, &host.pipeWait, &transferred, FALSE);
    if (host.pipeState == pipeListening) {
        if (!done && GetLastError() != ERROR_PIPE_CONNECTED) {
            closePipe();
            return;
        }
        host.pipeState = pipeConnected;
        host.writing = true;
        say("pipe-connected %u\n", host.pipeNumber);
        watchForClose();
        return;
    }
    if (done && transferred > 0) {  // a client that writes after all: ignore it
        watchForClose();
        return;
    }
    host.writing = false;
    closePipe();
    say("pipe-closed %u\n", host.pipeNumber);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 0x9000 && message <= 0x92FF) {
        uint32_t w = static_cast<uint32_t>(wParam);
        uint32_t l = static_cast<uint32_t>(lParam);
        SimAnswer answer = simAnswerMessage(host.options, &host.channels, &host.nextPipeNumber, message, w, l);
        switch (answer.action) {
        case simActionNotice:
            say("notice %u\n", l);
            break;
        case simActionOpenTuner:
            answer.result = openTuner(answer.result);
            break;
        case simActionTune:
            host.area = w;
            break;
        case simActionNone:
            break;
        }
        if (message == hostMessageTune) say("tune %u %u %u\n", w, l, answer.result);
        return static_cast<LRESULT>(answer.result);
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Writes packets into the current area at the configured rate while a
// client holds the pipe (sim_stream.cpp). The system's timer is held fine
// meanwhile, so that a wait of a millisecond is one, not 15.6.
void writePackets() {
    SimStream stream;
    simStartStream(&stream, host.options, host.tsFile);
    bool fineTimer = false;
    while (!host.stop) {
        if (!host.writing || !host.ring || stream.perSecond <= 0.0 ||
            (host.tsFile == nullptr && host.options->bitrateMbps <= 0.0)) {
            simPauseStream(&stream);
            if (fineTimer) clockReleaseFineTimer();
            fineTimer = false;
            Sleep(5);
            continue;
        }
        if (!fineTimer) clockHoldFineTimer();
        fineTimer = true;
        simWriteDue(&stream, host.ring, host.area, clockMonotonicUs(), &host.writing);
        Sleep(1);
    }
    if (fineTimer) clockReleaseFineTimer();
}

BOOL WINAPI onConsoleEvent(DWORD) {
    if (host.window) PostMessageW(host.window, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

int simRun(const SimOptions* options, const SimTsFile* tsFile) {
    host.options = options;
    host.tsFile = tsFile;
    host.pipe = INVALID_HANDLE_VALUE;
    host.pipeState = pipeNone;
    memset(&host.pipeWait, 0, sizeof host.pipeWait);
    host.pipeWait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.nextPipeNumber = 1;
    host.writing = false;
    host.area = 0;
    host.stop = false;
    simLoadChannels(options, &host.channels);

    char className[16];
    hostWindowClassName(options->instanceIndex, className, sizeof className);
    if (FindWindowExA(nullptr, nullptr, className, nullptr)) {
        fprintf(stderr, "korvane-sim: another Korvane has the window class %s\n", className);
        return 1;
    }
    // The built-in title is UTF-8; one from the command line comes in the
    // ANSI code page, as every argument does here. The window holds it as
    // UTF-16, and readers of the ANSI title see it in their code page.
    UINT titleCodePage = options->title == hostTitlePrefixUtf8 ? CP_UTF8 : CP_ACP;
    wchar_t title[256];
    if (!MultiByteToWideChar(titleCodePage, 0, options->title, -1, title, 256)) title[0] = L'\0';
    wchar_t wideClass[16];
    MultiByteToWideChar(CP_ACP, 0, className, -1, wideClass, 16);

    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = wideClass;
    if (!RegisterClassW(&windowClass)) {
        fprintf(stderr, "korvane-sim: cannot register the window class\n");
        return 1;
    }
    host.window = CreateWindowExW(0, wideClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 400, 300,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!host.window) {
        fprintf(stderr, "korvane-sim: cannot create the window\n");
        return 1;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::thread writer(writePackets);
    printf("ready %s\n", className);
    fflush(stdout);

    bool running = true;
    while (running) {
        DWORD count = host.pipe != INVALID_HANDLE_VALUE ? 1 : 0;
        DWORD woke = MsgWaitForMultipleObjects(count, &host.pipeWait.hEvent, FALSE, INFINITE, QS_ALLINPUT);
        if (count == 1 && woke == WAIT_OBJECT_0) {
            onPipeEvent();
            continue;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                running = false;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    host.stop = true;
    host.writing = false;
    writer.join();
    closePipe();
    if (host.ring) UnmapViewOfFile(host.ring);
    if (host.mapping) CloseHandle(host.mapping);
    CloseHandle(host.pipeWait.hEvent);
    return 0;
}
