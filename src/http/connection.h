// The record of one accepted connection, handed from the acceptor to its
// worker, and the worker's entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/text_buffer.h"
#include "platform/net.h"

// Signalled by the worker once its copy of the record is complete; the
// acceptor's record lives on its stack until then. A condition variable ends
// the wait the moment the copy is made.
struct HandOver {
    std::mutex lock;
    std::condition_variable copied;
    bool done;  // guarded by lock
};

// Marks the hand-over done and wakes the acceptor.
void signalHandOver(HandOver* handOver);
// Waits until the hand-over is done.
void waitHandOver(HandOver* handOver);

struct Snapshot;
struct RequestHeaders;

struct Connection {
    SocketHandle socket;        // the accepted TCP connection
    PeerAddress peer;           // client address as accept() gave it
    int64_t requestTime;        // when the current request was read (UTC seconds)
    char method[5];             // "GET", "POST", or empty for any other method
    TextBuffer requestLine;     // first line of the current request, for the log
    char* referer;              // Referer of the current request, owned, or null
    char* userAgent;            // User-Agent of the current request, owned, or null
    char* authUser;             // user name once the digest check passed, or null
    HandOver* handOver;         // acceptor's signal, null in the worker's copy
    const Snapshot* snapshot;   // the current request's snapshot, or null between requests
    const RequestHeaders* headers;  // the current request's header fields, or null between requests
};

// Worker entry: takes its copy of `*acceptorRecord`, signals the hand-over,
// then serves requests until the connection ends. Returns 0.
int runConnection(Connection* acceptorRecord);
