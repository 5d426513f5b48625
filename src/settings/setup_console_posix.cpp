// Implements setup.h on POSIX terminals: the settings dialog's fields asked
// one by one, checked with the dialog's rules and messages.
#include "settings/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/format.h"
#include "korvane/host_link.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/language.h"
#include "settings/settings.h"

static const Spoken portError = {"1 以上の数値を入力して下さい", "Enter a number of 1 or more"};
// The dialog stops at the 32-bit limit; a listener here takes only the
// ports there are, so a larger number is refused rather than cut short.
static const Spoken portRangeError = {"65535 以下の数値を入力して下さい (port numbers run from 1 to 65535)",
                                      "Enter a number of 65535 or less (port numbers run from 1 to 65535)"};
static const Spoken userNameError = {"ユーザー名を入力して下さい", "Enter a user name"};
static const Spoken passwordError = {"パスワードを入力して下さい", "Enter a password"};
static const Spoken mismatchError = {"パスワードが一致しません", "The passwords do not match"};
// The fields hold 63 bytes; UTF-8 takes three for most Japanese characters.
static const Spoken userNameLengthError = {"ユーザー名は 63 バイトまでです (日本語ではおよそ 21 文字)",
                                           "The user name may be at most 63 bytes (about 21 Japanese characters)"};
static const Spoken passwordLengthError = {"パスワードは 63 バイトまでです (日本語ではおよそ 21 文字)",
                                           "The password may be at most 63 bytes (about 21 Japanese characters)"};
// An answer longer than a field is read whole enough to be refused, never cut.
static const size_t loginAnswerSize = 256;
static const size_t loginFieldLimit = 63;
static const Spoken hostFolderError = {"Korvaneの場所を指定して下さい", "Enter Korvane's folder"};
static const Spoken portWarning = {"ポート番号を変更した場合はZentrolinkを再起動して下さい",
                                   "If you changed the port number, restart Zentrolink"};
static const Spoken contentError = {"指定したパスにWEBコンテンツが見つかりません", "No web content was found at that path"};
static const Spoken databaseError = {"指定したパスにデータベースファイルが見つかりません",
                                     "No database file was found at that path"};
static const Spoken channelFileError = {"指定したパスにチャンネル情報ファイルが見つかりません",
                                        "No channel file was found at that path"};

// Ctrl-C, SIGTERM and a hang-up end the setup without writing anything.
// The handler writes a byte into a pipe that every read also waits on, so
// a signal arriving just before a read cannot be missed.
static volatile sig_atomic_t interrupted = 0;
static int stopPipe[2] = {-1, -1};

static void onStopSignal(int) {
    int saved = errno;
    interrupted = 1;
    char byte = 's';
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

static const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
static const int stopSignalCount = static_cast<int>(sizeof stopSignals / sizeof stopSignals[0]);

// Installs the stop handlers; `previous` receives what they replace.
static bool catchStopSignals(struct sigaction* previous) {
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction catcher;
    memset(&catcher, 0, sizeof catcher);
    catcher.sa_handler = onStopSignal;
    sigemptyset(&catcher.sa_mask);
    // No SA_RESTART: a read in progress returns at once.
    interrupted = 0;
    for (int i = 0; i < stopSignalCount; ++i) sigaction(stopSignals[i], &catcher, &previous[i]);
    return true;
}

static void releaseStopSignals(const struct sigaction* previous) {
    for (int i = 0; i < stopSignalCount; ++i) sigaction(stopSignals[i], &previous[i], nullptr);
    close(stopPipe[0]);
    close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
}

// Waits for one byte of input; false at end of input, on an error or when
// a stop signal came.
static bool readByte(char* byte) {
    for (;;) {
        if (interrupted) return false;
        pollfd entries[2];
        entries[0].fd = STDIN_FILENO;
        entries[0].events = POLLIN;
        entries[0].revents = 0;
        entries[1].fd = stopPipe[0];
        entries[1].events = POLLIN;
        entries[1].revents = 0;
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || entries[1].revents != 0) return false;
        if (entries[0].revents == 0) continue;
        ssize_t count = read(STDIN_FILENO, byte, 1);
        if (count < 0 && errno == EINTR) continue;
        return count == 1;
    }
}

static void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

static void showError(const Spoken& text) {
    printf("%s: %s\n", spoken({"エラー", "Error"}), spoken(text));
    fflush(stdout);
}

