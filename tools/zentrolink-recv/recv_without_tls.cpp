// The receiver speaks plain HTTP to the server and never opens a TLS
// session, but the server's digest code it shares brings the answer
// writer along, and with it a call into the TLS layer. This absent form of
// that layer is linked first, so the TLS library (linked in whole on
// Windows) stays out of the receiver.
#include "platform/tls.h"

TlsKeys* tlsLoadKeys(const char*, const char*, char*, int) {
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

void tlsThreadEnd() {}
