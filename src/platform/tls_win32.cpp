// Implements tls.h on Windows: HTTPS is not built in. The system's TLS is
// the only one a MinGW build has at hand, and its server side could not be
// tested under the Wine these programs are tested with; until it can be,
// the Windows program serves HTTP only and says so.
#include "platform/tls.h"

#include "foundation/format.h"

bool tlsBuiltIn() {
    return false;
}

TlsKeys* tlsLoadKeys(const char*, const char*, char* why, int whySize) {
    if (why && whySize > 0) formatText(why, static_cast<size_t>(whySize), "HTTPS is not built in");
    return nullptr;
}

void tlsReleaseKeys(TlsKeys*) {}

TlsSession* tlsOpenSession(TlsKeys*, SocketHandle) {
    return nullptr;
}

uint64_t tlsOpenedAt(const TlsSession*) {
    return 0;
}

bool tlsEstablished(const TlsSession*) {
    return false;
}

bool tlsHandshake(TlsSession*, uint64_t) {
    return false;
}

int tlsHandshakeStep(TlsSession*, uint64_t) {
    return -1;
}

int tlsReceiveWithinMs(TlsSession*, void*, int, int) {
    return -1;
}

bool tlsHasPending(const TlsSession*) {
    return false;
}

int tlsSendAll(TlsSession*, const void*, int, int) {
    return -1;
}

void tlsCloseSession(TlsSession*) {}