// Reads one answer from the terminal without its line end. Bytes past
// `size` - 1 are dropped, as a dialog field keeps only what fits. False at
// end of input or on Ctrl-C.
static bool readAnswer(char* out, size_t size) {
    size_t length = 0;
    for (;;) {
        char byte;
        if (!readByte(&byte)) return false;
        if (byte == '\n') break;
        if (length + 1 < size) out[length++] = byte;
    }
    if (length > 0 && out[length - 1] == '\r') --length;
    // A cut must not leave half a UTF-8 character behind.
    if (length + 1 >= size) {
        size_t start = length;
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(out[start - 1]);
            size_t whole = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (length - (start - 1) < whole) length = start - 1;
        }
    }
    out[length] = 0;
    return true;
}

// Asks with the current value in brackets; Enter keeps it.
static bool ask(const Spoken& label, const char* current, char* out, size_t size) {
    printf("%s [%s]: ", spoken(label), current);
    fflush(stdout);
    if (!readAnswer(out, size)) return false;
    if (!out[0]) formatText(out, size, "%s", current);
    return true;
}

// The same with echo off; the current value is not shown. Echo goes off
// before the prompt appears, so nothing typed after it is ever shown.
static bool askSecret(const Spoken& label, const char* current, char* out, size_t size) {
    termios saved;
    bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    if (current[0]) {
        printf("%s [Enter: %s]: ", spoken(label), spoken({"変更しない", "keep"}));
    } else {
        printf("%s: ", spoken(label));
    }
    fflush(stdout);
    bool answered = readAnswer(out, size);
    if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    say("\n");
    if (answered && !out[0]) formatText(out, size, "%s", current);
    return answered;
}

// The dialog's number reading: unsigned decimal digits only, then read as
// signed 32-bit, which must be at least 1. `tooLarge` tells a number past
// the last port from one that is no number at all.
static bool readPort(const char* text, uint32_t* port, bool* tooLarge) {
    *tooLarge = false;
    while (*text == ' ') ++text;
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == ' ') --length;
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    if (static_cast<int32_t>(static_cast<uint32_t>(value)) < 1) return false;
    if (value > 65535) {
        *tooLarge = true;
        return false;
    }
    *port = static_cast<uint32_t>(value);
    return true;
}

static bool askPort(uint32_t* port) {
    char current[16], answer[64];
    formatText(current, sizeof current, "%u", *port);
    for (;;) {
        if (!ask({"待受けポート番号", "Port to listen on"}, current, answer, sizeof answer)) return false;
        bool tooLarge;
        if (readPort(answer, port, &tooLarge)) return true;
        showError(tooLarge ? portRangeError : portError);
    }
}

static bool holdsFrontEnd(const char* folder) {
    char index[fullPathSize];
    return fsJoinPath(folder, "index.html", index, sizeof index) > 0 && access(index, R_OK) == 0;
}

// An installed program keeps its front end in share/zentrolink/htdocs beside
// its bin folder (make install, the package). When the folder on offer holds
// no front end, as in a fresh working folder, that one is offered instead,
// so a person pressing Enter gets a document root that serves.
static void offerInstalledFrontEnd(char* documentRoot, size_t size) {
    if (holdsFrontEnd(documentRoot)) return;
    char program[fullPathSize];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return;
    program[length] = '\0';
    char* slash = strrchr(program, '/');
    if (!slash) return;
    *slash = '\0';  // the bin folder, or build/linux in a build tree
    char offered[fullPathSize];
    // A program run from its build tree (build/linux/zentrolink) offers the
    // tree's own front end, as the try-out needs.
    if (formatText(offered, sizeof offered, "%s/../../htdocs", program) > 0 && holdsFrontEnd(offered) &&
        fsFullPath(offered, documentRoot, static_cast<int>(size)) > 0) {
        return;
    }
    slash = strrchr(program, '/');
    if (!slash || strcmp(slash, "/bin") != 0) return;
    *slash = '\0';  // the prefix
    if (formatText(offered, sizeof offered, "%s/share/zentrolink/htdocs", program) <= 0) return;
    if (holdsFrontEnd(offered)) formatText(documentRoot, size, "%s", offered);
}

