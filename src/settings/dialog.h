// The settings dialog (Windows). The POSIX build has the console setup
// (settings/setup.h) in its place.
#pragma once

// Shows the dialog modally, owned by no window, and returns 1 when the user
// confirmed valid values (they are stored and the settings file written) or
// 0 when the dialog was cancelled or closed (nothing changed). While one
// dialog is open a second call brings it to the front and returns 0.
int showSettingsDialog();
