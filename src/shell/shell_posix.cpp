// Implements shell.h on POSIX systems: a poll loop on the main thread takes
// the place of the hidden window. Signals play the tray menu: SIGINT and
// SIGTERM the exit command, SIGHUP the settings dialog's save; SIGUSR1 plays
// the system's suspend notice (a sleep hook sends it before the machine
// sleeps), which stops the stream sender.
#include "shell/shell.h"

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/format.h"
#include "foundation/text_buffer.h"
#include "http/digest.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/crypto.h"
#include "platform/diagnostic_output.h"
#include "platform/fs.h"
#include "platform/language.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "settings/settings.h"
#include "settings/setup.h"
#include "shell/acceptor.h"
#include "shell/https.h"
#include "shell/instance.h"
#include "shell/lifecycle.h"
#include "shell/publish.h"
#include "shell/worker_pool.h"

namespace {

const int reapIntervalMs = 5000;
const int nonceIdleMs = 600000;
const int listenBacklog = 40;

// The port the listener holds, for the reload's "port changed" notice.
uint32_t portInUse = 0;

// Self-pipe: signal handlers write one byte naming the command.
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    char command = number == SIGHUP ? 'r' : number == SIGUSR1 ? 's' : 'x';
    int saved = errno;
    ssize_t ignored = write(signalPipe[1], &command, 1);
    (void)ignored;
    errno = saved;
}

bool installSignals() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Tells the service manager how the start and each reload went (systemd's
// Type=notify), so that a start that fails is a failed start rather than
// a unit that runs for a moment: one datagram to $NOTIFY_SOCKET, a path or
// an abstract name ('@'). Without the variable nothing is sent.
void notifyServiceManager(const std::string& state) {
    const char* where = getenv("NOTIFY_SOCKET");
    if (!where || (where[0] != '/' && where[0] != '@')) return;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(where);
    if (length < 2 || length >= sizeof address.sun_path) return;
    memcpy(address.sun_path, where, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    (void)sent;  // a manager that is gone has nobody to tell
    close(fd);
}

// The whole command line as one text, so the instance rule reads it the
// same way as on Windows. "--setup" and "--new-player-key" are the shell's
// own switches, not part of it.
std::string commandLineOf(int argc, char** argv, bool* setupAsked, bool* newKeyAsked) {
    std::string line = "\"";
    line += argc > 0 ? argv[0] : "zentrolink";
    line += "\"";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--setup") == 0) {
            *setupAsked = true;
            continue;
        }
        if (strcmp(argv[i], "--new-player-key") == 0) {
            *newKeyAsked = true;
            continue;
        }
        line += ' ';
        line += argv[i];
    }
    return line;
}

void explainMissingSettings() {
    char full[fullPathSize];
    const char* name = settingsFileName(instanceIndex);
    if (!fsFullPath(name, full, sizeof full)) snprintf(full, sizeof full, "%s", name);
    fprintf(stderr,
            "zentrolink: no settings file: %s\n"
            "Create it by running 'zentrolink --setup%s' in this folder from a terminal,\n"
            "or write it by hand (see README.md).\n",
            full, instanceIndex > 0 ? (std::string(" -") + std::to_string(instanceIndex + 1)).c_str() : "");
}

// After a setup on its own, the person needs the command that serves with
// what was written, from the folder it was written in.
void tellNextCommand(const char* program) {
    RemoteSettings settings = settingsCopy();
    char folder[fullPathSize];
    if (!getcwd(folder, sizeof folder)) formatText(folder, sizeof folder, ".");
    std::string instance = instanceIndex > 0 ? " -" + std::to_string(instanceIndex + 1) : "";
    // Positional arguments: the two languages put the folder and the
    // command in different orders.
    printf(spoken({"次に %3$s で '%1$s%2$s' を実行し、http://127.0.0.1:%4$u/ を開いてください\n"
                   "（ユーザーサービスとして動いている場合は 'systemctl --user restart zentrolink'）。\n",
                   "Next: run '%1$s%2$s' in %3$s, then open http://127.0.0.1:%4$u/\n"
                   "(or 'systemctl --user restart zentrolink' where it runs as the user service).\n"}),
           program, instance.c_str(), folder, settings.httpPort);
}