// A typed folder is checked as the dialog's folder browser checks its
// choice; the value already held is kept as it is.
static bool askContentFolder(char* documentRoot, size_t size) {
    char answer[fullPathSize];
    for (;;) {
        if (!ask({"コンテンツの場所", "Web content folder"}, documentRoot, answer, sizeof answer)) return false;
        // Enter keeps the folder on offer only when it serves: a folder
        // without the front end would answer every page 404.
        if (strcmp(answer, documentRoot) == 0 && holdsFrontEnd(documentRoot)) return true;
        char full[fullPathSize], index[fullPathSize];
        FILE* page = nullptr;
        if (fsFullPath(answer, full, sizeof full) > 0 && fsJoinPath(full, "index.html", index, sizeof index) > 0) {
            page = fopen(index, "rb");
        }
        if (page) {
            fclose(page);
            formatText(documentRoot, size, "%s", full);
            return true;
        }
        char shown[fullPathSize];
        if (fsFullPath(answer, shown, sizeof shown) <= 0) formatText(shown, sizeof shown, "%s", answer);
        printf("%s: %s (%s/index.html)\n", spoken({"エラー", "Error"}), spoken(contentError), shown);
        fflush(stdout);
    }
}

// The checks of the dialog's Korvane-folder browser; the message to show,
// or null when the folder holds the files.
static const Spoken* checkHostFolder(const char* full, int instanceIndex) {
    char database[fullPathSize], channelFile[fullPathSize], hostSettings[fullPathSize];
    // Korvane's settings file must fit as well, or the folder could not be stored.
    if (hostFilePath(full, instanceIndex, hostDatabaseFile, database, sizeof database) == 0 ||
        hostFilePath(full, instanceIndex, hostChannelFile, channelFile, sizeof channelFile) == 0 ||
        hostFilePath(full, instanceIndex, hostSettingsFile, hostSettings, sizeof hostSettings) == 0) {
        return &databaseError;
    }
    if (fsKindOf(database) != fileKindFile) return &databaseError;
    FILE* channels = fopen(channelFile, "r");
    if (!channels) return &channelFileError;
    fclose(channels);
    return nullptr;
}

static bool askHostFolder(char* hostFolder, size_t size, int instanceIndex) {
    char answer[fullPathSize];
    for (;;) {
        if (!ask({"Korvaneの場所", "Korvane's folder"}, hostFolder, answer, sizeof answer)) return false;
        if (!answer[0]) {
            showError(hostFolderError);
            continue;
        }
        if (strcmp(answer, hostFolder) == 0) return true;
        char full[fullPathSize];
        const Spoken* problem =
            fsFullPath(answer, full, sizeof full) > 0 ? checkHostFolder(full, instanceIndex) : &databaseError;
        if (!problem) {
            formatText(hostFolder, size, "%s", full);
            return true;
        }
        showError(*problem);
    }
}

static bool askUserName(char* userName, size_t size) {
    char answer[loginAnswerSize];
    for (;;) {
        if (!ask({"ユーザー名 (最大63バイト)", "User name (up to 63 bytes)"}, userName, answer, sizeof answer)) return false;
        if (strlen(answer) > loginFieldLimit) {
            showError(userNameLengthError);
            continue;
        }
        if (answer[0]) {
            formatText(userName, size, "%s", answer);
            return true;
        }
        showError(userNameError);
    }
}

// Both password fields; a mismatch asks both again, since either may hold
// the typing error.
static bool askPasswords(char* password, size_t size) {
    char first[loginAnswerSize], second[loginAnswerSize];
    bool askFirst = true;
    for (;;) {
        if (askFirst && !askSecret({"パスワード (最大63バイト)", "Password (up to 63 bytes)"}, password, first, sizeof first)) return false;
        if (!first[0]) {
            showError(passwordError);
            continue;
        }
        if (strlen(first) > loginFieldLimit) {
            showError(passwordLengthError);
            askFirst = true;
            continue;
        }
        if (!askSecret({"パスワード (確認)", "Password (again)"}, password, second, sizeof second)) return false;
        if (!second[0]) {
            showError(passwordError);
            askFirst = false;
            continue;
        }
        if (strcmp(first, second) != 0) {
            showError(mismatchError);
            askFirst = true;
            continue;
        }
        formatText(password, size, "%s", first);
        wipeSecret(first, sizeof first);
        wipeSecret(second, sizeof second);
        return true;
    }
}

