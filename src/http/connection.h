// The record of one accepted connection, handed from the acceptor to its
// worker, and the worker's entry.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "platform/net.h"

struct Snapshot;
struct RequestHeaders;
struct TlsSession;

struct Connection {
    SocketHandle socket;        // the accepted TCP connection
    TlsSession* tls;            // its TLS session on the HTTPS port, owned, or null
    PeerAddress peer;           // client address as accept() gave it
    int64_t requestTime;        // when the current request was read (UTC seconds)
    char method[5];             // "GET", "POST", or empty for any other method
    TextBuffer requestLine;     // first line of the current request, for the log
    bool headWhole;             // the blank line ending the current request's head was in what was read
    char* referer;              // Referer of the current request, owned, or null
    char* userAgent;            // User-Agent of the current request, owned, or null
    char* authUser;             // user name once the digest check passed, or null
    const Snapshot* snapshot;   // the current request's snapshot, or null between requests
    const RequestHeaders* headers;  // the current request's header fields, or null between requests
};

// Told, on the worker's thread, when the request being served is the
// connection's last (its answer closes it), before that answer is sent.
struct EndNotice {
    void (*lastAnswer)(void* context);
    void* context;
};

// Requests a connection may still serve after its first: 11 in all.
const int connectionBudget = 10;

// Starts the worker's own record of the acceptor's `record` (request line
// still empty).
void beginConnection(Connection* connection, const Connection* record);

// Reads and serves the next request of `connection`, whose socket has it
// waiting (or the peer's close), on the calling worker thread; `budget` is
// the number of requests the connection may serve after this one. Returns
// the budget for the request after it, or -1 when the connection must end
// now; `budget` itself when no request was served (a TLS handshake that
// waits for the client's next bytes). `notice` (or null) hears of the last
// answer ahead. The socket is left open: the caller gives its slot back
// first, then shuts the socket down and closes it.
int serveNextRequest(Connection* connection, int budget, const EndNotice* notice);

// Frees what the record holds; the socket is the caller's.
void endConnection(Connection* connection);

// Drops what the calling thread keeps from one request to the next (its
// access-log file, its snapshot); a worker thread calls it when it ends.
void releaseWorkerCaches();
