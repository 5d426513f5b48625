// The program's settings file, the settings record and Korvane's paths.
//
// Everything here takes the instance index as a value: the shell reads it
// from the command line and hands it down, so settings/ depends on nothing
// above it.
#pragma once

#include <cstddef>
#include <cstdint>

struct RemoteSettings {
    uint32_t httpPort;        // listener port (its low 16 bits are used)
    char documentRoot[260];   // web content folder, always a full path
    char serverName[80];      // Server header
    char userName[64];        // digest user; empty turns authentication off
    char password[64];        // digest password, plain in memory only
    char hostFolder[260];     // Korvane's folder, full path, or empty
    char logFile[260];        // access log path
    char allowedHosts[256];   // ALLOWEDHOSTS: more names served while authentication is off
    uint32_t httpsPort;       // HTTPSPORT: the TLS listener's port, 0 for none
    char tlsCert[260];        // TLSCERT: certificate chain (PEM), full path, or empty
    char tlsKey[260];         // TLSKEY: its private key (PEM), full path, or empty
    char playerKey[33];       // PLAYERKEY: 32 lower-case hex digits (128 random bits)
                              // that /iptv/ takes as key=, plain in memory only; empty: none
};

// Digits of the player key: 128 bits in hex.
const int playerKeyDigits = 32;

// Draws a new random player key into `settings->playerKey`; false (left as
// it was) when no random bytes can be had.
bool drawPlayerKey(RemoteSettings* settings);

// Korvane's three files, in UTF-16 for the wide-character opens.
struct HostPaths {
    char16_t databasePath[261];
    char16_t channelFilePath[261];
    char16_t hostSettingsPath[261];
};

// Written by the main thread only (at start-up and when the settings are
// saved or reloaded), under the settings lock. Requests do not read these:
// they read the snapshot published from them.
extern RemoteSettings remoteSettings;
extern HostPaths hostPaths;

// Consistent copies, taken under the settings lock so a reload on the main
// thread is never seen half written.
RemoteSettings settingsCopy();
HostPaths hostPathsCopy();

// "Zentrolink.ini" or "Zentrolink-n.ini" (n = index + 1).
const char* settingsFileName(int instanceIndex);

// The default server name: "Zentrolink" or "Zentrolink(n)".
void defaultServerName(int instanceIndex, char* out, size_t size);

// The defaults of the instance: port 18180 + index, the full path of
// "htdocs", the default server name, no user, "access.log", and Korvane's
// files under their relative names.
void defaultSettings(int instanceIndex, RemoteSettings* settings, HostPaths* paths);

// Puts the defaults in place (start-up without a settings file).
void resetSettings(int instanceIndex);

// Reads the settings file of the instance, starting from the defaults (not
// from the running record), and publishes the outcome as a whole. False
// when the file cannot be opened: then nothing changes, so the record in
// use is never replaced by defaults that have no user name.
bool loadSettings(int instanceIndex);

// True when the last successful load met a PASSWORD in the protected form
// that does not open (key file missing, another user's or with wider
// rights; another Windows user or machine). No password is in place then,
// and nobody may pass until a new one is set. Cleared by replaceSettings
// and storeSettings, which bring a password the user typed.
bool storedPasswordUnusable();

// Writes `settings` to the settings file of the instance, the password
// and the player key protected. With a login and no player key a key is
// drawn first (the setup and the dialog save through here), so a login
// always comes with a key for the players that cannot log in; the key
// drawn is left in `settings` for the caller to publish. The file is its owner's alone where the system has owners.
// False when it cannot be written (an old file then stays as it was when
// the password cannot be protected).
bool saveSettings(RemoteSettings* settings, int instanceIndex);

// Sets `settings->hostFolder` to the full path of `folder` and `paths` to
// Korvane's files in it. False (both unchanged) when the folder has no full
// path, is not valid text, or one of the three paths would not fit.
bool deriveHostFolder(const char* folder, int instanceIndex, RemoteSettings* settings, HostPaths* paths);

// deriveHostFolder on the record in use, published under the lock.
bool setHostFolder(const char* folder, int instanceIndex);

// Replaces the record in use as a whole (and Korvane's paths with
// storeSettings) under the settings lock: what the user confirmed in the
// dialog or the console setup.
void replaceSettings(const RemoteSettings* settings);
void storeSettings(const RemoteSettings* settings, const HostPaths* paths);
