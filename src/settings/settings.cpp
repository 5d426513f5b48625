// Implements settings.h: the line-oriented settings file, the settings
// record and the paths of Korvane's files derived from its folder.
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/format.h"
#include "foundation/hex.h"
#include "foundation/number.h"
#include "foundation/text_buffer.h"
#include "korvane/host_link.h"
#include "platform/codepage.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/names.h"

RemoteSettings remoteSettings = {18180, "htdocs", "Zentrolink", "", "", "", "access.log", "", 0, "", "", ""};

// Relative names that stand until a Korvane folder is known.
static const HostPaths initialHostPaths = {u"Korvane.db", u"channel.txt", u"Korvane.ini"};
HostPaths hostPaths = initialHostPaths;

// See storedPasswordUnusable; main thread only, like every writer here.
static bool passwordUnusable = false;

// The settings lock. The main thread is the only writer, so it reads the
// globals without it; it takes it only to publish a whole new record.
static std::mutex settingsLock;

// Longest line piece one read returns, as a 256-byte fgets buffer allows.
static const int lineReadSize = 256;

static const char defaultLogFile[] = "access.log";

RemoteSettings settingsCopy() {
    std::lock_guard<std::mutex> hold(settingsLock);
    return remoteSettings;
}

HostPaths hostPathsCopy() {
    std::lock_guard<std::mutex> hold(settingsLock);
    return hostPaths;
}

static void publish(const RemoteSettings* settings, const HostPaths* paths) {
    std::lock_guard<std::mutex> hold(settingsLock);
    remoteSettings = *settings;
    hostPaths = *paths;
}

void replaceSettings(const RemoteSettings* settings) {
    std::lock_guard<std::mutex> hold(settingsLock);
    remoteSettings = *settings;
    passwordUnusable = false;
}

void storeSettings(const RemoteSettings* settings, const HostPaths* paths) {
    publish(settings, paths);
    passwordUnusable = false;
}

bool storedPasswordUnusable() {
    return passwordUnusable;
}

const char* settingsFileName(int instanceIndex) {
    // Per thread, so a worker asking for the name never races the main thread.
    static thread_local char name[32];
    if (instanceIndex > 0) {
        formatText(name, sizeof name, "Zentrolink-%u.ini", static_cast<unsigned>(instanceIndex) + 1);
    } else {
        formatText(name, sizeof name, "Zentrolink.ini");
    }
    return name;
}

void defaultServerName(int instanceIndex, char* out, size_t size) {
    // The main window's class name, which the shell derives the same way.
    instanceName(programWindowName, instanceIndex, out, size);
}

// Copies `value` into a fixed text field, cut to fit.
static void copyField(char* field, size_t size, const char* value) {
    formatText(field, size, "%s", value);
}

// Korvane's `file` in `folder`, into UTF-16 `out` (261 units). False when
// anything does not fit or the text is not valid.
static bool formatHostPath(const char* folder, int instanceIndex, HostFile file, char16_t* out) {
    char path[fullPathSize * 2];
    return hostFilePath(folder, instanceIndex, file, path, sizeof path) > 0 && codepageToWide(path, out, 261) >= 0;
}

bool deriveHostFolder(const char* folder, int instanceIndex, RemoteSettings* settings, HostPaths* paths) {
    // A cut path would point at another folder, so nothing is cut.
    char full[fullPathSize];
    if (!folder || fsFullPath(folder, full, sizeof full) <= 0) return false;

    HostPaths next;
    if (!formatHostPath(full, instanceIndex, hostDatabaseFile, next.databasePath) ||
        !formatHostPath(full, instanceIndex, hostChannelFile, next.channelFilePath) ||
        !formatHostPath(full, instanceIndex, hostSettingsFile, next.hostSettingsPath)) {
        return false;
    }
    copyField(settings->hostFolder, sizeof settings->hostFolder, full);
    *paths = next;
    return true;
}

bool setHostFolder(const char* folder, int instanceIndex) {
    RemoteSettings settings = remoteSettings;
    HostPaths paths = hostPaths;
    if (!deriveHostFolder(folder, instanceIndex, &settings, &paths)) return false;
    publish(&settings, &paths);
    return true;
}

