// Program entry on Windows: a GUI program without a console. The shell reads
// the command line from the process itself (GetCommandLineA), not from the
// entry's arguments, so that quoting is handled the same way everywhere.
#include <windows.h>

#include "shell/shell.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return runShell(0, nullptr);
}
