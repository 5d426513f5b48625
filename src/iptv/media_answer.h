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
    char key[72];    // the player key the request carried (key= or /iptv/k/KEY/), "" for none
};

void readMediaAddress(const RequestContext* context, MediaAddress* out);

// The key of a path "/iptv/k/KEY/rest" and the rest ("/rest"), or false when
// the path is not of that form or the key holds anything but letters,
// digits, '-' and '_'.
bool splitKeyPath(const char* path, char* key, int keySize, const char** rest);

// An answer whose length is not known ahead: "200 OK" with `contentType`,
// no caching, the connection closed at the end; then the pieces. The byte
// count for the access-log line adds up as pieces leave.
struct MediaAnswer {
    Connection* connection;
    uint64_t bytes;  // sent so far, head included
    bool broken;     // a send failed: the client is gone, later pieces go nowhere
};

// Sends the head. False when the client is already gone.
bool beginMediaAnswer(RequestContext* context, const char* contentType, MediaAnswer* answer);

// Sends the text in `piece` when it has grown past `threshold` bytes (0
// sends whatever is there) and empties it, keeping its block. False once
// a send failed or the piece lost text to a failed allocation.
bool flushMediaAnswer(MediaAnswer* answer, TextBuffer* piece, int32_t threshold);

// Sends the rest of `piece` and writes the access-log line.
void endMediaAnswer(MediaAnswer* answer, TextBuffer* piece);

// A whole small answer of type `contentType` at once (begin, the body, end).
void sendMediaText(RequestContext* context, const char* contentType, const TextBuffer* body);
