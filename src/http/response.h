// The three response writers and the access log.
#pragma once

#include "http/connection.h"
#include "platform/clock.h"

// Sends all bytes, waiting at most 5 s for each send to become possible.
// Returns `count`, or -1 on time-out or error.
// `moreFollows`: the caller sends the rest at once (a head before the file),
// so the system may hold a part segment back for it (netSendMoreWithinMs).
int sendAll(SocketHandle socket, const void* bytes, int count, bool moreFollows = false);

// sendAll to the client of `connection`, through its TLS session when it
// has one.
int sendToClient(const Connection* connection, const void* bytes, int count, bool moreFollows = false);

// Head without a body; `extraHeader` is a whole line with CR LF, or null.
// Logs the status number and 0 bytes.
void sendStatus(Connection* connection, const char* status, int budget, const char* extraHeader);

// "200 OK" with a text/plain body; logs head plus body bytes.
void sendText(Connection* connection, const TextBuffer* body, int budget, bool noCache);

// `status` with a text/plain body (UTF-8), for a refusal that says why;
// logs head plus body bytes.
void sendStatusText(Connection* connection, const char* status, const TextBuffer* body, int budget);

// sendText with budget 0 and no cache headers.
void sendTextClose(Connection* connection, const TextBuffer* body);

// Appends one common-log-format line to the configured log file.
void writeAccessLog(const Connection* connection, unsigned status, unsigned bytes);

// Closes the calling thread's access-log file, which writeAccessLog keeps
// open between its lines.
void closeAccessLog();

// "Connection: Close\r\n" for budget 0, else the Keep-Alive pair; appended.
void appendConnectionHeader(TextBuffer* out, int budget);

// The status line, Date and Server lines that begin every head; appended.
void appendHeadStart(TextBuffer* out, const char* status, const char* serverName, int64_t now);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC time; appended.
void appendHttpDate(TextBuffer* out, int64_t seconds);

// The head of a status response for the time `now`: status line, Date,
// Server, "Content-Length: 0" when the connection stays open (budget above 0)
// and the status is not 304, the connection header, `extraHeader` (or
// nothing), blank line.
// Appended to `out`; never cut, whatever the lengths.
void buildStatusHead(TextBuffer* out, const char* status, int budget, const char* extraHeader, const char* serverName,
                     int64_t now);

// The head of a "200 OK" text/plain response with a body of `bodyLength`
// bytes, the connection header and, with `noCache`, the two cache headers.
void buildTextHead(TextBuffer* out, int bodyLength, int budget, bool noCache, const char* serverName, int64_t now);

// One access-log line for `local` (the request time in local calendar
// form), appended to `line`. Control bytes of the request texts appear as
// \xHH; a line that would pass 1023 bytes is shortened and keeps its "\n".
void formatAccessLogLine(TextBuffer* line, const Connection* connection, unsigned status, unsigned bytes,
                         const CalendarTime* local);

// The standard-output trace line of a path in a traced route group, "[path]\n",
// appended to `line`. Control bytes of the path appear as \xHH, as in the log.
void formatApiTrace(TextBuffer* line, const char* path);