// Why the key file did not open the stored password, looked at as the
// key reader looks at it: the person fixing it needs the one real cause.
const char* keyFileProblem(const char* keyPath) {
    struct stat info;
    if (lstat(keyPath, &info) != 0) return "is missing";
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 || info.st_size != 32)
        return "is not a 32-byte file of this user with mode 0600";
    return "holds another key than the one the password was stored with";
}

// Said once per load that meets it; every request is refused meanwhile.
void explainUnusablePassword() {
    if (!storedPasswordUnusable()) return;
    std::string keyPath = std::string(settingsFileName(instanceIndex)) + ".key";
    fprintf(stderr,
            "zentrolink: the stored PASSWORD in %s cannot be opened: its key file %s %s.\n"
            "Every request is refused until the password is set again: run 'zentrolink --setup%s'\n"
            "in this folder.\n",
            settingsFileName(instanceIndex), keyPath.c_str(), keyFileProblem(keyPath.c_str()),
            instanceIndex > 0 ? (std::string(" -") + std::to_string(instanceIndex + 1)).c_str() : "");
}

// A document root that is not there answers every page 404 without a word
// anywhere; an access log that cannot be opened loses every line. Both are
// said once per load, on standard error.
void explainUnusablePaths() {
    RemoteSettings settings = settingsCopy();
    struct stat info;
    if (stat(settings.documentRoot, &info) != 0 || !S_ISDIR(info.st_mode)) {
        fprintf(stderr,
                "zentrolink: DOCUMENTROOT %s is not a folder: every page of the web front end will be\n"
                "answered 404 Not Found. Point DOCUMENTROOT in %s at the front end's folder.\n",
                settings.documentRoot, settingsFileName(instanceIndex));
    }
    // Opened as a request would open it (never waiting, as for a FIFO
    // nobody reads); the file exists from now on.
    int log = open(settings.logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    bool regular = log >= 0 && fstat(log, &info) == 0 && S_ISREG(info.st_mode);
    if (log < 0 && errno != ENXIO) {
        fprintf(stderr, "zentrolink: the access log %s cannot be opened (%s): nothing will be logged.\n",
                settings.logFile, strerror(errno));
    } else if (!regular) {
        fprintf(stderr, "zentrolink: the access log %s is not a regular file: nothing will be logged.\n",
                settings.logFile);
    }
    if (log >= 0) close(log);
}

// Why `path` is not a folder, in words.
const char* whyNotFolder(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return strerror(errno);
    return "it is a file";
}

// Without Korvane's database and channel file every list is empty and the
// page shows an empty guide, with nothing anywhere saying why: each missing
// file is named where it was looked for, once per load.
void explainHostFolder() {
    RemoteSettings settings = settingsCopy();
    HostPaths paths = hostPathsCopy();
    const char* ini = settingsFileName(instanceIndex);
    struct stat info;
    if (settings.hostFolder[0] && (stat(settings.hostFolder, &info) != 0 || !S_ISDIR(info.st_mode))) {
        const char* why = whyNotFolder(settings.hostFolder);
        fprintf(stderr,
                "zentrolink: KORVANEPATH %s in %s is not a folder (%s):\n"
                "the guide, the reservations and the rules will be empty. Point KORVANEPATH at Korvane's\n"
                "folder, then reload (SIGHUP).\n",
                settings.hostFolder, ini, why);
        return;
    }
    const char16_t* files[3] = {paths.databasePath, paths.channelFilePath, paths.hostSettingsPath};
    const char* roles[3] = {"Korvane's database", "Korvane's channel file",
                            "Korvane's settings file; its display defaults are used"};
    std::string missing;
    bool guideMissing = false;
    for (int i = 0; i < 3; ++i) {
        TextBuffer name;
        initText(&name, nullptr);
        if (!codepageFromWide(files[i], &name)) continue;
        errno = 0;
        bool there = stat(textOf(&name), &info) == 0 && S_ISREG(info.st_mode);
        if (!there) {
            char full[fullPathSize];
            if (!fsFullPath(textOf(&name), full, sizeof full)) formatText(full, sizeof full, "%s", textOf(&name));
            missing += std::string("  ") + full + " (" + roles[i] + "): " +
                       (errno ? strerror(errno) : "not a file") + "\n";
            if (i < 2) guideMissing = true;
        }
        freeText(&name);
    }
    if (missing.empty()) return;
    if (settings.hostFolder[0]) {
        fprintf(stderr, "zentrolink: Korvane's folder %s (KORVANEPATH in %s) lacks\n%s", settings.hostFolder, ini,
                missing.c_str());
    } else {
        fprintf(stderr,
                "zentrolink: KORVANEPATH is not set in %s, so Korvane's files are looked for in the working\n"
                "folder, which lacks\n%s",
                ini, missing.c_str());
    }
    if (guideMissing)
        fprintf(stderr, "The guide, the reservations and the rules will be empty. Point KORVANEPATH at Korvane's\n"
                        "folder, then reload (SIGHUP).\n");
}

// The program listening on TCP `port`, as "name (process N)", found by the
// socket's inode in /proc/net/tcp{,6} and the descriptors of the processes
// this user may look into; empty when it cannot be told (another user's).
std::string portHolder(uint16_t port) {
    std::string inodes;  // " inode " for each listening socket on the port
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* file = fopen(table, "re");
        if (!file) continue;
        char line[512];
        while (fgets(line, sizeof line, file)) {
            char local[128];
            unsigned state = 0;
            unsigned long inode = 0;
            if (sscanf(line, " %*d: %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
            const char* colon = strrchr(local, ':');
            if (!colon || state != 0x0A || strtoul(colon + 1, nullptr, 16) != port || inode == 0) continue;
            inodes += " " + std::to_string(inode) + " ";
        }
        fclose(file);
    }
    if (inodes.empty()) return "";
    DIR* processes = opendir("/proc");
    if (!processes) return "";
    std::string found;
    while (dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* descriptors = opendir(fdFolder.c_str());
        if (!descriptors) continue;
        bool holds = false;
        while (dirent* fd = readdir(descriptors)) {
            char target[64];
            std::string link = fdFolder + "/" + fd->d_name;
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 9) continue;
            target[length] = 0;
            if (strncmp(target, "socket:[", 8) != 0) continue;
            std::string inode(target + 8, static_cast<size_t>(length) - 9);
            if (inodes.find(" " + inode + " ") != std::string::npos) {
                holds = true;
                break;
            }
        }
        closedir(descriptors);
        if (!holds) continue;
        char name[64] = "";
        FILE* comm = fopen((std::string("/proc/") + entry->d_name + "/comm").c_str(), "re");
        if (comm) {
            if (fgets(name, sizeof name, comm)) name[strcspn(name, "\n")] = 0;
            fclose(comm);
        }
        found = std::string(name[0] ? name : "a program") + " (process " + entry->d_name + ")";
        break;
    }
    closedir(processes);
    return found;
}

// A port that cannot be opened stops the start: the person needs the
// reason, and for a port in use the program that holds it.
void explainListenerFailure(uint16_t port, int why) {
    const char* ini = settingsFileName(instanceIndex);
    fprintf(stderr, "zentrolink: %s (port %u): ",
            spoken({"待ち受けポートが準備できませんでした", "The port could not be opened for listening"}),
            static_cast<unsigned>(port));
    if (why == EADDRINUSE) {
        std::string holder = portHolder(port);
        if (!holder.empty()) {
            fprintf(stderr, "it is in use by %s.\n", holder.c_str());
        } else {
            fprintf(stderr, "it is in use by another program (one this user cannot look into).\n");
        }
        fprintf(stderr, "Stop that program, or choose another HTTPPORT in %s.\n", ini);
    } else if (why == EACCES) {
        fprintf(stderr, "%s: ports below 1024 need privileges.\nChoose HTTPPORT 1024 or above in %s.\n",
                strerror(why), ini);
    } else {
        fprintf(stderr, "%s.\n", strerror(why));
    }
}

// The port number of HTTPPORT, or 0 when it names none (a value that is
// not a number reads as 0; the listener would then take any free port).
uint16_t usablePort(uint32_t httpPort) {
    return httpPort >= 1 && httpPort <= 65535 ? static_cast<uint16_t>(httpPort) : 0;
}

// How a POSIX user tries HTTPS again, at the end of its messages.
const char httpsRetry[] = "Correct them and reload (SIGHUP).";

// Each line of `text` on standard error, after the program's name.
void printReportLines(const TextBuffer* text) {
    for (const char* line = textOf(text); *line;) {
        const char* end = strchr(line, '\n');
        int length = end ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
        fprintf(stderr, "zentrolink: %.*s\n", length, line);
        line += length + (end ? 1 : 0);
    }
}

// Loads and publishes (lifecycle.h), then says what the file holds that
// the user must know: a refusal, ignored or cut entries, a stored password
// that did not open.
SettingsLoad loadAndPublish() {
    SettingsReport report;
    initText(&report.refusal, nullptr);
    initText(&report.warnings, nullptr);
    SettingsLoad result = loadAndPublishSettings(&report);
    printReportLines(&report.warnings);
    printReportLines(&report.refusal);
    freeText(&report.refusal);
    freeText(&report.warnings);
    if (result == settingsLoaded) explainUnusablePassword();
    return result;
}

void reloadSettingsFile();

// --new-player-key: a new key in the settings file, which the running
// server takes at its next reload (SIGHUP); what used the old key is cut
// off then. The key is shown once, here, for the player's address.
int replacePlayerKey(bool loaded) {
    const char* name = settingsFileName(instanceIndex);
    if (!loaded) {
        explainMissingSettings();
        return 2;
    }
    if (storedPasswordUnusable()) {
        fprintf(stderr, "zentrolink: the stored password does not open; run 'zentrolink --setup' first\n");
        return 1;
    }
    RemoteSettings settings = settingsCopy();
    bool done = drawPlayerKey(&settings) && saveSettings(&settings, instanceIndex);
    if (done) {
        printf("A new player key is in %s: %s\n"
               "Players that cannot log in use key=%s in /iptv/ addresses. A running Zentrolink\n"
               "takes it when it re-reads its settings (SIGHUP); the old key stops working then.\n",
               name, settings.playerKey, settings.playerKey);
    } else {
        fprintf(stderr, "zentrolink: %s could not be written; the old player key stays\n", name);
    }
    wipeSecret(&settings, sizeof settings);
    return done ? 0 : 1;
}

void reloadSettings() {
    // The manager holds "reloading" until READY=1 comes back, so that
    // `systemctl reload` returns once the new settings are in force.
    notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(clockMonotonicUs()));
    reloadSettingsFile();
    notifyServiceManager("READY=1");
}

