// The settings file: INI reading rules, LOGPATH forms, the saved layout,
// instance names and the protected password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "shell/instance.h"

namespace {

std::u16string wide(const char16_t* text) { return text; }
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Each test runs in a fresh working directory with instance index 0 and the
// records as a fresh process has them.
class SettingsFile : public ::testing::Test {
protected:
    std::filesystem::path previous;
    std::string cwd;
    void SetUp() override {
        previous = std::filesystem::current_path();
        char name[] = "/tmp/zl-settings-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        std::filesystem::current_path(name);
        cwd = std::filesystem::current_path().string();
        useInstance(0);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(cwd);
        parseInstanceIndex("zentrolink");
    }
    static void useInstance(int index) {
        std::string commandLine = "zentrolink";
        if (index > 0) commandLine += " -" + std::to_string(index + 1);
        parseInstanceIndex(commandLine.c_str());
        RemoteSettings fresh = {18180, "htdocs", "Zentrolink", "", "", "", "access.log"};
        replaceSettings(&fresh);
        hostPaths = HostPaths{u"Korvane.db", u"channel.txt", u"Korvane.ini"};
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
    // Loads `text` as the settings file; the load must succeed.
    static void load(const std::string& text) {
        writeFile(settingsFileName(), text);
        ASSERT_TRUE(loadSettings());
    }
};

TEST_F(SettingsFile, MissingFileLeavesDefaultsAndFails) {
    EXPECT_FALSE(loadSettings());
    EXPECT_EQ(remoteSettings.httpPort, 18180u);
    EXPECT_EQ(std::string(remoteSettings.documentRoot), cwd + "/htdocs");
    EXPECT_STREQ(remoteSettings.serverName, "Zentrolink");
    EXPECT_STREQ(remoteSettings.userName, "");
    EXPECT_STREQ(remoteSettings.password, "");
    EXPECT_STREQ(remoteSettings.logFile, "access.log");
    EXPECT_EQ(wide(hostPaths.databasePath), u"Korvane.db");
}

TEST_F(SettingsFile, FolderInPlaceOfTheFileFailsTheLoad) {
    std::filesystem::create_directory("Zentrolink.ini");
    EXPECT_FALSE(loadSettings());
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
    std::string garbage("HTTPPORT=7\n\x00\x01\xFF\xFE=\n=\nPASSWORD=aesgcm:zz\nKORVANEPATH=\nLOGPATH=\n", 61);
    load(garbage);
    EXPECT_EQ(remoteSettings.httpPort, 7u);
    EXPECT_STREQ(remoteSettings.password, "aesgcm:zz");
    EXPECT_STREQ(remoteSettings.hostFolder, "");
    EXPECT_STREQ(remoteSettings.logFile, "access.log");
}

TEST_F(SettingsFile, FoldersAreStoredAsFullPaths) {
    load("DOCUMENTROOT=web/../site\nKORVANEPATH=./k\n");
    EXPECT_EQ(std::string(remoteSettings.documentRoot), cwd + "/site");
    EXPECT_EQ(std::string(remoteSettings.hostFolder), cwd + "/k");
    EXPECT_EQ(wide(hostPaths.databasePath), wide(cwd + "/k/Korvane.db"));
    EXPECT_EQ(wide(hostPaths.channelFilePath), wide(cwd + "/k/channel.txt"));
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), wide(cwd + "/k/Korvane.ini"));
}

TEST_F(SettingsFile, PathsThatWouldNotFitAreIgnoredNotCut) {
    // 240 bytes fit a line, but not the field once the working directory is
    // put in front: the earlier entries stand.
    std::string deep(240, 'd');
    load("DOCUMENTROOT=/root-kept\nKORVANEPATH=/k\nDOCUMENTROOT=" + deep + "\nKORVANEPATH=" + deep + "\n");
    EXPECT_STREQ(remoteSettings.documentRoot, "/root-kept");
    EXPECT_STREQ(remoteSettings.hostFolder, "/k");
    EXPECT_EQ(wide(hostPaths.databasePath), u"/k/Korvane.db");

    // A folder that fits, but not with "/Korvane.db" after it.
    EXPECT_FALSE(setHostFolder(("/" + std::string(254, 'f')).c_str()));
    EXPECT_STREQ(remoteSettings.hostFolder, "/k");
    EXPECT_EQ(wide(hostPaths.databasePath), u"/k/Korvane.db");
    EXPECT_TRUE(setHostFolder(("/" + std::string(247, 'f')).c_str()));
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), wide("/" + std::string(247, 'f') + "/Korvane.ini"));
}

