// Program entry on Windows: a GUI program without a console. The shell reads
// the command line from the process itself (GetCommandLineA), not from the
// entry's arguments, so that quoting is handled the same way everywhere.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "shell/shell.h"

namespace {

bool versionAsked() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return false;
    bool asked = false;
    for (int i = 1; i < count; ++i) {
        if (wcscmp(arguments[i], L"--version") == 0) asked = true;
    }
    LocalFree(arguments);
    return asked;
}

// A GUI program has standard handles only when its starter passed them on
// (a redirection, a pipe); otherwise it borrows the console of the command
// prompt it was started from, and with neither the version goes in a box.
void showVersion() {
    const char text[] = "zentrolink " ZL_VERSION "\r\n";
    DWORD written = 0;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output && output != INVALID_HANDLE_VALUE &&
        WriteFile(output, text, sizeof text - 1, &written, nullptr)) {
        return;
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        HANDLE console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (console != INVALID_HANDLE_VALUE) {
            bool done = WriteFile(console, text, sizeof text - 1, &written, nullptr);
            CloseHandle(console);
            FreeConsole();
            if (done) return;
        } else {
            FreeConsole();
        }
    }
    MessageBoxA(nullptr, "zentrolink " ZL_VERSION, "Zentrolink", MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Answered before anything starts: no window, no port, no settings file.
    if (versionAsked()) {
        showVersion();
        return 0;
    }
    return runShell(0, nullptr);
}