void reloadSettingsFile() {
    SettingsLoad result = loadAndPublish();
    if (result != settingsLoaded) {
        // The defaults have no user name: falling back to them would serve
        // every request unchecked. The running settings stay instead.
        fprintf(stderr, "zentrolink: settings file %s %s; the running settings stay\n",
                settingsFileName(instanceIndex), result == settingsRefused ? "refused" : "could not be read");
        return;
    }
    RemoteSettings reloaded = settingsCopy();
    uint32_t newPort = reloaded.httpPort;
    diagnosticPrintf("settings reloaded from %s\n", settingsFileName(instanceIndex));
    explainUnusablePaths();
    explainHostFolder();
    reloadHttps(reloaded, portInUse, httpsRetry, nullptr, 0);
    // Against the port the listener holds: a file edited twice before a
    // restart still names the change that the restart makes.
    if (usablePort(newPort) == 0) {
        fprintf(stderr,
                "zentrolink: HTTPPORT=%u in %s is not a port from 1 to 65535; still listening on port %u,\n"
                "and a restart would refuse to start\n",
                newPort, settingsFileName(instanceIndex), portInUse);
    } else if (newPort != portInUse) {
        fprintf(stderr, "zentrolink: port changed from %u to %u: restart Zentrolink to listen on the new port\n",
                portInUse, newPort);
    }
}

