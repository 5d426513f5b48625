// The first-start setup on a terminal: the console counterpart of the
// settings dialog, for systems without one.
#pragma once

// Asks on the terminal for the port, the content folder, Korvane's folder,
// the user name and the password (twice), with the dialog's checks and
// messages; a rejected answer asks that field again, and Enter keeps the
// value shown in brackets. On success stores the values (setHostFolder,
// replaceSettings) and writes the settings file; returns 1. Returns 0 with
// nothing stored when standard input is not a terminal, at end of input
// (Ctrl-D) or on Ctrl-C. Main thread only.
int runConsoleSetup();
