// The settings dialog (Windows). The POSIX build has the console setup
// (settings/setup.h) in its place.
#pragma once

// Shows the dialog of instance `instanceIndex` modally, owned by no window,
// and returns 1 when the user confirmed valid values (the settings file is
// written and they are stored) or 0 when the dialog was cancelled or closed
// (nothing changed). A save that fails is said in a message box and keeps
// the dialog open. While one dialog is open a second call brings it to the
// front and returns 0. `portInUse` is the port the program listens on, or
// 0 before it listens: a changed port is worth a restart warning only then.
int showSettingsDialog(int instanceIndex, unsigned portInUse);