void stopStreamSenderForSuspend() {
    SuspendOutcome outcome = suspendShell();
    if (outcome != suspendNoSender)
        diagnosticPrintf("suspend: stream sender %s\n", outcome == suspendSenderRunning ? "still running" : "stopped");
}

int serve(SocketHandle listener) {
    uint64_t now = clockMonotonicMs();
    uint64_t nextReap = now + reapIntervalMs;
    uint64_t nonceDue = 0;  // 0: nonce timer off until the first connection
    for (;;) {
        now = clockMonotonicMs();
        uint64_t next = nextReap;
        if (nonceDue && nonceDue < next) next = nonceDue;
        int timeout = next > now ? static_cast<int>(next - now) : 0;
        pollfd entries[3];
        entries[0].fd = static_cast<int>(listener);
        entries[0].events = POLLIN;
        entries[0].revents = 0;
        entries[1].fd = signalPipe[0];
        entries[1].events = POLLIN;
        entries[1].revents = 0;
        // A negative descriptor is passed over: no HTTPS port.
        entries[2].fd = static_cast<int>(httpsListener());
        entries[2].events = POLLIN;
        entries[2].revents = 0;
        int ready = poll(entries, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            diagnosticPrintf("sock error(%d)\n", errno);
            clockSleepMs(10);
        }
        if (ready > 0 && (entries[1].revents & POLLIN)) {
            char command;
            bool quit = false;
            while (read(signalPipe[0], &command, 1) == 1) {
                if (command == 'x') quit = true;
                if (command == 'r') reloadSettings();
                if (command == 's') stopStreamSenderForSuspend();
            }
            if (quit) return 0;
        }
        for (int i : {0, 2}) {
            if (ready <= 0 || !(entries[i].revents & POLLIN)) continue;
            // The listener of entry 2 may have been opened by a reload above.
            SocketHandle from = i == 0 ? listener : httpsListener();
            if (from == invalidSocket || entries[i].fd != static_cast<int>(from)) continue;
            if (acceptConnection(from, i == 0 ? nullptr : httpsKeys())) {
                nonceDue = clockMonotonicMs() + nonceIdleMs;
            } else {
                // The pending connection stays (out of descriptors, say): pause
                // instead of spinning on a listener that stays readable.
                clockSleepMs(10);
            }
        }
        now = clockMonotonicMs();
        if (now >= nextReap) {
            reapWorkers();
            nextReap = now + reapIntervalMs;
        }
        if (nonceDue && now >= nonceDue) {
            nonceDue = 0;
            renewNonce();
        }
    }
}

}  // namespace

