// Reading one HTTP request: a single receive of at most 2047 bytes.
#pragma once

#include "http/connection.h"

// How long a request is waited for: the first of a connection, and each
// next one on a kept connection.
const int requestWaitMs = 1000;

// Waits at most 1 s for data, then receives once into `buffer` (at least
// 2048 bytes), at most 2047 bytes. Returns the count (1..2047), 0 when the
// second passed without data, -1 on error or when the peer closed.
int receiveOnce(SocketHandle socket, char* buffer);

// Splits an already received request held in `text` (zero-terminated; it is
// cut in place). Sets method, requestLine and headWhole (an empty line, with
// or without CR, ends the head within `text`) of `connection` and fills the
// empty `path`, `query` and `headers` buffers as readRequest does; the
// query and headers stay empty when the request has none.
void splitRequest(char* text, Connection* connection, TextBuffer* path, TextBuffer* query, TextBuffer* headers);

// Reads and splits one request. Sets requestTime, method and requestLine of
// `connection`, and fills the empty `path`, `query` and `headers` buffers
// (path and query are cut in place: read them as zero-terminated texts).
// `arrived`: the request has most likely arrived already (its socket was
// reported ready, or the connection was just accepted), so the receive is
// tried before any wait. Returns 1 when a request was read, 0
// when none (nothing changed then).
int readRequest(Connection* connection, TextBuffer* path, TextBuffer* query, TextBuffer* headers, bool arrived);
