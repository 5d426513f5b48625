// The program's settings file, the settings record and Korvane's paths.
#pragma once

#include <cstdint>

struct RemoteSettings {
    uint32_t httpPort;        // listener port (its low 16 bits are used)
    char documentRoot[260];   // web content folder, always a full path
    char serverName[80];      // Server header
    char userName[64];        // digest user; empty turns authentication off
    char password[64];        // digest password, plain in memory only
    char hostFolder[260];     // Korvane's folder, full path, or empty
    char logFile[260];        // access log path
};

// Korvane's three files, in UTF-16 for the wide-character opens.
struct HostPaths {
    char16_t databasePath[261];
    char16_t channelFilePath[261];
    char16_t hostSettingsPath[261];
};

// Written by the main thread only (at start-up and when the settings are
// saved or reloaded), under the settings lock.
extern RemoteSettings remoteSettings;
extern HostPaths hostPaths;

// Consistent copies for worker threads, taken under the settings lock so a
// reload on the main thread is never seen half written.
RemoteSettings settingsCopy();
HostPaths hostPathsCopy();

// "Zentrolink.ini" or "Zentrolink-n.ini" for the current instance.
const char* settingsFileName();

// Resets the defaults and reads the settings file; false when the file
// cannot be opened (the defaults stay). Draws a new digest nonce.
bool loadSettings();

// Writes the settings file (password protected); false when it cannot be
// opened for writing.
bool saveSettings();

// Stores the full path of `folder` and rebuilds hostPaths, under the
// settings lock. False (nothing changed) when the folder has no full path,
// is not valid text, or one of the three paths would not fit its field.
bool setHostFolder(const char* folder);

// Replaces remoteSettings as a whole under the settings lock; used by the
// settings dialog and the console setup to store what the user confirmed.
void replaceSettings(const RemoteSettings* settings);