static const Spoken cryptoError = {"暗号化ライブラリを初期化できません", "The cryptographic library cannot be started"};

int runShell(int argc, char** argv) {
    // Trace lines go out at once, so a watcher sees them in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool setupAsked = false;
    bool newKeyAsked = false;
    std::string commandLine = commandLineOf(argc, argv, &setupAsked, &newKeyAsked);
    threadSetEndAction(tlsThreadEnd);
    if (!netStartup()) {
        fprintf(stderr, "%s\n", spoken({"WinSock2ライブラリを初期化できません", "The network library cannot be started"}));
        return 0;
    }
    if (!cryptoStartup()) {
        // Without random bytes there is no nonce worth the name; a server
        // that challenged with a fixed one would be open to replays.
        fprintf(stderr, "%s\nzentrolink: no cryptographic random source (getrandom failed); not starting\n",
                spoken(cryptoError));
        netCleanup();
        return 1;
    }
    parseInstanceIndex(commandLine.c_str());
    if (!installSignals()) return 1;
    startShell();
    if (!renewNonce()) {
        fprintf(stderr, "%s\nzentrolink: no random bytes for the digest nonce; not starting\n", spoken(cryptoError));
        cryptoCleanup();
        netCleanup();
        return 1;
    }
    SettingsLoad load = loadAndPublish();
    bool loaded = load == settingsLoaded;
    if (!loaded) publishSettings();
    if (newKeyAsked) {
        int code = replacePlayerKey(loaded);
        cryptoCleanup();
        netCleanup();
        return code;
    }
    if (load == settingsRefused && !setupAsked) {
        // A login the file meant to set but that would not be read: serving
        // without it would open the server to everyone.
        fprintf(stderr, "zentrolink: not starting; correct the line, or run 'zentrolink --setup%s' in this folder\n",
                instanceIndex > 0 ? (std::string(" -") + std::to_string(instanceIndex + 1)).c_str() : "");
        cryptoCleanup();
        netCleanup();
        return 2;
    }
    if (setupAsked) {
        int saved = runConsoleSetup(instanceIndex);
        if (saved) tellNextCommand(argc > 0 ? argv[0] : "zentrolink");
        cryptoCleanup();
        netCleanup();
        return saved ? 0 : 1;
    }
    if (!loaded) {
        if (!isatty(STDIN_FILENO)) {
            explainMissingSettings();
            return 2;
        }
        if (!runConsoleSetup(instanceIndex)) {
            // A cancelled first setup ends the program before any port opens;
            // nothing was written, which is no success.
            cryptoCleanup();
            netCleanup();
            return 1;
        }
        publishSettings();
    }

    RemoteSettings settings = settingsCopy();
    uint16_t port = usablePort(settings.httpPort);
    if (port == 0) {
        // Port 0 would let the system choose one nobody knows, and a value
        // above 65535 would be cut to some other port: neither is asked for.
        fprintf(stderr,
                "zentrolink: HTTPPORT in %s is not a port from 1 to 65535 (it reads as %u).\n"
                "Correct it, or run 'zentrolink --setup%s' in this folder.\n",
                settingsFileName(instanceIndex), settings.httpPort,
                instanceIndex > 0 ? (std::string(" -") + std::to_string(instanceIndex + 1)).c_str() : "");
        cryptoCleanup();
        netCleanup();
        return 2;
    }
    explainUnusablePaths();
    explainHostFolder();
    SocketHandle listener = netOpenListener(port, listenBacklog);
    if (listener == invalidSocket) {
        int why = errno;
        explainListenerFailure(port, why);
        cryptoCleanup();
        netCleanup();
        return 1;
    }
    portInUse = ntohs(netLocalPort(listener));
    std::string instanceText = instanceIndex > 0 ? " (instance " + std::to_string(instanceIndex + 1) + ")" : "";
    // Whether a login guards the port is the first thing to know about it.
    diagnosticPrintf("Zentrolink %s%s listening on port %u, %s\n", ZL_VERSION, instanceText.c_str(), portInUse,
           settings.userName[0] ? "login on"
                                : "login OFF: no USERNAME is set, so anyone who reaches the port is served");
    startHttps(settings, portInUse, httpsRetry, nullptr, 0);
    notifyServiceManager("READY=1\nSTATUS=listening on port " + std::to_string(portInUse));

    int code = serve(listener);
    notifyServiceManager("STOPPING=1");

    // Ordered shutdown, as the tray menu's exit command does it.
    netClose(listener);
    closeHttpsListener();
    stopShell();
    releaseHttpsKeys();
    cryptoCleanup();
    netCleanup();
    return code;
}
