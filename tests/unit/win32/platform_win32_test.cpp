// Tests of the Win32 platform layer, run under Wine with the ANSI code page
// 932: code-page conversions, MD5 and the protected password, files with
// read sharing, calendar conversion and loopback sockets.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "korvane/host_window.h"
#include "foundation/text_buffer.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace {

// A fresh folder under the temporary folder, removed with its files.
struct TempFolder {
    // Full path without a trailing backslash; file() and the destructor's search pattern add their
    // own.
    char path[MAX_PATH];
    TempFolder() {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        snprintf(path, sizeof path, "%szl-unit-%lu-%lu", base, GetCurrentProcessId(), GetTickCount());
        CreateDirectoryA(path, nullptr);
    }
    // Deletes the files directly inside and then the folder itself. It does not descend, and
    // RemoveDirectoryA refuses a folder that is not empty, so a test that makes a subfolder has to
    // remove it first.
    ~TempFolder() {
        char pattern[MAX_PATH + 4];
        snprintf(pattern, sizeof pattern, "%s\\*", path);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::string file = std::string(path) + "\\" + found.cFileName;
                // The attribute check also passes over the "." and ".." entries that the search
                // reports.
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA(file.c_str());
            } while (FindNextFileA(search, &found));
            // An open search handle would keep the folder from being removed, so it is closed
            // first.
            FindClose(search);
        }
        RemoveDirectoryA(path);
    }
    std::string file(const char* name) const { return std::string(path) + "\\" + name; }
};

// Replaces an existing file and writes the text without its terminator. The handle shares nothing
// while it is open, so it must be closed before a test opens the file again.
void writeFile(const std::string& path, const char* text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    CloseHandle(file);
}

// Copies the text out by its length and frees the buffer, so the buffer needs initText before its
// next use.
std::string taken(TextBuffer* buffer) {
    std::string text(textOf(buffer), buffer->length);
    freeText(buffer);
    return text;
}

// "Korvane 番組表" in code page 932 and in UTF-8.
const char titleCp932[] = "Korvane \x94\xd4\x91\x67\x95\x5c";
// Three bytes for each of the three characters make this 8 + 9 = 17 bytes, against 8 + 6 = 14 in
// code page 932. The two forms part right after "Korvane ".
const char titleUtf8[] = "Korvane \xe7\x95\xaa\xe7\xb5\x84\xe8\xa1\xa8";

}  // namespace

// The tests below that use code page 932 bytes hold only under this setting, so a failure here
// points to the session and not to the conversions.
TEST(CodepageWin32, AnsiCodePageIs932UnderTheTestSession) {
    EXPECT_EQ(GetACP(), 932u);
}

// The title's last character ends in byte 0x5C, which alone would be a backslash, so the round
// trip also shows that lead and trail bytes are taken together.
TEST(CodepageWin32, ConvertsBetweenCp932AndUtf8) {
    TextBuffer out;
    initText(&out, nullptr);
    ASSERT_TRUE(codepageFromUtf8(titleUtf8, &out));
    EXPECT_EQ(taken(&out), std::string(titleCp932));
    EXPECT_EQ(strlen(titleCp932), 14u);  // the length the title check compares
    initText(&out, nullptr);
    ASSERT_TRUE(codepageToUtf8(titleCp932, &out));
    EXPECT_EQ(taken(&out), std::string(titleUtf8));
    // A lead byte without its trail byte is not text of the code page.
    initText(&out, nullptr);
    // The refusal must leave nothing behind: the "abc" before the bad byte may not stay in the
    // buffer.
    EXPECT_FALSE(codepageToUtf8("abc\x94", &out));
    EXPECT_EQ(out.length, 0);
    freeText(&out);
    // Invalid UTF-8 is refused.
    initText(&out, nullptr);
    // These are the first two bytes of a three-byte sequence.
    EXPECT_FALSE(codepageFromUtf8("\xe7\x95", &out));
    freeText(&out);
}

