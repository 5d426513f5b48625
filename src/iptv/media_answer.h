// What the playlist, the guide and the tuner device share: the addresses
// they write (the scheme, Host and player key the request came with) and
// an answer sent in pieces as it is built, of any type and length.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "http/request_context.h"

// The base address of the request: "http://host:port" or "https://...",
// from the scheme it came over and its Host field. A Host that is absent
// or holds anything but a name or address and a port is not copied into
// answers other clients read; the loopback address and the listener's
// port stand in for it.
struct MediaAddress {
    char base[300];  // scheme and host, no trailing slash
    char key[40];    // the player key when the request came with it, "" otherwise
};

// The key is the settings' own, never the request's text: it is there when
// the request was let in by it, or, with the login off, when its key=
// is the settings' key. So no URL carries a key nobody checked.
void readMediaAddress(const RequestContext* context, MediaAddress* out);

// An answer whose length is not known ahead: "200 OK" with `contentType`,
// no caching, the connection closed at the end; then the pieces. The byte
// count for the access-log line adds up as pieces leave.
struct MediaAnswer {
    Connection* connection;
    uint64_t bytes;  // sent so far, head included
    bool broken;     // a send failed: the client is gone, later pieces go nowhere
    bool answered;   // the head could not be built: a 500 went out (and its log line) instead
};

// Sends the head, with a Content-Length when `length` is not negative (a
// whole answer: players warn of a stream that "ends prematurely" without
// one). False when the client is already gone, or when the head could not
// be built for lack of memory: then a 500 has been answered in its place.
bool beginMediaAnswer(RequestContext* context, const char* contentType, MediaAnswer* answer, int64_t length = -1);

// Sends the text in `piece` when it has grown past `threshold` bytes (0
// sends whatever is there) and empties it, keeping its block. False once
// a send failed or the piece lost text to a failed allocation.
bool flushMediaAnswer(MediaAnswer* answer, TextBuffer* piece, int32_t threshold);

// Sends the rest of `piece` and writes the access-log line.
void endMediaAnswer(MediaAnswer* answer, TextBuffer* piece);

// A whole small answer of type `contentType` at once (begin, the body, end).
void sendMediaText(RequestContext* context, const char* contentType, const TextBuffer* body);
