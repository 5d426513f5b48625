// Program entry on Windows: a GUI program without a console. The shell reads
// the command line from the process itself (GetCommandLineA), not from the
// entry's arguments, so that quoting is handled the same way everywhere.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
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

// "-1" to "-8": Korvane's instances.
bool isInstanceForm(const wchar_t* argument) {
    return argument[0] == L'-' && argument[1] >= L'1' && argument[1] <= L'8' && argument[2] == L'\0';
}

// Anything but one instance form would quietly run instance 1 and meet its
// port in use (a mistyped switch, "-9", "-12"): refused in a box that
// names it, so a typing error is never a server. True when refused.
bool refuseUnknownArgument() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return false;
    const wchar_t* refused = nullptr;
    bool instanceSeen = false;
    for (int i = 1; i < count && !refused; ++i) {
        if (isInstanceForm(arguments[i]) && !instanceSeen) {
            instanceSeen = true;
        } else {
            refused = arguments[i];
        }
    }
    if (refused) {
        wchar_t text[600];
        _snwprintf(text, sizeof text / sizeof text[0] - 1,
                   L"使えない引数です: %.200ls\n\n使い方: zentrolink.exe [-N]\n"
                   L"  -N  Korvane のインスタンス N (1 から 8)\n  --version  版を表示して終了\n\n"
                   L"Unknown argument: %.200ls\nUsage: zentrolink.exe [-N] (N from 1 to 8) | --version",
                   refused, refused);
        text[sizeof text / sizeof text[0] - 1] = L'\0';
        MessageBoxW(nullptr, text, L"Zentrolink", MB_OK | MB_ICONERROR);
    }
    LocalFree(arguments);
    return refused != nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Answered before anything starts: no window, no port, no settings file.
    if (versionAsked()) {
        showVersion();
        return 0;
    }
    if (refuseUnknownArgument()) return 2;
    return runShell(0, nullptr);
}
