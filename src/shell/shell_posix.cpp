// Implements shell.h on POSIX systems: a poll loop on the main thread takes
// the place of the hidden window. Signals play the tray menu: SIGINT and
// SIGTERM the exit command, SIGHUP the settings dialog's save; SIGUSR1 plays
// the system's suspend notice (a sleep hook sends it before the machine
// sleeps), which stops the stream sender.
#include "shell/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "http/digest.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/language.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "settings/settings.h"
#include "settings/setup.h"
#include "shell/acceptor.h"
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

// The HTTPS port, when it is open, and the certificate and key it serves
// with (a reload may replace them; sessions keep the ones they began with).
SocketHandle tlsListener = invalidSocket;
uint32_t tlsPortInUse = 0;
TlsKeys* tlsKeys = nullptr;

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
    // Opened as a request would open it; the file exists from now on.
    int log = open(settings.logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (log < 0) {
        fprintf(stderr, "zentrolink: the access log %s cannot be opened (%s): nothing will be logged.\n",
                settings.logFile, strerror(errno));
    } else {
        close(log);
    }
}

// The port number of HTTPPORT, or 0 when it names none (a value that is
// not a number reads as 0; the listener would then take any free port).
uint16_t usablePort(uint32_t httpPort) {
    return httpPort >= 1 && httpPort <= 65535 ? static_cast<uint16_t>(httpPort) : 0;
}

// Loads the certificate and key the settings name; null, said on standard
// error, when they do not load. `after` finishes the message's sentence.
TlsKeys* loadTlsPair(const RemoteSettings& settings, const char* after) {
    char why[512];
    TlsKeys* keys = tlsLoadKeys(settings.tlsCert, settings.tlsKey, why, sizeof why);
    if (!keys) {
        fprintf(stderr, "zentrolink: TLSCERT %s and TLSKEY %s: %s;\n%s\n", settings.tlsCert[0] ? settings.tlsCert : "(none)",
                settings.tlsKey[0] ? settings.tlsKey : "(none)", why, after);
    }
    return keys;
}

// Opens the HTTPS port when the settings ask for one and its certificate
// and key load. Anything wrong leaves HTTPS off with a message and HTTP
// serving; a reload tries again.
void startHttps(const RemoteSettings& settings) {
    if (settings.httpsPort == 0) return;
    uint16_t port = usablePort(settings.httpsPort);
    if (port == 0 || port == portInUse) {
        fprintf(stderr, "zentrolink: HTTPSPORT=%u in %s is not a port from 1 to 65535 other than HTTPPORT; HTTPS is off\n",
                settings.httpsPort, settingsFileName(instanceIndex));
        return;
    }
    TlsKeys* keys = loadTlsPair(settings, "HTTPS is off; HTTP goes on. Correct them and reload (SIGHUP).");
    if (!keys) return;
    SocketHandle listener = netOpenListener(port, listenBacklog);
    if (listener == invalidSocket) {
        fprintf(stderr, "zentrolink: HTTPS port %u could not be opened for listening; HTTPS is off\n",
                static_cast<unsigned>(port));
        tlsReleaseKeys(keys);
        return;
    }
    tlsListener = listener;
    tlsKeys = keys;
    tlsPortInUse = ntohs(netLocalPort(listener));
    printf("HTTPS listening on port %u\n", tlsPortInUse);
}

// A reload re-reads the certificate and key, so that a renewed pair is
// served without a restart; a pair that does not load keeps the running one.
void reloadHttps(const RemoteSettings& settings) {
    if (tlsListener == invalidSocket) {
        startHttps(settings);
        return;
    }
    if (settings.httpsPort != tlsPortInUse) {
        fprintf(stderr, "zentrolink: HTTPSPORT changed from %u to %u: restart Zentrolink for it to take effect\n",
                tlsPortInUse, settings.httpsPort);
        if (settings.httpsPort == 0) return;
    }
    TlsKeys* keys = loadTlsPair(settings, "HTTPS goes on with the certificate and key loaded before.");
    if (!keys) return;
    tlsReleaseKeys(tlsKeys);
    tlsKeys = keys;
    printf("certificate and key reloaded from %s\n", settings.tlsCert);
}

// Loads and publishes (lifecycle.h), then says when the stored password
// did not open.
bool loadAndPublish() {
    bool loaded = loadAndPublishSettings();
    if (loaded) explainUnusablePassword();
    return loaded;
}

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
    if (!loadAndPublish()) {
        // The defaults have no user name: falling back to them would serve
        // every request unchecked. The running settings stay instead.
        fprintf(stderr, "zentrolink: settings file %s could not be read; the running settings stay\n",
                settingsFileName(instanceIndex));
        return;
    }
    RemoteSettings reloaded = settingsCopy();
    uint32_t newPort = reloaded.httpPort;
    printf("settings reloaded from %s\n", settingsFileName(instanceIndex));
    explainUnusablePaths();
    reloadHttps(reloaded);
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
        printf("suspend: stream sender %s\n", outcome == suspendSenderRunning ? "still running" : "stopped");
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
        entries[2].fd = static_cast<int>(tlsListener);
        entries[2].events = POLLIN;
        entries[2].revents = 0;
        int ready = poll(entries, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            printf("sock error(%d)\n", errno);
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
            SocketHandle from = i == 0 ? listener : tlsListener;
            if (from == invalidSocket || entries[i].fd != static_cast<int>(from)) continue;
            if (acceptConnection(from, i == 0 ? nullptr : tlsKeys)) {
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
    bool loaded = loadAndPublish();
    if (!loaded) publishSettings();
    if (newKeyAsked) {
        int code = replacePlayerKey(loaded);
        cryptoCleanup();
        netCleanup();
        return code;
    }
    if (setupAsked) {
        int saved = runConsoleSetup(instanceIndex);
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
    SocketHandle listener = netOpenListener(port, listenBacklog);
    if (listener == invalidSocket) {
        fprintf(stderr, "%s (port %u)\n", spoken({"待ち受けポートが準備できませんでした", "The port could not be opened for listening"}),
                static_cast<unsigned>(port));
        cryptoCleanup();
        netCleanup();
        return 1;
    }
    portInUse = ntohs(netLocalPort(listener));
    if (instanceIndex > 0) {
        printf("Zentrolink %s (instance %d) listening on port %u\n", ZL_VERSION, instanceIndex + 1, portInUse);
    } else {
        printf("Zentrolink %s listening on port %u\n", ZL_VERSION, portInUse);
    }
    startHttps(settings);

    int code = serve(listener);

    // Ordered shutdown, as the tray menu's exit command does it.
    netClose(listener);
    if (tlsListener != invalidSocket) netClose(tlsListener);
    stopShell();
    // Sessions still running hold the keys they began with.
    tlsReleaseKeys(tlsKeys);
    tlsKeys = nullptr;
    cryptoCleanup();
    netCleanup();
    return code;
}
