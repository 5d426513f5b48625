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
#include "platform/language.h"
#include "settings/names.h"

RemoteSettings remoteSettings = {18180, "htdocs", "Zentrolink", "", "", "", "access.log", "", 0, "", "", "", ""};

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

// copyField that tells whether the value had to be cut.
static bool copyFieldWhole(char* field, size_t size, const char* value) {
    copyField(field, size, value);
    return strlen(value) < size;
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

// HTTPSPORT: a number as HTTPPORT reads one, 0 or empty for none. Any
// other value is kept as written, so that the start can refuse it by name
// (HTTPS off without a word would look like a setting not read) and a save
// does not drop it.
static void applyHttpsPort(const char* value, RemoteSettings* settings) {
    settings->httpsPort = 0;
    settings->httpsPortText[0] = 0;
    if (value[0] >= '0' && value[0] <= '9') {
        applyPort(value, &settings->httpsPort);
    } else if (value[0]) {
        copyField(settings->httpsPortText, sizeof settings->httpsPortText, value);
    }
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
    const char* cutKey;     // the key of the line just applied when its value was cut, or null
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
        if (!copyFieldWhole(settings->password, sizeof settings->password, textOf(&secret))) load->cutKey = "PASSWORD";
        // Leave no copy of the secret in freed memory.
        wipeSecret(secret.data, static_cast<size_t>(secret.capacity));
    } else if (cryptoIsProtectedForm(value)) {
        // A sealed value that does not open is no password: its text is in
        // the file for anyone who can read it. Nobody passes until the
        // password is set again.
        settings->password[0] = 0;
        load->passwordUnusable = true;
    } else if (!copyFieldWhole(settings->password, sizeof settings->password, value)) {
        load->cutKey = "PASSWORD";
    }
    freeText(&secret);
}

// Applies one line piece as read; later entries overwrite earlier ones.
// True when it was read as a setting, a comment or nothing at all (too
// short); false when it holds no known key.
static bool applyLine(char* line, LoadState* load) {
    RemoteSettings* settings = &load->settings;
    size_t length = strlen(line);
    if (length < 2 || line[0] == ';') return true;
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
        if (!copyFieldWhole(settings->serverName, sizeof settings->serverName, value)) load->cutKey = "SERVERNAME";
    } else if ((value = valueAfter(line, "USERNAME="))) {
        if (!copyFieldWhole(settings->userName, sizeof settings->userName, value)) load->cutKey = "USERNAME";
    } else if ((value = valueAfter(line, "PASSWORD="))) {
        applyPassword(value, load);
    } else if ((value = valueAfter(line, "KORVANEPATH="))) {
        deriveHostFolder(value, load->instanceIndex, settings, &load->paths);
    } else if ((value = valueAfter(line, "LOGPATH="))) {
        applyLogPath(value, settings);
    } else if ((value = valueAfter(line, "HTTPSPORT="))) {
        applyHttpsPort(value, settings);
    } else if ((value = valueAfter(line, "TLSCERT="))) {
        applyFilePath(value, settings->tlsCert, sizeof settings->tlsCert);
    } else if ((value = valueAfter(line, "TLSKEY="))) {
        applyFilePath(value, settings->tlsKey, sizeof settings->tlsKey);
    } else if ((value = valueAfter(line, "PLAYERKEY="))) {
        applyPlayerKey(value, load);
    } else if ((value = valueAfter(line, "ALLOWEDHOSTS="))) {
        if (!copyFieldWhole(settings->allowedHosts, sizeof settings->allowedHosts, value)) {
            load->cutKey = "ALLOWEDHOSTS";
        }
    } else {
        return false;
    }
    return true;
}

// ---- What a load tells the user ----

static const char* const settingKeys[] = {"HTTPPORT", "DOCUMENTROOT", "KORVANEPATH", "USERNAME", "PASSWORD",
                                          "SERVERNAME", "LOGPATH", "ALLOWEDHOSTS", "HTTPSPORT", "TLSCERT", "TLSKEY"};

