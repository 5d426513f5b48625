// The first-start setup on a terminal: the console counterpart of the
// settings dialog, for systems without one.
#pragma once

// Asks on the terminal for the port, the content folder, Korvane's folder,
// the user name and the password (twice), with the dialog's checks and
// messages; a rejected answer asks that field again, and Enter keeps the
// value shown in brackets. Writes the settings file of instance
// `instanceIndex` and then stores the values; returns 1. Returns 0 with
// nothing stored when standard input is not a terminal, at end of input
// (Ctrl-D), on Ctrl-C, SIGTERM or a hang-up, and when the file cannot be
// written (which it says). Main thread only.
int runConsoleSetup(int instanceIndex);