// `logFile` from a LOGPATH value: a folder gets access.log inside it, a
// file is used as it is, and a name that does not exist yet becomes a new
// folder (one level) holding access.log. The log goes there even when the
// folder cannot be made, so the entry survives the next save and the user
// sees the fault by its missing log rather than by a setting that vanished.
static void applyLogPath(const char* value, RemoteSettings* settings) {
    char full[fullPathSize];
    if (fsFullPath(value, full, sizeof full) <= 0) return;
    FileKind kind = fsKindOf(full);
    if (kind == fileKindFile) {
        copyField(settings->logFile, sizeof settings->logFile, full);
        return;
    }
    if (kind == fileKindNone) fsCreateFolder(full);
    char logFile[sizeof settings->logFile];
    if (fsJoinPath(full, defaultLogFile, logFile, sizeof logFile) == 0) return;
    copyField(settings->logFile, sizeof settings->logFile, logFile);
}

// The value after `key` when the line starts with it, else null.
static const char* valueAfter(const char* line, const char* key) {
    size_t length = strlen(key);
    return strncmp(line, key, length) == 0 ? line + length : nullptr;
}

static void applyPort(const char* value, uint32_t* port) {
    // Compared as a signed byte: empty values, signs, spaces and every byte
    // from 0x80 up fall below '0' and leave the port alone.
    if (static_cast<signed char>(value[0]) < '0') return;
    // No sign gets here, so the number is never negative.
    *port = static_cast<uint32_t>(readInt(value));
}

// A file path resolved like the others; one that does not fit is dropped,
// never cut into the name of another file.
static void applyFilePath(const char* value, char* field, size_t size) {
    char full[fullPathSize];
    if (!value[0]) {
        field[0] = 0;
    } else if (fsFullPath(value, full, sizeof full) > 0 && strlen(full) < size) {
        copyField(field, size, full);
    } else {
        field[0] = 0;
    }
}

// What one load has read so far.
struct LoadState {
    RemoteSettings settings;
    HostPaths paths;
    int instanceIndex;
    bool passwordUnusable;  // the last PASSWORD entry was sealed and did not open
};

// A player key as stored: in the protected form, or (written by hand) 32 hex
// digits. Anything else, or a protected value that does not open, leaves
// no key, so no key opens the streams.
static void applyPlayerKey(const char* value, LoadState* load) {
    RemoteSettings* settings = &load->settings;
    settings->playerKey[0] = 0;
    TextBuffer secret;
    initText(&secret, nullptr);
    const char* text = value;
    if (cryptoUnprotect(value, settingsFileName(load->instanceIndex), &secret)) {
        text = textOf(&secret);
    } else if (cryptoIsProtectedForm(value)) {
        text = "";
    }
    uint8_t bytes[playerKeyDigits / 2];
    if (strlen(text) == static_cast<size_t>(playerKeyDigits) &&
        decodeHex(text, bytes, sizeof bytes) == playerKeyDigits / 2) {
        for (int i = 0; i < playerKeyDigits / 2; ++i)
            formatText(settings->playerKey + 2 * i, 3, "%02x", bytes[i]);
    }
    wipeSecret(bytes, sizeof bytes);
    wipeSecret(secret.data, static_cast<size_t>(secret.capacity));
    freeText(&secret);
}

bool drawPlayerKey(RemoteSettings* settings) {
    uint8_t bytes[playerKeyDigits / 2];
    if (!cryptoRandom(bytes, sizeof bytes)) return false;
    for (int i = 0; i < playerKeyDigits / 2; ++i)
        formatText(settings->playerKey + 2 * i, 3, "%02x", bytes[i]);
    wipeSecret(bytes, sizeof bytes);
    return true;
}

static void applyPassword(const char* value, LoadState* load) {
    TextBuffer secret;
    initText(&secret, nullptr);
    RemoteSettings* settings = &load->settings;
    load->passwordUnusable = false;
    if (cryptoUnprotect(value, settingsFileName(load->instanceIndex), &secret)) {
        copyField(settings->password, sizeof settings->password, textOf(&secret));
        // Leave no copy of the secret in freed memory.
        wipeSecret(secret.data, static_cast<size_t>(secret.capacity));
    } else if (cryptoIsProtectedForm(value)) {
        // A sealed value that does not open is no password: its text is in
        // the file for anyone who can read it. Nobody passes until the
        // password is set again.
        settings->password[0] = 0;
        load->passwordUnusable = true;
    } else {
        copyField(settings->password, sizeof settings->password, value);
    }
    freeText(&secret);
}