// The key a line piece names: the bytes before its first '=' (all of it
// without one, its line feed dropped), without spaces, tabs and NUL bytes,
// in capitals; at most `size` - 1 bytes.
static void normalizedKey(const char* piece, int length, char* out, size_t size) {
    size_t count = 0;
    for (int i = 0; i < length && piece[i] != '=' && piece[i] != '\n' && count + 1 < size; ++i) {
        char c = piece[i];
        if (c == ' ' || c == '\t' || c == 0) continue;
        out[count++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    out[count] = 0;
}

// The key as the line writes it, for a message: the bytes before its '='
// (or of the whole line), printable ASCII as it is and anything else as
// '?', at most 40 of them. A value is never shown: it may be a password.
static void shownKey(const char* piece, int length, char* out, size_t size) {
    size_t count = 0;
    for (int i = 0; i < length && piece[i] != '=' && piece[i] != '\n' && count + 4 < size && count < 40; ++i) {
        char c = piece[i];
        out[count++] = c >= ' ' && c < 0x7f ? c : '?';
    }
    if (count == 40) {
        memcpy(out + count, "...", 3);
        count += 3;
    }
    out[count] = 0;
}

// The settings file as the user finds it: its full path where there is
// one, in UTF-8 like the rest of a report.
static void shownFileName(const char* fileName, TextBuffer* out) {
    char full[fullPathSize];
    if (fsFullPath(fileName, full, sizeof full) <= 0) copyField(full, sizeof full, fileName);
    codepageToUtf8Lenient(full, out);
}

// A login line that is not read as its key: the file is refused.
static void reportRefusal(SettingsReport* report, const char* file, int lineNumber, const char* key,
                          const char* written, bool holdsNul) {
    if (!report) return;
    bool user = strcmp(key, "USERNAME") == 0;
    char text[1024];
    if (holdsNul) {
        formatText(text, sizeof text,
                   spoken({"%s の %d 行目: %s の行に NUL バイトがあります。%s=%s の形で書き直して下さい。\n"
                           "ログインが無効のまま動かないよう、この設定ファイルは使いません。\n",
                           "%s, line %d: the %s line holds a NUL byte. Write it again as %s=%s\n"
                           "The settings file is refused, so that the login is not left off unnoticed.\n"}),
                   file, lineNumber, key, key,
                   user ? spoken({"ユーザー名", "name"}) : spoken({"パスワード", "password"}));
    } else {
        formatText(text, sizeof text,
                   spoken({"%s の %d 行目: 「%s」は %s のつもりに見えますが、%s として読めません。\n"
                           "行頭から大文字で、「=」の前後に空白を入れずに %s=%s と書いて下さい。\n"
                           "ログインが無効のまま動かないよう、この設定ファイルは使いません。\n",
                           "%s, line %d: \"%s\" names %s but is not read as %s.\n"
                           "Write it at the start of the line, in capitals, with no space around the '=': %s=%s\n"
                           "The settings file is refused, so that the login is not left off unnoticed.\n"}),
                   file, lineNumber, written, key, key, key,
                   user ? spoken({"ユーザー名", "name"}) : spoken({"パスワード", "password"}));
    }
    appendText(&report->refusal, text);
}

static void reportUnknown(SettingsReport* report, const char* file, int lineNumber, const char* key,
                          const char* written) {
    if (!report) return;
    const char* meant = nullptr;
    for (const char* known : settingKeys) {
        if (strcmp(key, known) == 0) meant = known;
    }
    char text[768];
    if (meant) {
        formatText(text, sizeof text,
                   spoken({"%s の %d 行目: 「%s」は %s として読めないので無視します（行頭から大文字で、「=」の前後に空白を入れずに %s=… と書きます）\n",
                           "%s, line %d: \"%s\" is not read as %s and is ignored (write %s=... at the start of "
                           "the line, in capitals, with no space around the '=')\n"}),
                   file, lineNumber, written, meant, meant);
    } else {
        formatText(text, sizeof text,
                   spoken({"%s の %d 行目: 「%s」という設定はないので無視します（設定は HTTPPORT, DOCUMENTROOT, "
                           "KORVANEPATH, USERNAME, PASSWORD, SERVERNAME, LOGPATH, ALLOWEDHOSTS, HTTPSPORT, TLSCERT, "
                           "TLSKEY。「;」で始まる行は注釈）\n",
                           "%s, line %d: \"%s\" is no setting and is ignored (the settings are HTTPPORT, "
                           "DOCUMENTROOT, KORVANEPATH, USERNAME, PASSWORD, SERVERNAME, LOGPATH, ALLOWEDHOSTS, "
                           "HTTPSPORT, TLSCERT, TLSKEY; a line that starts with ';' is a comment)\n"}),
                   file, lineNumber, written);
    }
    appendText(&report->warnings, text);
}

static void reportCut(SettingsReport* report, const char* file, int lineNumber, const char* key, size_t limit) {
    if (!report) return;
    bool login = strcmp(key, "USERNAME") == 0 || strcmp(key, "PASSWORD") == 0;
    char text[768];
    formatText(text, sizeof text,
               spoken({"%s の %d 行目: %s の値が %u バイトを超えるので、先頭の %u バイトだけを使います%s\n",
                       "%s, line %d: the value of %s is longer than %u bytes; only its first %u bytes are used%s\n"}),
               file, lineNumber, key, static_cast<unsigned>(limit), static_cast<unsigned>(limit),
               login ? spoken({"（日本語ではおよそ 21 文字。短い値を設定し直して下さい）",
                               " (about 21 Japanese characters); set a shorter one"})
                     : "");
    appendText(&report->warnings, text);
}

// A setting's line longer than one read: its value was cut at the piece's end.
static void reportLongLine(SettingsReport* report, const char* file, int lineNumber, const char* piece,
                           int length) {
    if (!report) return;
    char written[48];
    shownKey(piece, length, written, sizeof written);
    char text[512];
    formatText(text, sizeof text,
               spoken({"%s の %d 行目: %s の行が %d バイトを超えるので、値は先頭の %d バイトまでしか読みません\n",
                       "%s, line %d: the %s line is longer than %d bytes; its value is read up to that length only\n"}),
               file, lineNumber, written, lineReadSize - 1, lineReadSize - 1);
    appendText(&report->warnings, text);
}

static size_t fieldLimit(const char* key) {
    if (strcmp(key, "SERVERNAME") == 0) return sizeof remoteSettings.serverName - 1;
    if (strcmp(key, "ALLOWEDHOSTS") == 0) return sizeof remoteSettings.allowedHosts - 1;
    return sizeof remoteSettings.userName - 1;
}

// Reads one line piece the way fgets into a 256-byte buffer does on a file
// opened in text mode: at most 255 bytes, the line feed kept, CR LF read as
// a line feed (files written on Windows carry CR LF). Returns its byte
// count (NUL bytes included), 0 at end of file.
static int readSettingsLine(FILE* file, char* line) {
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
    return length;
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

// Skips the UTF-8 byte-order mark that some editors (Notepad) put first;
// without it the first line would read as no key at all.
static void skipByteOrderMark(FILE* file) {
    unsigned char mark[3];
    if (fread(mark, 1, 3, file) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) return;
    fseek(file, 0, SEEK_SET);
}

// Checks one whole-line piece against the login rule and the known keys
// after it was applied (`known`: applyLine read it). False when the file
// must be refused.
static bool judgeLine(const char* piece, int length, bool known, int lineNumber, const char* file,
                      SettingsReport* report) {
    char key[64];
    normalizedKey(piece, length, key, sizeof key);
    char written[48];
    shownKey(piece, length, written, sizeof written);
    bool hasEquals = memchr(piece, '=', static_cast<size_t>(length)) != nullptr;
    for (const char* login : {"USERNAME", "PASSWORD"}) {
        // Without an '=' the line is judged by how it starts: "USERNAME alice"
        // and "Password: x" are logins too.
        bool names = hasEquals ? strcmp(key, login) == 0 : strncmp(key, login, strlen(login)) == 0;
        if (!names) continue;
        char form[16];
        formatText(form, sizeof form, "%s=", login);
        bool readAsKey = strncmp(piece, form, strlen(form)) == 0;
        bool holdsNul = memchr(piece, 0, static_cast<size_t>(length)) != nullptr;
        if (readAsKey && !holdsNul) return true;
        // Without an '=' the value follows the key directly: only the key's
        // own bytes are shown.
        if (!hasEquals) {
            size_t letters = 0, at = 0;
            while (written[at] && letters < strlen(login)) {
                if (written[at] != ' ' && written[at] != '\t') ++letters;
                ++at;
            }
            written[at] = 0;
        }
        reportRefusal(report, file, lineNumber, login, written, holdsNul && readAsKey);
        return false;
    }
    if (!known && hasEquals && piece[0] != ';') reportUnknown(report, file, lineNumber, key, written);
    return true;
}

SettingsLoad loadSettingsReport(int instanceIndex, SettingsReport* report) {
    const char* fileName = settingsFileName(instanceIndex);
    // Some systems open a folder for reading; it holds no settings all the same.
    FILE* file = fsKindOf(fileName) == fileKindFolder ? nullptr : fopen(fileName, "r");
    if (!file) return settingsMissing;
    TextBuffer shownFile;
    initText(&shownFile, nullptr);
    shownFileName(fileName, &shownFile);

    // Built from the defaults on a record of its own and published whole at
    // the end: a removed entry falls back to its default, and nobody sees a
    // half-read file.
    LoadState load;
    defaultSettings(instanceIndex, &load.settings, &load.paths);
    load.instanceIndex = instanceIndex;
    load.passwordUnusable = false;
    skipByteOrderMark(file);
    char line[lineReadSize];
    int lineNumber = 1;
    bool lineStart = true;  // the piece begins a line of the file (not the rest of a long one)
    bool refused = false;
    for (int length; !refused && (length = readSettingsLine(file, line)) > 0;) {
        bool ended = line[length - 1] == '\n';
        load.cutKey = nullptr;
        // Judged on a copy: applying cuts the piece in place.
        char piece[lineReadSize];
        memcpy(piece, line, static_cast<size_t>(length) + 1);
        bool known = applyLine(line, &load);
        if (lineStart) {
            refused = !judgeLine(piece, length, known, lineNumber, textOf(&shownFile), report);
            if (load.cutKey) {
                reportCut(report, textOf(&shownFile), lineNumber, load.cutKey, fieldLimit(load.cutKey));
            } else if (!ended && length == lineReadSize - 1 && known && piece[0] != ';') {
                reportLongLine(report, textOf(&shownFile), lineNumber, piece, length);
            }
        }
        wipeSecret(piece, sizeof piece);
        lineStart = ended;
        if (ended) ++lineNumber;
    }
    fclose(file);
    freeText(&shownFile);
    wipeSecret(line, sizeof line);
    if (refused) {
        wipeSecret(load.settings.password, sizeof load.settings.password);
        wipeSecret(load.settings.playerKey, sizeof load.settings.playerKey);
        return settingsRefused;
    }
    publish(&load.settings, &load.paths);
    passwordUnusable = load.passwordUnusable;
    wipeSecret(load.settings.password, sizeof load.settings.password);
    wipeSecret(load.settings.playerKey, sizeof load.settings.playerKey);
    return settingsLoaded;
}

bool loadSettings(int instanceIndex) {
    return loadSettingsReport(instanceIndex, nullptr) == settingsLoaded;
}

bool appendPlayerKey(const RemoteSettings* settings, int instanceIndex) {
    const char* fileName = settingsFileName(instanceIndex);
    if (!settings->playerKey[0]) return false;
    TextBuffer storedKey;
    initText(&storedKey, nullptr);
    if (!cryptoProtect(settings->playerKey, fileName, &storedKey)) {
        freeText(&storedKey);
        return false;
    }
    // A last line without its line end would swallow the new one.
    bool lineOpen = false;
    if (FILE* existing = fopen(fileName, "rb")) {
        if (fseek(existing, -1, SEEK_END) == 0) lineOpen = fgetc(existing) != '\n';
        fclose(existing);
    } else {
        freeText(&storedKey);
        return false;
    }
    FILE* file = fopen(fileName, "a");
    bool written = file != nullptr;
    if (file) {
        fprintf(file, "%sPLAYERKEY=%s\n", lineOpen ? "\n" : "", textOf(&storedKey));
        written = !ferror(file);
        if (fclose(file) != 0) written = false;
    }
    freeText(&storedKey);
    return written;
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
    if (settings->httpsPortText[0]) {
        fprintf(file, "HTTPSPORT=%s\n", settings->httpsPortText);
    } else if (settings->httpsPort) {
        fprintf(file, "HTTPSPORT=%u\n", settings->httpsPort);
    }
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