TEST_F(SettingsFile, NonAsciiFolderReachesTheWidePaths) {
    load("KORVANEPATH=/\xE9\x8C\xB2\xE7\x94\xBB\n");  // two kanji
    EXPECT_EQ(wide(hostPaths.databasePath), u"/\u9332\u753B/Korvane.db");
}

TEST_F(SettingsFile, InstanceTwoUsesItsOwnNames) {
    useInstance(2);
    EXPECT_STREQ(settingsFileName(), "Zentrolink-3.ini");
    writeFile("Zentrolink.ini", "HTTPPORT=1\n");  // another instance's file
    EXPECT_FALSE(loadSettings());
    EXPECT_EQ(remoteSettings.httpPort, 18182u);
    EXPECT_STREQ(remoteSettings.serverName, "Zentrolink(3)");

    load("KORVANEPATH=/K\n");
    EXPECT_EQ(wide(hostPaths.databasePath), u"/K/Korvane-3.db");
    EXPECT_EQ(wide(hostPaths.channelFilePath), u"/K/channel-3.txt");
    EXPECT_EQ(wide(hostPaths.hostSettingsPath), u"/K/Korvane-3.ini");

    // Saved under its own name, and its default server name is not written.
    ASSERT_TRUE(saveSettings());
    std::string saved = readFile("Zentrolink-3.ini");
    EXPECT_EQ(saved.find("SERVERNAME"), std::string::npos);
    EXPECT_EQ(readFile("Zentrolink.ini"), "HTTPPORT=1\n");
}

TEST_F(SettingsFile, FailedLoadKeepsHostPathsAndLogFile) {
    std::filesystem::create_directory("logs");
    load("KORVANEPATH=/k\nLOGPATH=logs\nUSERNAME=u\nHTTPPORT=81\n");
    std::filesystem::remove(settingsFileName());
    EXPECT_FALSE(loadSettings());
    EXPECT_EQ(wide(hostPaths.databasePath), u"/k/Korvane.db");
    EXPECT_EQ(std::string(remoteSettings.logFile), cwd + "/logs/access.log");
    EXPECT_STREQ(remoteSettings.hostFolder, "");
    EXPECT_STREQ(remoteSettings.userName, "");
    EXPECT_EQ(remoteSettings.httpPort, 18180u);
}

TEST_F(SettingsFile, LogPathForms) {
    std::filesystem::create_directory("logs");
    writeFile("logs/web.txt", "");

    // An existing folder gets access.log inside it; saved back as the folder.
    load("LOGPATH=logs\n");
    EXPECT_EQ(std::string(remoteSettings.logFile), cwd + "/logs/access.log");
    ASSERT_TRUE(saveSettings());
    EXPECT_NE(readFile(settingsFileName()).find("\nLOGPATH=" + cwd + "/logs\n"), std::string::npos);

    // An existing file is used as it is, but saved as its folder, so the
    // next load logs to access.log there.
    load("LOGPATH=logs/web.txt\n");
    EXPECT_EQ(std::string(remoteSettings.logFile), cwd + "/logs/web.txt");
    ASSERT_TRUE(saveSettings());
    EXPECT_NE(readFile(settingsFileName()).find("\nLOGPATH=" + cwd + "/logs\n"), std::string::npos);
    ASSERT_TRUE(loadSettings());
    EXPECT_EQ(std::string(remoteSettings.logFile), cwd + "/logs/access.log");

    // A name that does not exist becomes a folder holding access.log.
    load("LOGPATH=new-logs\n");
    EXPECT_TRUE(std::filesystem::is_directory("new-logs"));
    EXPECT_EQ(std::string(remoteSettings.logFile), cwd + "/new-logs/access.log");
}

