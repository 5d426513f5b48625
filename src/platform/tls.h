// TLS for the second, optional port: one interface and one implementation
// (tls.cpp, OpenSSL's libssl) on both targets; what differs by system is in
// tls_system.h. Sockets stay the net.h ones; a session rides on an accepted
// socket.
#pragma once

#include <cstdint>

#include "platform/net.h"

// A loaded certificate chain and private key with the server's TLS
// settings (TLS 1.2 and 1.3 only, the library's own cipher choice, no
// compression, session resumption). Counted: a session holds the keys it
// began with, so a reload that brings new ones never pulls them from
// under a connection.
struct TlsKeys;

// One connection's TLS state. Owned by one thread at a time.
struct TlsSession;

// Loads the PEM certificate chain at `certPath` and the PEM private key
// (RSA or EC) at `keyPath`. The key is refused when other users can read
// its file (tls_system.h says how each system tells). Null on any failure, with the reason, fit for a message
// after the file's name, in `why` (at most `whySize` bytes with the end).
TlsKeys* tlsLoadKeys(const char* certPath, const char* keyPath, char* why, int whySize);

// Gives up the caller's hold on `keys` (null is allowed).
void tlsReleaseKeys(TlsKeys* keys);

// A session on the accepted `socket` with `keys`, its handshake not yet
// begun; null when memory is short. Nothing is sent or received here. The
// socket becomes non-blocking: every wait is bounded by the calls below.
// A handshake that fails because the client spoke plain HTTP answers it
// with a short plain-HTTP 400 saying to use https://.
TlsSession* tlsOpenSession(TlsKeys* keys, SocketHandle socket);

// Monotonic milliseconds (clockMonotonicMs) at which the session was opened.
uint64_t tlsOpenedAt(const TlsSession* session);

// True once the handshake has completed.
bool tlsEstablished(const TlsSession* session);

// Runs the handshake until it completes (true) or fails, the peer leaves,
// or `deadlineMs` (clockMonotonicMs) passes (false).
bool tlsHandshake(TlsSession* session, uint64_t deadlineMs);

// Takes the handshake as far as the bytes received so far allow, without
// waiting for the peer: 1 when it has completed, 0 when it needs the
// peer's next bytes (wait for the socket to become readable, then call
// again), -1 when it failed, the peer left or `deadlineMs` has passed.
int tlsHandshakeStep(TlsSession* session, uint64_t deadlineMs);

// Like netReceiveWithinMs over the session: bytes received (>0), 0 when
// `timeoutMs` passed without data, -1 when the peer closed or on error.
int tlsReceiveWithinMs(TlsSession* session, void* buffer, int size, int timeoutMs);

// True when the library holds received bytes beyond the last receive
// (a record longer than the receive took): the socket's readiness does
// not show them.
bool tlsHasPending(const TlsSession* session);

// Sends all `count` bytes, each wait for room bounded by `waitMs`: `count`,
// or -1 on time-out or error.
int tlsSendAll(TlsSession* session, const void* bytes, int count, int waitMs);

// Says goodbye to the peer when that cannot wait (close_notify, one try)
// and frees the session. The socket stays the caller's to close.
void tlsCloseSession(TlsSession* session);

// Frees what the library keeps for the calling thread. The shells make it
// every thread's end action (threadSetEndAction): on Windows a statically
// linked library cannot learn of a thread's end by itself, and each worker
// the pool reaps would leave a few kilobytes behind.
void tlsThreadEnd();
