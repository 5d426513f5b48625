// The application shell: start-up, the acceptance loop, timers and shutdown.
// shell_posix.cpp runs it from a poll loop with signals; shell_win32.cpp
// from the hidden main window's message loop.
#pragma once

// Runs the program; returns the process exit code.
int runShell(int argc, char** argv);