TEST_F(SettingsFile, SaveWritesTheFixedOrder) {
    load("HTTPPORT=8080\nDOCUMENTROOT=/srv/web\nKORVANEPATH=/k\nUSERNAME=alice\nPASSWORD=wonder land\n"
         "SERVERNAME=Box\n");
    ASSERT_TRUE(saveSettings());
    std::string saved = readFile(settingsFileName());
    std::string head = "HTTPPORT=8080\nDOCUMENTROOT=/srv/web\nKORVANEPATH=/k\nUSERNAME=alice\nPASSWORD=aesgcm:";
    ASSERT_EQ(saved.substr(0, head.size()), head);
    EXPECT_EQ(saved.find("wonder"), std::string::npos);
    size_t passwordEnd = saved.find('\n', head.size());
    EXPECT_EQ(saved.substr(passwordEnd + 1), "SERVERNAME=Box\n");
    EXPECT_EQ(saved.find('\r'), std::string::npos);

    // What was saved reads back the same.
    RemoteSettings before = remoteSettings;
    ASSERT_TRUE(loadSettings());
    EXPECT_EQ(remoteSettings.httpPort, before.httpPort);
    EXPECT_STREQ(remoteSettings.documentRoot, before.documentRoot);
    EXPECT_STREQ(remoteSettings.serverName, before.serverName);
    EXPECT_STREQ(remoteSettings.userName, before.userName);
    EXPECT_STREQ(remoteSettings.hostFolder, before.hostFolder);
    EXPECT_STREQ(remoteSettings.logFile, before.logFile);
    EXPECT_STREQ(remoteSettings.password, "wonder land");
}

TEST_F(SettingsFile, DefaultServerNameIsNotWritten) {
    for (const char* file : {"HTTPPORT=1\n", "SERVERNAME=Zentrolink\n"}) {
        load(file);
        ASSERT_TRUE(saveSettings());
        EXPECT_EQ(readFile(settingsFileName()).find("SERVERNAME"), std::string::npos) << file;
    }
    load("SERVERNAME=Zentrolink \n");  // differs by a byte
    ASSERT_TRUE(saveSettings());
    EXPECT_NE(readFile(settingsFileName()).find("SERVERNAME=Zentrolink \n"), std::string::npos);
}

TEST_F(SettingsFile, EmptyPasswordIsWrittenEmptyAndNeedsNoKey) {
    load("USERNAME=\n");
    ASSERT_TRUE(saveSettings());
    EXPECT_NE(readFile(settingsFileName()).find("\nPASSWORD=\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("Zentrolink.ini.key"));
}

TEST_F(SettingsFile, SaveFailsWithoutTouchingTheFile) {
    // The settings file cannot be opened for writing.
    std::filesystem::create_directory("Zentrolink.ini");
    EXPECT_FALSE(saveSettings());
    std::filesystem::remove("Zentrolink.ini");

    // The password cannot be protected (no key can be written beside the
    // file): the old file stays whole rather than get a clear password.
    load("USERNAME=old\n");
    std::filesystem::create_directory("Zentrolink.ini.key");
    RemoteSettings changed = remoteSettings;
    strcpy(changed.password, "secret");
    replaceSettings(&changed);
    EXPECT_FALSE(saveSettings());
    EXPECT_EQ(readFile("Zentrolink.ini"), "USERNAME=old\n");
}

TEST_F(SettingsFile, CopiesForWorkersMatchThePublishedRecords) {
    load("USERNAME=bob\nKORVANEPATH=/k\n");
    RemoteSettings copy = settingsCopy();
    HostPaths paths = hostPathsCopy();
    EXPECT_STREQ(copy.userName, "bob");
    EXPECT_EQ(wide(paths.channelFilePath), u"/k/channel.txt");
    EXPECT_TRUE(setHostFolder("/other"));
    EXPECT_EQ(wide(hostPathsCopy().channelFilePath), u"/other/channel.txt");
    EXPECT_STREQ(settingsCopy().hostFolder, "/other");
    EXPECT_FALSE(setHostFolder(""));
    EXPECT_STREQ(settingsCopy().hostFolder, "/other");
}

}  // namespace