// Writes the answers and says where. A folder that cannot be written is
// named with the reason, and the answers are kept: Enter tries again (after
// the folder was mended elsewhere), a folder typed writes there instead.
// False only when the person cancels.
static bool saveSettingsTold(RemoteSettings* next, const HostPaths* paths, int instanceIndex) {
    const char* name = settingsFileName(instanceIndex);
    for (;;) {
        char folder[fullPathSize];
        if (!getcwd(folder, sizeof folder)) formatText(folder, sizeof folder, ".");
        errno = 0;
        if (saveSettings(next, instanceIndex)) {
            storeSettings(next, paths);
            if (next->password[0]) {
                printf(spoken({"設定を %1$s/%2$s に、パスワードの鍵を %2$s.key に書き込みました。\n",
                               "Wrote the settings to %1$s/%2$s (the password's key to %2$s.key).\n"}),
                       folder, name);
            } else {
                printf(spoken({"設定を %s/%s に書き込みました。\n", "Wrote the settings to %s/%s.\n"}), folder, name);
            }
            return true;
        }
        int why = errno;
        printf(spoken({"エラー: %s/%s に書き込めませんでした: %s。設定はまだ保存されていません。\n",
                       "Error: %s/%s could not be written: %s. The settings are not saved yet.\n"}),
               folder, name, why ? strerror(why) : spoken({"理由は不明です", "no reason given"}));
        say(spoken({"Enter でもう一度書き込み、別のフォルダーに書くにはその場所を入力します。Ctrl-D または Ctrl-C で中止します: ",
                    "Enter tries again; type a folder to write there instead; Ctrl-D or Ctrl-C cancels: "}));
        char answer[fullPathSize];
        if (!readAnswer(answer, sizeof answer)) return false;
        if (answer[0] && chdir(answer) != 0) {
            printf(spoken({"エラー: フォルダー %s を開けません: %s\n", "Error: cannot open the folder %s: %s\n"}), answer,
                   strerror(errno));
        }
    }
}

int runConsoleSetup(int instanceIndex) {
    if (!isatty(STDIN_FILENO)) {
        fprintf(stderr,
                "zentrolink: setup needs a terminal: run it from one, or write %s by hand (see README.md)\n",
                settingsFileName(instanceIndex));
        return 0;
    }
    struct sigaction previous[stopSignalCount];
    if (!catchStopSignals(previous)) return 0;

    if (instanceIndex > 0) {
        printf("%s(%u)\n", spoken({"SETUPダイアログ", "Zentrolink setup"}), static_cast<unsigned>(instanceIndex) + 1);
    } else {
        printf("%s\n", spoken({"SETUPダイアログ", "Zentrolink setup"}));
    }
    say(spoken({"Enter で [ ] 内の値のまま、Ctrl-D または Ctrl-C で中止します。\n",
                "Enter keeps the value in [ ]; Ctrl-D or Ctrl-C cancels.\n"}));

    // Filled on a copy: nothing is stored unless every answer is in and the
    // file is written.
    RemoteSettings next = settingsCopy();
    HostPaths paths = hostPathsCopy();
    uint32_t port = next.httpPort;
    char hostFolder[fullPathSize];
    formatText(hostFolder, sizeof hostFolder, "%s", next.hostFolder);
    offerInstalledFrontEnd(next.documentRoot, sizeof next.documentRoot);
    bool answered = askPort(&port) && askContentFolder(next.documentRoot, sizeof next.documentRoot) &&
                    askHostFolder(hostFolder, sizeof hostFolder, instanceIndex) &&
                    askUserName(next.userName, sizeof next.userName) &&
                    askPasswords(next.password, sizeof next.password);
    if (!answered) {
        releaseStopSignals(previous);
        say("\n");
        fprintf(stderr, "zentrolink: setup cancelled, nothing written\n");
        wipeSecret(next.password, sizeof next.password);
        return 0;
    }

    // The restart matters only to a Zentrolink that may be running with the
    // old file; a first setup has none.
    bool hadFile = fsKindOf(settingsFileName(instanceIndex)) == fileKindFile;
    if (hadFile && port != next.httpPort) {
        printf("%s: %s\n", spoken({"警告", "Warning"}), spoken(portWarning));
        fflush(stdout);
    }
    next.httpPort = port;
    // The folder was checked when it was typed; it fits, or it was refused.
    deriveHostFolder(hostFolder, instanceIndex, &next, &paths);
    bool saved = saveSettingsTold(&next, &paths, instanceIndex);
    releaseStopSignals(previous);
    if (!saved) {
        say("\n");
        fprintf(stderr, "zentrolink: setup cancelled, nothing written\n");
    }
    wipeSecret(next.password, sizeof next.password);
    return saved ? 1 : 0;
}
