// The HTTPS port beside the HTTP one, the same on both shells: opened at
// start when the settings ask for it and its certificate and key load, the
// pair re-read at each reload (SIGHUP on POSIX, a save from the settings
// dialog on Windows) so that a renewed certificate is served without a
// restart, closed at exit. What goes wrong is said on standard error and
// leaves HTTP serving; the next reload tries again.
#pragma once

#include <cstdint>

#include "platform/net.h"

struct RemoteSettings;
struct TlsKeys;

// Opens the HTTPS port when `settings` ask for one other than `httpPort`
// (the port the HTTP listener holds). `retry` is the sentence that says how
// to try again ("Correct them and reload (SIGHUP)."). False when HTTPS was
// asked for and is off (or, at a reload, a renewed pair did not load), with
// the message as written to standard error, without the program's prefix,
// in `problem` (`problemSize` bytes).
bool startHttps(const RemoteSettings& settings, uint32_t httpPort, const char* retry, char* problem,
                int problemSize);

// At a reload: opens the port when it is not open yet, otherwise re-reads
// the certificate and key (a pair that does not load keeps the running one;
// sessions keep the keys they began with). False as for startHttps.
bool reloadHttps(const RemoteSettings& settings, uint32_t httpPort, const char* retry, char* problem,
                 int problemSize);

// The listening socket, or invalidSocket when HTTPS is off.
SocketHandle httpsListener();

// The pair new sessions begin with; null when HTTPS is off.
TlsKeys* httpsKeys();

// At exit: closes the listener first, and lets go of the keys once the
// workers have stopped.
void closeHttpsListener();
void releaseHttpsKeys();
