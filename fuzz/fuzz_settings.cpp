// The settings-file parser: any bytes as Zentrolink.ini, loaded the way
// start-up and SIGHUP load it, in a scratch folder of its own (with a fixed
// key file beside it, so sealed passwords can open). Every field stays
// terminated inside its size, the paths stay full paths, and a sealed
// password that does not open leaves no password at all. A file refused
// for a login line not read as its key changes nothing and says why.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/crypto.h"
#include "settings/settings.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

static std::string scratch;
static std::string scratchParent;

static bool terminated(const char* field, size_t size) {
    return memchr(field, 0, size) != nullptr;
}

static bool terminated16(const char16_t* field, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (field[i] == 0) return true;
    return false;
}

// Removes what a load created (LOGPATH makes a folder), keeping the key.
static void clearScratch() {
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        if (entry.path().filename() == "Zentrolink.ini.key") continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // On tmpfs where there is one: every run writes and reads a file.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zl-fuzz-settings-XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    scratch = pattern;
    scratchParent = base + "/";
    const char* folder = scratch.c_str();
    if (chdir(folder) != 0) abort();
    // A fixed key, so the seeds' sealed passwords open in every run.
    FILE* key = fopen("Zentrolink.ini.key", "wb");
    if (!key) abort();
    for (int i = 0; i < 32; ++i) fputc(0xA0 + i, key);
    fclose(key);
    chmod("Zentrolink.ini.key", 0600);
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // LOGPATH creates a folder where it points: a value without a slash is
    // one name relative to the scratch folder, so the only folder it can
    // create is one inside it ("." and ".." exist already).
    for (size_t at = text.find("LOGPATH="); at != std::string::npos; at = text.find("LOGPATH=", at + 1)) {
        for (size_t i = at + 8; i < text.size() && text[i] != '\n'; ++i) {
            if (text[i] == '/') text[i] = '_';
        }
    }
    FILE* file = fopen("Zentrolink.ini", "wb");
    if (!file) abort();
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);

    RemoteSettings before = settingsCopy();
    SettingsReport report;
    initText(&report.refusal, nullptr);
    initText(&report.warnings, nullptr);
    SettingsLoad result = loadSettingsReport(0, &report);
    bool refused = result == settingsRefused;
    bool saidWhy = report.refusal.length > 0;
    freeText(&report.refusal);
    freeText(&report.warnings);
    REQUIRE(result != settingsMissing);
    // A refused file (a login line not read as its key) changes nothing and says why.
    REQUIRE(refused == saidWhy);
    if (refused) {
        RemoteSettings after = settingsCopy();
        REQUIRE(memcmp(&before, &after, sizeof before) == 0);
        if (text.find("LOGPATH=") != std::string::npos) clearScratch();
        return 0;
    }
    RemoteSettings settings = settingsCopy();
    HostPaths paths = hostPathsCopy();
    REQUIRE(terminated(settings.documentRoot, sizeof settings.documentRoot));
    REQUIRE(terminated(settings.serverName, sizeof settings.serverName));
    REQUIRE(terminated(settings.userName, sizeof settings.userName));
    REQUIRE(terminated(settings.password, sizeof settings.password));
    REQUIRE(terminated(settings.hostFolder, sizeof settings.hostFolder));
    REQUIRE(terminated(settings.logFile, sizeof settings.logFile));
    REQUIRE(terminated16(paths.databasePath, 261));
    REQUIRE(terminated16(paths.channelFilePath, 261));
    REQUIRE(terminated16(paths.hostSettingsPath, 261));
    REQUIRE(settings.documentRoot[0] == '/');
    REQUIRE(settings.hostFolder[0] == 0 || settings.hostFolder[0] == '/');
    REQUIRE(strcmp(settings.logFile, "access.log") == 0 || settings.logFile[0] == '/');
    // The log lies in the scratch folder or, for "..", beside it.
    if (settings.logFile[0] == '/') {
        REQUIRE(strncmp(settings.logFile, scratchParent.c_str(), scratchParent.size()) == 0);
    }
    // A sealed password is never taken as the password itself.
    REQUIRE(!cryptoIsProtectedForm(settings.password));
    if (storedPasswordUnusable()) REQUIRE(settings.password[0] == 0);

    // Only a LOGPATH entry makes anything; walking the folder is the
    // costliest step of a run.
    if (text.find("LOGPATH=") != std::string::npos) clearScratch();
    return 0;
}