// A channel name with a byte the code page does not know is still shown.
TEST(CodepageWin32, LenientConversionKeepsTheRest) {
    TextBuffer out;
    initText(&out, nullptr);
    codepageToUtf8Lenient(titleCp932, &out);
    EXPECT_EQ(taken(&out), std::string(titleUtf8));
    initText(&out, nullptr);
    // The literal is split because "\xA0cd" would be read as one long hex escape, c and d being
    // hex digits.
    codepageToUtf8Lenient("ab\xA0" "cd", &out);  // 0xA0 is no character of code page 932
    std::string converted = taken(&out);
    // What takes the place of the bad byte is left open; only its neighbours are checked. Four
    // bytes at least keep "ab" and "cd" from overlapping and the subtraction below from wrapping.
    ASSERT_GE(converted.size(), 4u);
    EXPECT_EQ(converted.compare(0, 2, "ab"), 0);
    EXPECT_EQ(converted.compare(converted.size() - 2, 2, "cd"), 0);
}

// Korvane's title is compared as its first 14 bytes in code page 932.
TEST(CodepageWin32, HostTitleMatchesInCp932) {
    // Text after the title does not matter, but a title cut by one character has 12 bytes and
    // fails. The UTF-8 form is long enough and fails on its bytes.
    const struct {
        const char* title;
        bool matches;
    } cases[] = {
        {titleCp932, true},
        {"Korvane \x94\xd4\x91\x67\x95\x5c - 2024/05/01", true},
        {"Korvane \x94\xd4\x91\x67", false},
        {"Korvane", false},
        {titleUtf8, false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostTitleMatches(c.title, static_cast<int>(strlen(c.title))), c.matches) << c.title;
    }
}

TEST(CodepageWin32, WideFormRoundTripsAndRefusesWhatDoesNotFit) {
    char16_t wide[16];
    // Eight units for "Korvane " and three for the rest give 11, the terminator not counted. With
    // it the text needs 12, which is why room for 11 is refused below.
    ASSERT_EQ(codepageToWide(titleCp932, wide, 16), 11);
    EXPECT_EQ(wide[8], u'\u756a');
    EXPECT_EQ(codepageToWide(titleCp932, wide, 11), -1);  // no room for the terminator
    TextBuffer back;
    initText(&back, nullptr);
    // The refused call above was given the same array, so this also needs it to have left the text
    // and its terminator intact.
    ASSERT_TRUE(codepageFromWide(wide, &back));
    EXPECT_EQ(taken(&back), std::string(titleCp932));
}

TEST(CryptoWin32, Md5OfKnownTexts) {
    ASSERT_TRUE(cryptoStartup());
    struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        ASSERT_TRUE(cryptoMd5(c.text, strlen(c.text), digest));
        // Holds 32 digits and a terminator. Each snprintf writes two digits and a zero byte that
        // the next one overwrites; the last zero stays at index 32.
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.hex) << c.text;
    }
    // Both start as zeros, so a call that reports success without filling its buffer is caught as
    // well as a generator that repeats itself. Two real 32-byte draws do not coincide in practice.
    uint8_t first[32] = {0};
    uint8_t second[32] = {0};
    ASSERT_TRUE(cryptoRandom(first, sizeof first));
    ASSERT_TRUE(cryptoRandom(second, sizeof second));
    EXPECT_NE(memcmp(first, second, sizeof first), 0);
}

