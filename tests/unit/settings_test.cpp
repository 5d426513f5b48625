// The settings file: INI reading rules, LOGPATH forms, the saved layout,
// instance names, the protected password, and what a load publishes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

const bool onWindows = pathSeparator == '\\';
// Line end of a file written in text mode.
const std::string eol = onWindows ? "\r\n" : "\n";

std::u16string wide(const char16_t* text) { return text; }
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The full path of `path` as the settings code makes it.
std::string full(const std::string& path) {
    char out[fullPathSize];
    return fsFullPath(path.c_str(), out, sizeof out) > 0 ? std::string(out) : std::string("(no full path)");
}

std::string join(const std::string& folder, const std::string& name) {
    char out[fullPathSize * 2];
    return fsJoinPath(folder.c_str(), name.c_str(), out, sizeof out) > 0 ? std::string(out) : std::string();
}

// Each test runs in a fresh working directory with instance index 0 and the
// records as a fresh process has them.
class SettingsFile : public ::testing::Test {
protected:
    std::filesystem::path previous;
    std::string cwd;
    int instance = 0;
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::string folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        std::filesystem::current_path(folder);
        cwd = full(".");
        if (cwd.size() > 1 && cwd.back() == pathSeparator) cwd.pop_back();
        useInstance(0);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        removeFolder(cwd);
    }
    void useInstance(int index) {
        instance = index;
        resetSettings(index);
    }
    static void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string fileName() const { return settingsFileName(instance); }
    // Loads `text` as the settings file; the load must succeed.
    void load(const std::string& text) {
        writeFile(fileName(), text);
        ASSERT_TRUE(loadSettings(instance));
    }
    bool save() {
        RemoteSettings settings = settingsCopy();
        return saveSettings(&settings, instance);
    }
    std::string saved() const { return readFile(fileName()); }
};

TEST_F(SettingsFile, DefaultsOfAFreshStart) {
    EXPECT_FALSE(loadSettings(0));  // no file
    EXPECT_EQ(remoteSettings.httpPort, 18180u);
    EXPECT_EQ(std::string(remoteSettings.documentRoot), join(cwd, "htdocs"));
    EXPECT_STREQ(remoteSettings.serverName, "Zentrolink");
    EXPECT_STREQ(remoteSettings.userName, "");
    EXPECT_STREQ(remoteSettings.password, "");
    EXPECT_STREQ(remoteSettings.hostFolder, "");
    EXPECT_STREQ(remoteSettings.logFile, "access.log");
    EXPECT_EQ(wide(hostPaths.databasePath), u"Korvane.db");
    EXPECT_FALSE(storedPasswordUnusable());
}

// A load that cannot open the file changes nothing: the record in use is
// never replaced by defaults without a user name, not even for a moment.
TEST_F(SettingsFile, FailedLoadChangesNothing) {
    std::filesystem::create_directory("logs");
    load("KORVANEPATH=k\nLOGPATH=logs\nUSERNAME=u\nPASSWORD=p\nHTTPPORT=81\n");
    RemoteSettings before = settingsCopy();
    std::filesystem::remove(fileName());
    EXPECT_FALSE(loadSettings(0));
    std::filesystem::create_directory(fileName());  // a folder is no settings file either
    EXPECT_FALSE(loadSettings(0));
    EXPECT_EQ(memcmp(&before, &remoteSettings, sizeof before), 0);
    EXPECT_STREQ(remoteSettings.userName, "u");
    EXPECT_EQ(wide(hostPaths.databasePath), wide(join(join(cwd, "k"), "Korvane.db")));
}

// A reload starts from the defaults: an entry removed from the file goes
// back to its default instead of keeping the running value.
TEST_F(SettingsFile, ReloadStartsFromTheDefaults) {
    std::filesystem::create_directory("logs");
    load("KORVANEPATH=k\nLOGPATH=logs\nUSERNAME=u\nSERVERNAME=Box\nDOCUMENTROOT=web\nHTTPPORT=81\n");
    load("USERNAME=v\n");
    EXPECT_STREQ(remoteSettings.userName, "v");
    EXPECT_STREQ(remoteSettings.hostFolder, "");
    EXPECT_EQ(wide(hostPaths.databasePath), u"Korvane.db");
    EXPECT_EQ(wide(hostPaths.channelFilePath), u"channel.txt");
    EXPECT_STREQ(remoteSettings.logFile, "access.log");
    EXPECT_STREQ(remoteSettings.serverName, "Zentrolink");
    EXPECT_EQ(std::string(remoteSettings.documentRoot), join(cwd, "htdocs"));
    EXPECT_EQ(remoteSettings.httpPort, 18180u);
}

