// Implements https.h.
#include "shell/https.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/format.h"
#include "platform/diagnostic_output.h"
#include "platform/tls.h"
#include "settings/settings.h"
#include "shell/instance.h"

namespace {

const int listenBacklog = 40;

// Owned by the main thread: the shell calls in from it alone.
SocketHandle listener = invalidSocket;
uint32_t portInUse = 0;
TlsKeys* keys = nullptr;

// Writes the problem to standard error with the program's prefix and keeps
// it for the caller (the Windows shell shows it in a box as well).
bool say(char* problem, int problemSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool say(char* problem, int problemSize, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fprintf(stderr, "zentrolink: %s\n", text);
    fflush(stderr);
    if (problem && problemSize > 0) formatText(problem, static_cast<size_t>(problemSize), "%s", text);
    return false;
}

// The certificate and key the settings name; null, said, when they do not
// load. `after` finishes the message.
TlsKeys* loadPair(const RemoteSettings& settings, const char* after, char* problem, int problemSize) {
    char why[512];
    TlsKeys* loaded = tlsLoadKeys(settings.tlsCert, settings.tlsKey, why, sizeof why);
    if (!loaded) {
        say(problem, problemSize, "TLSCERT %s and TLSKEY %s: %s;\n%s", settings.tlsCert[0] ? settings.tlsCert : "(none)",
            settings.tlsKey[0] ? settings.tlsKey : "(none)", why, after);
    }
    return loaded;
}

// HTTPSPORT as the settings file has it.
void writtenPort(const RemoteSettings& settings, char* out, size_t size) {
    if (settings.httpsPortText[0]) {
        formatText(out, size, "%s", settings.httpsPortText);
    } else {
        formatText(out, size, "%u", settings.httpsPort);
    }
}

}  // namespace

bool startHttps(const RemoteSettings& settings, uint32_t httpPort, const char* retry, char* problem,
                int problemSize) {
    if (problem && problemSize > 0) problem[0] = 0;
    if (settings.httpsPort == 0 && !settings.httpsPortText[0]) return true;
    if (settings.httpsPortText[0] || settings.httpsPort > 65535 || settings.httpsPort == httpPort) {
        char written[24];
        writtenPort(settings, written, sizeof written);
        return say(problem, problemSize,
                   "HTTPSPORT=%s in %s is not a port from 1 to 65535 other than HTTPPORT; HTTPS is off", written,
                   settingsFileName(instanceIndex));
    }
    char after[256];
    formatText(after, sizeof after, "HTTPS is off; HTTP goes on. %s", retry);
    TlsKeys* loaded = loadPair(settings, after, problem, problemSize);
    if (!loaded) return false;
    uint16_t port = static_cast<uint16_t>(settings.httpsPort);
    SocketHandle opened = netOpenListener(port, listenBacklog);
    if (opened == invalidSocket) {
        tlsReleaseKeys(loaded);
        return say(problem, problemSize, "HTTPS port %u could not be opened for listening; HTTPS is off",
                   static_cast<unsigned>(port));
    }
    listener = opened;
    keys = loaded;
    portInUse = settings.httpsPort;
    diagnosticPrintf("HTTPS listening on port %u\n", portInUse);
    fflush(stdout);
    return true;
}

bool reloadHttps(const RemoteSettings& settings, uint32_t httpPort, const char* retry, char* problem,
                 int problemSize) {
    if (listener == invalidSocket) return startHttps(settings, httpPort, retry, problem, problemSize);
    if (problem && problemSize > 0) problem[0] = 0;
    if (settings.httpsPort != portInUse || settings.httpsPortText[0]) {
        // Said, but no failure: the port stays as it is until a restart.
        char written[24];
        writtenPort(settings, written, sizeof written);
        fprintf(stderr, "zentrolink: HTTPSPORT changed from %u to %s: restart Zentrolink for it to take effect\n",
                portInUse, written);
        fflush(stderr);
        if (settings.httpsPort == 0) return true;
    }
    TlsKeys* loaded = loadPair(settings, "HTTPS goes on with the certificate and key loaded before.", problem,
                               problemSize);
    if (!loaded) return false;
    tlsReleaseKeys(keys);
    keys = loaded;
    diagnosticPrintf("certificate and key reloaded from %s\n", settings.tlsCert);
    fflush(stdout);
    return true;
}

SocketHandle httpsListener() {
    return listener;
}

TlsKeys* httpsKeys() {
    return keys;
}

void closeHttpsListener() {
    if (listener != invalidSocket) netClose(listener);
    listener = invalidSocket;
}

void releaseHttpsKeys() {
    // Sessions still running hold the keys they began with.
    tlsReleaseKeys(keys);
    keys = nullptr;
}