TEST(CryptoWin32, ProtectedPasswordRoundTripsFitsALineAndResistsTampering) {
    ASSERT_TRUE(cryptoStartup());
    TempFolder folder;
    std::string base = folder.file("Zentrolink.ini");
    // The last one has 63 characters, the most that the settings' password field keeps, and so
    // gives the longest stored value for the line check.
    const char* secrets[] = {"a", "pa ss", "\x83\x70\x83\x58", "123456789012345678901234567890123456789012345678901234567890123"};
    for (const char* secret : secrets) {
        TextBuffer stored;
        initText(&stored, nullptr);
        ASSERT_TRUE(cryptoProtect(secret, base.c_str(), &stored)) << secret;
        std::string text = taken(&stored);
        // A secret as short as "a" can turn up in the stored form by chance, so only longer ones
        // are searched for.
        if (strlen(secret) > 2) {
            EXPECT_EQ(text.find(secret), std::string::npos);
        }
        // "PASSWORD=" and the value must fit the 255 bytes read per line.
        EXPECT_LE(9 + text.size() + 1, 255u) << text;
        TextBuffer back;
        initText(&back, nullptr);
        ASSERT_TRUE(cryptoUnprotect(text.c_str(), base.c_str(), &back));
        EXPECT_EQ(taken(&back), std::string(secret));

        // One flipped digit anywhere makes it not ours: taken as plain text.
        for (size_t at : {size_t(8), text.size() / 2, text.size() - 1}) {
            std::string bad = text;
            // The byte is sure to change: '0' becomes '1' and anything else becomes '0'. Index 8
            // lies just behind the seven characters of "aescbc:", so the prefix stays whole and
            // the value itself is what gets refused.
            bad[at] = bad[at] == '0' ? '1' : '0';
            initText(&back, nullptr);
            EXPECT_FALSE(cryptoUnprotect(bad.c_str(), base.c_str(), &back)) << at;
            EXPECT_EQ(back.length, 0);
            freeText(&back);
        }
    }
    // The key file holds no plain key: it is sealed for this user.
    EXPECT_EQ(fsKindOf((base + ".key").c_str()), fileKindFile);
    // Plain values and other forms are not protected values.
    TextBuffer back;
    initText(&back, nullptr);
    // The three cases are a value without the prefix, one whose body is not hex, and one with no
    // body.
    EXPECT_FALSE(cryptoUnprotect("secret", base.c_str(), &back));
    EXPECT_FALSE(cryptoUnprotect("aescbc:zz", base.c_str(), &back));
    EXPECT_FALSE(cryptoUnprotect("aescbc:", base.c_str(), &back));
    freeText(&back);
    // Without its key file a stored value cannot be read back.
    TextBuffer stored;
    initText(&stored, nullptr);
    ASSERT_TRUE(cryptoProtect("x", base.c_str(), &stored));
    // The same process has just used this key, so a copy kept in memory would let the value open
    // and fail the test.
    DeleteFileA((base + ".key").c_str());
    initText(&back, nullptr);
    EXPECT_FALSE(cryptoUnprotect(textOf(&stored), base.c_str(), &back));
    freeText(&stored);
    freeText(&back);
}

TEST(FsWin32, ReadersShareAFileAndWritersAreKeptOut) {
    TempFolder folder;
    std::string path = folder.file("index.html");
    writeFile(path, "0123456789");
    FileHandle first = fsOpenRead(path.c_str());
    FileHandle second = fsOpenRead(path.c_str());
    ASSERT_NE(first, invalidFile);
    ASSERT_NE(second, invalidFile);  // two requests for one file are both served
    // The writer itself agrees to share reading and writing, so the refusal can only come from the
    // readers' handles, which do not share writing.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    uint32_t size = 0;
    int64_t written = 0;
    ASSERT_TRUE(fsFileInfo(first, &size, &written));
    EXPECT_EQ(size, 10u);
    // Both are in seconds on the same scale; the two minutes leave room for coarse file times and
    // a slow run.
    EXPECT_LE(llabs(written - clockNow()), 120);
    char buffer[16];
    // The buffer is larger than the file, so the first read returns the 10 bytes there are and the
    // next returns 0 for the end.
    EXPECT_EQ(fsRead(second, buffer, sizeof buffer), 10);
    EXPECT_EQ(fsRead(second, buffer, sizeof buffer), 0);
    fsClose(first);
    fsClose(second);
    // A folder and a missing file do not open.
    EXPECT_EQ(fsOpenRead(folder.path), invalidFile);
    EXPECT_EQ(fsOpenRead(folder.file("missing").c_str()), invalidFile);
}

