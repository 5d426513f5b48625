// The server's life as both systems go through it: start, load, suspend and
// stop. The per-system shells (shell_posix.cpp, shell_win32.cpp) keep their
// own loop, tray or signals and the way they tell the user things, and call
// these at the same points, so that the two cannot drift apart again.
#pragma once

// Before any settings are read: an empty worker pool, the route table,
// and the default settings. Main thread, once.
void startShell();

#include "settings/settings.h"

// Reads the settings file and publishes what it says; a load that fails
// (no file, or a file refused) changes nothing, so the running settings
// stay. Draws a new nonce either way, as every load does. `report` (or
// null) hears what the user must be told (settings.h).
SettingsLoad loadAndPublishSettings(SettingsReport* report);

enum SuspendOutcome {
    suspendNoSender,       // none was running; an open under way gives up
    suspendSenderStopped,  // the sender ended and gave the tuner back
    suspendSenderRunning,  // the sender did not end within the wait
};

// The stream sender must not hold Korvane's tuner across a suspend: it is
// asked to stop and given up to 5 s to end.
SuspendOutcome suspendShell();

// After the listeners are closed: the workers end, the stream sender ends
// and is joined (it uses the session record, which ends with the process),
// and the published snapshot is dropped. Main thread, once.
void stopShell();