// Applies one line piece as read; later entries overwrite earlier ones.
static void applyLine(char* line, LoadState* load) {
    RemoteSettings* settings = &load->settings;
    size_t length = strlen(line);
    if (length < 2 || line[0] == ';') return;
    if (line[length - 1] == '\n') line[length - 1] = 0;

    const char* value;
    if ((value = valueAfter(line, "HTTPPORT="))) {
        applyPort(value, &settings->httpPort);
    } else if ((value = valueAfter(line, "DOCUMENTROOT="))) {
        char full[fullPathSize];
        // A root that does not fit would be cut into another folder: keep the old one.
        if (fsFullPath(value, full, sizeof full) > 0) {
            copyField(settings->documentRoot, sizeof settings->documentRoot, full);
        }
    } else if ((value = valueAfter(line, "SERVERNAME="))) {
        copyField(settings->serverName, sizeof settings->serverName, value);
    } else if ((value = valueAfter(line, "USERNAME="))) {
        copyField(settings->userName, sizeof settings->userName, value);
    } else if ((value = valueAfter(line, "PASSWORD="))) {
        applyPassword(value, load);
    } else if ((value = valueAfter(line, "KORVANEPATH="))) {
        deriveHostFolder(value, load->instanceIndex, settings, &load->paths);
    } else if ((value = valueAfter(line, "LOGPATH="))) {
        applyLogPath(value, settings);
    } else if ((value = valueAfter(line, "HTTPSPORT="))) {
        applyPort(value, &settings->httpsPort);
    } else if ((value = valueAfter(line, "TLSCERT="))) {
        applyFilePath(value, settings->tlsCert, sizeof settings->tlsCert);
    } else if ((value = valueAfter(line, "TLSKEY="))) {
        applyFilePath(value, settings->tlsKey, sizeof settings->tlsKey);
    } else if ((value = valueAfter(line, "PLAYERKEY="))) {
        applyPlayerKey(value, load);
    } else if ((value = valueAfter(line, "ALLOWEDHOSTS="))) {
        copyField(settings->allowedHosts, sizeof settings->allowedHosts, value);
    }
}

