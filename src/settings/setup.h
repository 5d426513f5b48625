// First-start setup of the settings file from a terminal.
#pragma once

// Asks for the settings, validates them, stores and saves them.
// Returns 1 when saved, 0 when cancelled (nothing saved).
int runConsoleSetup();