TEST_F(SettingsFile, PortEntries) {
    const struct {
        const char* file;
        uint32_t port;
    } cases[] = {
        {"HTTPPORT=\n", 18180},            // empty value
        {"HTTPPORT=-5\n", 18180},          // sign
        {"HTTPPORT= 80\n", 18180},         // leading space
        {"HTTPPORT=\xEF\xBC\x98\n", 18180},  // byte 0x80 and above is below '0' when signed
        {"HTTPPORT=8080x\n", 8080},        // leading digits only
        {"HTTPPORT=abc\n", 0},             // no digits
        {"HTTPPORT=99999\n", 99999},       // no range check
        {"HTTPPORT=4294985476\n", 2147483647u},  // held at the int range, not wrapped to 18180
        {"HTTPPORT=80 \n", 80},
        {"httpport=80\n", 18180},          // keys are case-sensitive
        {" HTTPPORT=80\n", 18180},         // key must start the line
        {"HTTPPORT =80\n", 18180},         // no space before "="
        {";HTTPPORT=80\n", 18180},         // comment
        {"HTTPPORT=80\nHTTPPORT=81\n", 81},  // last entry wins
        {"HTTPPORT=80\nHTTPPORT=-1\n", 80},  // an ignored entry does not reset
        {"HTTPPORT=80\r\n", 80},           // CR LF from Windows
        {"HTTPPORT=80", 80},               // last line without line feed
        {"\n\nX\nHTTPPORT=82\n", 82},      // short and unknown lines
    };
    for (const auto& c : cases) {
        load(c.file);
        EXPECT_EQ(remoteSettings.httpPort, c.port) << c.file;
    }
}

TEST_F(SettingsFile, TextValuesKeepSpacesAndAreCutToTheirFields) {
    load("USERNAME= a b \nSERVERNAME=Box 1\r\nPASSWORD=plain pass\n");
    EXPECT_STREQ(remoteSettings.userName, " a b ");
    EXPECT_STREQ(remoteSettings.serverName, "Box 1");
    EXPECT_STREQ(remoteSettings.password, "plain pass");  // plain value read unchanged

    std::string longName(100, 'u');
    load("USERNAME=" + longName + "\nPASSWORD=" + longName + "\nSERVERNAME=" + longName + "\n");
    EXPECT_EQ(std::string(remoteSettings.userName), longName.substr(0, 63));
    EXPECT_EQ(std::string(remoteSettings.password), longName.substr(0, 63));
    EXPECT_EQ(std::string(remoteSettings.serverName), longName.substr(0, 79));
}

TEST_F(SettingsFile, LongLinesAreReadIn255BytePieces) {
    // 11 + 244 = 255 bytes: the rest of the line is a line of its own.
    std::string serverLine = "SERVERNAME=" + std::string(244, 's');
    load(serverLine + "HTTPPORT=81\n");
    EXPECT_EQ(remoteSettings.httpPort, 81u);
    EXPECT_EQ(std::string(remoteSettings.serverName), std::string(79, 's'));

    // Exactly 255 bytes before the line feed: the lone line feed is skipped.
    load(serverLine + "\nHTTPPORT=82\n");
    EXPECT_EQ(remoteSettings.httpPort, 82u);

    // The same with CR LF: the pair counts as one byte, as in text mode.
    load("USERNAME=" + std::string(245, 'n') + "\r\nHTTPPORT=83\r\n");
    EXPECT_EQ(remoteSettings.httpPort, 83u);
    EXPECT_EQ(std::string(remoteSettings.userName), std::string(63, 'n'));

    // A piece that starts mid-line counts as a line, comment marker included.
    load(std::string(255, ';') + ";HTTPPORT=84\n" + std::string(255, 'x') + "HTTPPORT=85\n");
    EXPECT_EQ(remoteSettings.httpPort, 85u);
}

