// The three response writers and the access log.
#pragma once

#include "http/connection.h"

// Sends all bytes, waiting at most 5 s for each send to become possible.
// Returns `count`, or -1 on time-out or error.
int sendAll(SocketHandle socket, const void* bytes, int count);

// Head without a body; `extraHeader` is a whole line with CR LF, or null.
// Logs the status number and 0 bytes.
void sendStatus(Connection* connection, const char* status, int budget, const char* extraHeader);

// "200 OK" with a text/plain body; logs head plus body bytes.
void sendText(Connection* connection, const TextBuffer* body, int budget, bool noCache);

// sendText with budget 0 and no cache headers.
void sendTextClose(Connection* connection, const TextBuffer* body);

// Appends one common-log-format line to the configured log file.
void writeAccessLog(const Connection* connection, unsigned status, unsigned bytes);

// "Connection: Close\r\n" for budget 0, else the Keep-Alive pair; appended.
void appendConnectionHeader(TextBuffer* out, int budget);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC time; appended.
void appendHttpDate(TextBuffer* out, int64_t seconds);