// Reads one line piece the way fgets into a 256-byte buffer does on a file
// opened in text mode: at most 255 bytes, the line feed kept, CR LF read as
// a line feed (files written on Windows carry CR LF). False at end of file.
static bool readSettingsLine(FILE* file, char* line) {
    int length = 0;
    while (length < lineReadSize - 1) {
        int byte = getc(file);
        if (byte == EOF) break;
        if (byte == '\r') {
            int next = getc(file);
            if (next == '\n') {
                byte = '\n';
            } else if (next != EOF) {
                ungetc(next, file);
            }
        }
        line[length++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    line[length] = 0;
    return length > 0;
}

void defaultSettings(int instanceIndex, RemoteSettings* settings, HostPaths* paths) {
    memset(settings, 0, sizeof *settings);
    settings->httpPort = 18180u + static_cast<uint32_t>(instanceIndex);
    if (fsFullPath("htdocs", settings->documentRoot, sizeof settings->documentRoot) <= 0) {
        copyField(settings->documentRoot, sizeof settings->documentRoot, "htdocs");
    }
    defaultServerName(instanceIndex, settings->serverName, sizeof settings->serverName);
    copyField(settings->logFile, sizeof settings->logFile, defaultLogFile);
    *paths = initialHostPaths;
}

void resetSettings(int instanceIndex) {
    RemoteSettings settings;
    HostPaths paths;
    defaultSettings(instanceIndex, &settings, &paths);
    publish(&settings, &paths);
    passwordUnusable = false;
}

bool loadSettings(int instanceIndex) {
    const char* fileName = settingsFileName(instanceIndex);
    // Some systems open a folder for reading; it holds no settings all the same.
    FILE* file = fsKindOf(fileName) == fileKindFolder ? nullptr : fopen(fileName, "r");
    if (!file) return false;

    // Built from the defaults on a record of its own and published whole at
    // the end: a removed entry falls back to its default, and nobody sees a
    // half-read file.
    LoadState load;
    defaultSettings(instanceIndex, &load.settings, &load.paths);
    load.instanceIndex = instanceIndex;
    load.passwordUnusable = false;
    char line[lineReadSize];
    while (readSettingsLine(file, line)) applyLine(line, &load);
    fclose(file);
    wipeSecret(line, sizeof line);
    publish(&load.settings, &load.paths);
    passwordUnusable = load.passwordUnusable;
    wipeSecret(load.settings.password, sizeof load.settings.password);
    wipeSecret(load.settings.playerKey, sizeof load.settings.playerKey);
    return true;
}

// The folder of the log file: `logFile` cut before its last separator, or
// the whole of it when it has none. A log at the root keeps the separator,
// since an empty LOGPATH would be ignored at the next load.
static void logFolder(const char* logFile, char* out, size_t size) {
    const char* last = strrchr(logFile, pathSeparator);
    if (!last) {
        copyField(out, size, logFile);
    } else if (last == logFile) {
        formatText(out, size, "%c", pathSeparator);
    } else {
        formatText(out, size, "%.*s", static_cast<int>(last - logFile), logFile);
    }
}

bool saveSettings(RemoteSettings* settings, int instanceIndex) {
    const char* fileName = settingsFileName(instanceIndex);
    if (settings->userName[0] && !settings->playerKey[0] && !drawPlayerKey(settings)) return false;

    // Protected before the file is opened, so a failure leaves the old file
    // whole; the password is never written in the clear. An empty one has
    // nothing to hide and is written empty.
    TextBuffer storedPassword;
    initText(&storedPassword, nullptr);
    if (settings->password[0] && !cryptoProtect(settings->password, fileName, &storedPassword)) {
        freeText(&storedPassword);
        return false;
    }

    TextBuffer storedKey;
    initText(&storedKey, nullptr);
    bool keyProtected = !settings->playerKey[0] || cryptoProtect(settings->playerKey, fileName, &storedKey);
    FILE* file = keyProtected ? fsCreatePrivate(fileName) : nullptr;
    if (!file) {
        freeText(&storedPassword);
        freeText(&storedKey);
        return false;
    }
    char defaultName[sizeof settings->serverName];
    defaultServerName(instanceIndex, defaultName, sizeof defaultName);
    fprintf(file, "HTTPPORT=%u\n", settings->httpPort);
    fprintf(file, "DOCUMENTROOT=%s\n", settings->documentRoot);
    fprintf(file, "KORVANEPATH=%s\n", settings->hostFolder);
    fprintf(file, "USERNAME=%s\n", settings->userName);
    fprintf(file, "PASSWORD=%s\n", textOf(&storedPassword));
    if (strcmp(settings->serverName, defaultName) != 0) {
        fprintf(file, "SERVERNAME=%s\n", settings->serverName);
    }
    if (strcmp(settings->logFile, defaultLogFile) != 0) {
        char folder[fullPathSize];
        logFolder(settings->logFile, folder, sizeof folder);
        fprintf(file, "LOGPATH=%s\n", folder);
    }
    // Entries the settings dialog has no control for are kept as they were.
    if (settings->allowedHosts[0]) fprintf(file, "ALLOWEDHOSTS=%s\n", settings->allowedHosts);
    if (settings->httpsPort) fprintf(file, "HTTPSPORT=%u\n", settings->httpsPort);
    if (settings->tlsCert[0]) fprintf(file, "TLSCERT=%s\n", settings->tlsCert);
    if (settings->tlsKey[0]) fprintf(file, "TLSKEY=%s\n", settings->tlsKey);
    if (storedKey.length > 0) fprintf(file, "PLAYERKEY=%s\n", textOf(&storedKey));
    freeText(&storedPassword);
    freeText(&storedKey);
    // A full disk must not pass for a saved file.
    bool written = !ferror(file);
    if (fclose(file) != 0) written = false;
    return written;
}