TEST_F(SettingsFile, BinaryGarbageNeverFailsTheLoad) {
    std::string garbage = "HTTPPORT=7\n" + std::string("\0\x01\xFF\xFE=\n", 6) +
                          "=\nPASSWORD=x\x01y\nKORVANEPATH=\nLOGPATH=\n";
    load(garbage);
    EXPECT_EQ(remoteSettings.httpPort, 7u);
    EXPECT_STREQ(remoteSettings.password, "x\x01y");
    EXPECT_STREQ(remoteSettings.hostFolder, "");
    EXPECT_STREQ(remoteSettings.logFile, "access.log");
}

TEST_F(SettingsFile, FoldersAreStoredAsFullPaths) {
    load("DOCUMENTROOT=web/../site\nKORVANEPATH=./k\n");
    EXPECT_EQ(std::string(remoteSettings.documentRoot), join(cwd, "site"));
    std::string k = join(cwd, "k");
    EXPECT_EQ(std::string(remoteSettings.hostFolder), k);
    EXPECT_EQ(wide(hostPaths.databasePath), wide(join(k, "Korvane.db")));
    EXPECT_EQ(wide(hostPaths.channelFilePath), wide(join(k, "channel.txt")));
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), wide(join(k, "Korvane.ini")));
}

TEST_F(SettingsFile, PathsThatWouldNotFitAreIgnoredNotCut) {
    // 240 bytes fit a line, but not the field once the working directory is
    // put in front: the earlier entries stand.
    std::string deep(240, 'd');
    load("DOCUMENTROOT=/root-kept\nKORVANEPATH=/k\nDOCUMENTROOT=" + deep + "\nKORVANEPATH=" + deep + "\n");
    EXPECT_EQ(std::string(remoteSettings.documentRoot), full("/root-kept"));
    EXPECT_EQ(std::string(remoteSettings.hostFolder), full("/k"));
    EXPECT_EQ(wide(hostPaths.databasePath), wide(join(full("/k"), "Korvane.db")));

    // A folder that fits, but not with its three files in it: the longest,
    // "Korvane.ini", needs 12 more bytes, and the path 261 units at most.
    std::string top = full("/");
    size_t room = 260 - 12 - top.size();
    EXPECT_FALSE(setHostFolder((top + std::string(room + 1, 'f')).c_str(), 0));
    EXPECT_EQ(std::string(remoteSettings.hostFolder), full("/k"));
    EXPECT_EQ(wide(hostPaths.databasePath), wide(join(full("/k"), "Korvane.db")));
    std::string longest = top + std::string(room, 'f');
    EXPECT_TRUE(setHostFolder(longest.c_str(), 0));
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), wide(join(longest, "Korvane.ini")));
}

TEST_F(SettingsFile, NonAsciiFolderReachesTheWidePaths) {
    // "録画" in the system code page: UTF-8 on Linux, code page 932 on Windows.
    load(onWindows ? "KORVANEPATH=/\x98\x5e\x89\xe6\n" : "KORVANEPATH=/\xE9\x8C\xB2\xE7\x94\xBB\n");
    std::u16string path = wide(hostPaths.databasePath);
    std::u16string tail = std::u16string(1, static_cast<char16_t>(pathSeparator)) + u"\u9332\u753B" +
                          static_cast<char16_t>(pathSeparator) + u"Korvane.db";
    ASSERT_GE(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST_F(SettingsFile, InstanceTwoUsesItsOwnNames) {
    useInstance(2);
    EXPECT_STREQ(settingsFileName(2), "Zentrolink-3.ini");
    writeFile("Zentrolink.ini", "HTTPPORT=1\n");  // another instance's file
    EXPECT_FALSE(loadSettings(2));
    EXPECT_EQ(remoteSettings.httpPort, 18182u);
    EXPECT_STREQ(remoteSettings.serverName, "Zentrolink(3)");

    load("KORVANEPATH=/K\n");
    std::string k = full("/K");
    EXPECT_EQ(wide(hostPaths.databasePath), wide(join(k, "Korvane-3.db")));
    EXPECT_EQ(wide(hostPaths.channelFilePath), wide(join(k, "channel-3.txt")));
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), wide(join(k, "Korvane-3.ini")));

    // Saved under its own name, and its default server name is not written.
    ASSERT_TRUE(save());
    EXPECT_EQ(readFile("Zentrolink-3.ini").find("SERVERNAME"), std::string::npos);
    EXPECT_EQ(readFile("Zentrolink.ini"), "HTTPPORT=1\n");
}