TEST(FsWin32, KindsFoldersAndFullPaths) {
    TempFolder folder;
    writeFile(folder.file("a.txt"), "x");
    EXPECT_EQ(fsKindOf(folder.path), fileKindFolder);
    EXPECT_EQ(fsKindOf(folder.file("a.txt").c_str()), fileKindFile);
    EXPECT_EQ(fsKindOf(folder.file("none").c_str()), fileKindNone);
    std::string made = folder.file("logs");
    EXPECT_TRUE(fsCreateFolder(made.c_str()));
    EXPECT_TRUE(fsCreateFolder(made.c_str()));  // exists afterwards: still true
    // The name is taken by a file, so "already exists" alone must not count as success.
    EXPECT_FALSE(fsCreateFolder(folder.file("a.txt").c_str()));
    // TempFolder deletes only files, and a remaining subfolder would keep the whole folder in
    // place.
    RemoveDirectoryA(made.c_str());

    char full[fullPathSize];
    ASSERT_GT(fsFullPath("C:\\K\\x\\..\\y", full, sizeof full), 0);
    EXPECT_STREQ(full, "C:\\K\\y");
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, cwd);
    ASSERT_GT(fsFullPath("htdocs", full, sizeof full), 0);
    // The working directory ends in a backslash only at a drive's root, such as "C:\", where
    // adding another would double it.
    EXPECT_EQ(std::string(full), std::string(cwd) + (cwd[strlen(cwd) - 1] == '\\' ? "" : "\\") + "htdocs");
    // The path has 6 characters and needs 7 bytes.
    EXPECT_EQ(fsFullPath("C:\\abc", full, 6), 0);  // does not fit with its terminator
    EXPECT_EQ(pathSeparator, '\\');
}

TEST(ClockWin32, CalendarOfKnownSeconds) {
    // Weekdays count from Sunday as 0. The rows cover the epoch, the leap day of a century year, a
    // Sunday, and a second beyond the signed 32-bit range, which ends at 2147483647.
    struct {
        int64_t seconds;
        int year, month, day, hour, minute, second, weekday;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        {784111777, 1994, 11, 6, 8, 49, 37, 0},
        {4102444799, 2099, 12, 31, 23, 59, 59, 4},
    };
    for (const auto& c : cases) {
        CalendarTime t;
        ASSERT_TRUE(clockToUtc(c.seconds, &t)) << c.seconds;
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, c.second);
        EXPECT_EQ(t.weekday, c.weekday) << c.seconds;
        // Only success is checked, as the local fields depend on the machine's time zone.
        ASSERT_TRUE(clockToLocal(c.seconds, &t));
    }
    CalendarTime t;
    // Windows file times start at 1601, about 11.6 billion seconds before 1970; this value lies
    // further back.
    EXPECT_FALSE(clockToUtc(-20000000000LL, &t));  // before 1601
    EXPECT_GT(clockNow(), 1700000000);
    uint64_t before = clockMonotonicMs();
    clockSleepMs(1);
    // A coarse tick may not move within one millisecond, so equal readings are accepted.
    EXPECT_GE(clockMonotonicMs(), before);
}

TEST(NetWin32, ListenerAcceptsAndTheAcceptedSocketIsPlain) {
    ASSERT_TRUE(netStartup());
    SocketHandle listener = netOpenListener(0, 40);
    ASSERT_NE(listener, invalidSocket);
    sockaddr_in bound;
    int size = sizeof bound;
    getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&bound), &size);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in target = bound;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    PeerAddress peer;
    SocketHandle accepted = netAccept(listener, &peer);
    ASSERT_NE(accepted, invalidSocket);
    EXPECT_EQ(peer.bytes[0] | (peer.bytes[1] << 8), AF_INET);
    EXPECT_EQ(peer.bytes[4], 127);
    EXPECT_EQ(netWaitReadable(accepted, 50), 0);  // nothing sent yet: time-out
    ASSERT_EQ(send(client, "ping", 4, 0), 4);
    EXPECT_EQ(netWaitReadable(accepted, 2000), 1);
    char buffer[8];
    EXPECT_EQ(netReceiveNow(accepted, buffer, sizeof buffer), 4);
    EXPECT_EQ(netWaitWritable(accepted, 2000), 1);
    EXPECT_EQ(netSendNow(accepted, "pong", 4, false), 4);
    closesocket(client);
    EXPECT_EQ(netWaitReadable(accepted, 2000), 1);
    EXPECT_EQ(netReceiveNow(accepted, buffer, sizeof buffer), -1);  // the peer closed
    netShutdownClose(accepted);
    // The port is taken while the listener lives.
    EXPECT_EQ(netOpenListener(ntohs(bound.sin_port), 40), invalidSocket);
    netClose(listener);
    netCleanup();
}