TEST_F(SettingsFile, LogPathForms) {
    std::filesystem::create_directory("logs");
    writeFile(join("logs", "web.txt"), "");
    std::string logs = join(cwd, "logs");

    // An existing folder gets access.log inside it; saved back as the folder.
    load("LOGPATH=logs\n");
    EXPECT_EQ(std::string(remoteSettings.logFile), join(logs, "access.log"));
    ASSERT_TRUE(save());
    EXPECT_NE(saved().find(eol + "LOGPATH=" + logs + eol), std::string::npos);

    // An existing file is used as it is, but saved as its folder, so the
    // next load logs to access.log there.
    load("LOGPATH=logs/web.txt\n");
    EXPECT_EQ(std::string(remoteSettings.logFile), join(logs, "web.txt"));
    ASSERT_TRUE(save());
    EXPECT_NE(saved().find(eol + "LOGPATH=" + logs + eol), std::string::npos);
    ASSERT_TRUE(loadSettings(0));
    EXPECT_EQ(std::string(remoteSettings.logFile), join(logs, "access.log"));

    // A name that does not exist becomes a folder holding access.log.
    load("LOGPATH=new-logs\n");
    EXPECT_TRUE(std::filesystem::is_directory("new-logs"));
    EXPECT_EQ(std::string(remoteSettings.logFile), join(join(cwd, "new-logs"), "access.log"));
}

TEST_F(SettingsFile, SaveWritesTheFixedOrder) {
    load("HTTPPORT=8080\nDOCUMENTROOT=/srv/web\nKORVANEPATH=/k\nUSERNAME=alice\nPASSWORD=wonder land\n"
         "SERVERNAME=Box\n");
    ASSERT_TRUE(save());
    std::string text = saved();
    std::string head = "HTTPPORT=8080" + eol + "DOCUMENTROOT=" + full("/srv/web") + eol + "KORVANEPATH=" +
                       full("/k") + eol + "USERNAME=alice" + eol + "PASSWORD=";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(cryptoIsProtectedForm(text.c_str() + head.size()));
    EXPECT_EQ(text.find("wonder"), std::string::npos);
    size_t passwordEnd = text.find(eol, head.size());
    // A login always comes with a player key, drawn at the save, stored
    // protected like the password.
    std::string tail = "SERVERNAME=Box" + eol + "PLAYERKEY=";
    ASSERT_EQ(text.substr(passwordEnd + eol.size(), tail.size()), tail);
    EXPECT_TRUE(cryptoIsProtectedForm(text.c_str() + passwordEnd + eol.size() + tail.size()));

    if (!onWindows) {
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }

    // What was saved reads back the same.
    RemoteSettings before = remoteSettings;
    ASSERT_TRUE(loadSettings(0));
    EXPECT_EQ(remoteSettings.httpPort, before.httpPort);
    EXPECT_STREQ(remoteSettings.documentRoot, before.documentRoot);
    EXPECT_STREQ(remoteSettings.serverName, before.serverName);
    EXPECT_STREQ(remoteSettings.userName, before.userName);
    EXPECT_STREQ(remoteSettings.hostFolder, before.hostFolder);
    EXPECT_STREQ(remoteSettings.logFile, before.logFile);
    EXPECT_STREQ(remoteSettings.password, "wonder land");
    std::string drawn = remoteSettings.playerKey;
    EXPECT_EQ(drawn.size(), 32u);
    EXPECT_EQ(text.find(drawn), std::string::npos);
    EXPECT_FALSE(storedPasswordUnusable());
}

TEST_F(SettingsFile, PlayerKeyForms) {
    struct Case {
        const char* line;
        const char* key;  // as loaded; "" for none
    } cases[] = {
        {"PLAYERKEY=00112233445566778899aabbccddeeff\n", "00112233445566778899aabbccddeeff"},
        // Written by hand in capitals: the same key.
        {"PLAYERKEY=00112233445566778899AABBCCDDEEFF\n", "00112233445566778899aabbccddeeff"},
        {"PLAYERKEY=00112233445566778899aabbccddeef\n", ""},    // a digit short
        {"PLAYERKEY=00112233445566778899aabbccddeeff0\n", ""},  // one too many
        {"PLAYERKEY=00112233445566778899aabbccddeefg\n", ""},   // not hex
        {"PLAYERKEY= 00112233445566778899aabbccddeef\n", ""},
        {"PLAYERKEY=\n", ""},
        // A protected value that does not open is no key, never its own text.
        {"PLAYERKEY=aesgcm:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        load(c.line);
        EXPECT_STREQ(remoteSettings.playerKey, c.key);
    }
    // Without a login no key is drawn.
    load("HTTPPORT=1\n");
    ASSERT_TRUE(save());
    EXPECT_EQ(saved().find("PLAYERKEY"), std::string::npos);
}

TEST_F(SettingsFile, DefaultServerNameIsNotWritten) {
    for (const char* file : {"HTTPPORT=1\n", "SERVERNAME=Zentrolink\n"}) {
        load(file);
        ASSERT_TRUE(save());
        EXPECT_EQ(saved().find("SERVERNAME"), std::string::npos) << file;
    }
    load("SERVERNAME=Zentrolink \n");  // differs by a byte
    ASSERT_TRUE(save());
    EXPECT_NE(saved().find("SERVERNAME=Zentrolink " + eol), std::string::npos);
}

// The settings dialog and the console setup save the whole record: an
// entry they have no control for must survive their save, and a removed
// one go back to nothing at the next load.
TEST_F(SettingsFile, EntriesWithoutAControlSurviveASave) {
    load("ALLOWEDHOSTS=tv.example.net, Box.Example.org\nHTTPSPORT=18443\nTLSCERT=tls/cert.pem\nTLSKEY=tls/key.pem\n");
    EXPECT_STREQ(remoteSettings.allowedHosts, "tv.example.net, Box.Example.org");
    EXPECT_EQ(remoteSettings.httpsPort, 18443u);
    // Relative paths resolve like the others, against the working folder.
    EXPECT_EQ(std::string(remoteSettings.tlsCert), full(join("tls", "cert.pem")));
    EXPECT_EQ(std::string(remoteSettings.tlsKey), full(join("tls", "key.pem")));
    ASSERT_TRUE(save());
    std::string text = saved();
    for (const std::string& line : {std::string("ALLOWEDHOSTS=tv.example.net, Box.Example.org"), std::string("HTTPSPORT=18443"),
                                    "TLSCERT=" + full(join("tls", "cert.pem")), "TLSKEY=" + full(join("tls", "key.pem"))}) {
        EXPECT_NE(text.find(eol + line + eol), std::string::npos) << line;
    }
    load("HTTPPORT=1\n");
    EXPECT_STREQ(remoteSettings.allowedHosts, "");
    EXPECT_EQ(remoteSettings.httpsPort, 0u);
    EXPECT_STREQ(remoteSettings.tlsKey, "");
    ASSERT_TRUE(save());
    for (const char* key : {"ALLOWEDHOSTS", "HTTPSPORT", "TLSCERT", "TLSKEY"}) {
        EXPECT_EQ(saved().find(key), std::string::npos) << key;
    }
}

TEST_F(SettingsFile, EmptyPasswordIsWrittenEmptyAndNeedsNoKey) {
    load("USERNAME=\n");
    ASSERT_TRUE(save());
    EXPECT_NE(saved().find(eol + "PASSWORD=" + eol), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("Zentrolink.ini.key"));
}

TEST_F(SettingsFile, SaveFailsWithoutTouchingTheFile) {
    // The settings file cannot be opened for writing.
    std::filesystem::create_directory("Zentrolink.ini");
    EXPECT_FALSE(save());
    std::filesystem::remove("Zentrolink.ini");

    // The password cannot be protected (no key can be written beside the
    // file): the old file stays whole rather than get a clear password.
    load("USERNAME=old\n");
    std::filesystem::create_directory("Zentrolink.ini.key");
    RemoteSettings changed = settingsCopy();
    strcpy(changed.password, "secret");
    EXPECT_FALSE(saveSettings(&changed, 0));
    EXPECT_EQ(saved(), "USERNAME=old\n");
}

// Both files that hold the secret are their owner's alone, also a settings
// file that was readable by others before the save.
TEST_F(SettingsFile, SettingsAndKeyFilesAreOwnerOnly) {
    load("USERNAME=u\nPASSWORD=p\n");
    std::filesystem::permissions(fileName(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
    ASSERT_TRUE(save());
    for (const std::string& file : {fileName(), fileName() + ".key"}) {
        int bits = permissionBits(file);
        if (bits >= 0) {
            EXPECT_EQ(bits, 0600) << file;
        }
    }
    RemoteSettings fresh;
    HostPaths paths;
    defaultSettings(1, &fresh, &paths);
    strcpy(fresh.password, "q");
    ASSERT_TRUE(saveSettings(&fresh, 1));  // a file made anew
    int bits = permissionBits(settingsFileName(1));
    if (bits >= 0) {
        EXPECT_EQ(bits, 0600);
    }
}

// A sealed password that does not open is no password: nobody may pass
// until one is set again. Its text is in the file for anyone who reads it,
// so it must never become the password itself.
TEST_F(SettingsFile, SealedPasswordThatDoesNotOpenLetsNobodyIn) {
    load("USERNAME=alice\nPASSWORD=secret\n");
    ASSERT_TRUE(save());  // seals it, making the key file
    std::string sealed = saved();
    size_t at = sealed.find("PASSWORD=") + 9;
    std::string value = sealed.substr(at, sealed.find(eol, at) - at);
    ASSERT_TRUE(cryptoIsProtectedForm(value.c_str()));

    const struct {
        const char* name;
        std::string password;
        bool breakKey;
        const char* expected;
        bool unusable;
    } cases[] = {
        {"sealed, key in place", value, false, "secret", false},
        {"sealed, key damaged", value, true, "", true},
        {"this system's form, damaged", "aesgcm:zz", false, "", true},
        {"the other system's form", "aescbc:00112233", false, "", true},
        {"plain text", "plain", false, "plain", false},
        {"sealed then plain: the last wins", value + "\nPASSWORD=later", true, "later", false},
        {"plain then sealed: the last wins", "plain\nPASSWORD=aesgcm:00", false, "", true},
    };
    std::string key = readFile(fileName() + ".key");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(fileName() + ".key", c.breakKey ? std::string("wrong") : key);
        load("USERNAME=alice\nPASSWORD=" + c.password + "\n");
        EXPECT_STREQ(remoteSettings.password, c.expected);
        EXPECT_EQ(storedPasswordUnusable(), c.unusable);
        EXPECT_STREQ(remoteSettings.userName, "alice");
    }
    // A password the user sets again clears it.
    RemoteSettings next = settingsCopy();
    strcpy(next.password, "again");
    replaceSettings(&next);
    EXPECT_FALSE(storedPasswordUnusable());
}

TEST_F(SettingsFile, CopiesMatchThePublishedRecords) {
    load("USERNAME=bob\nKORVANEPATH=/k\n");
    RemoteSettings copy = settingsCopy();
    HostPaths paths = hostPathsCopy();
    EXPECT_STREQ(copy.userName, "bob");
    EXPECT_EQ(wide(paths.channelFilePath), wide(join(full("/k"), "channel.txt")));
    EXPECT_TRUE(setHostFolder("/other", 0));
    EXPECT_EQ(wide(hostPathsCopy().channelFilePath), wide(join(full("/other"), "channel.txt")));
    EXPECT_EQ(std::string(settingsCopy().hostFolder), full("/other"));
    EXPECT_FALSE(setHostFolder("", 0));
    EXPECT_EQ(std::string(settingsCopy().hostFolder), full("/other"));
}

}  // namespace
