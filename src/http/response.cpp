// Implements response.h: the response heads, sending, and the access log.
#include "http/response.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/format.h"
#include "platform/clock.h"
#include "platform/diagnostic_output.h"
#include "platform/tls.h"
#include "settings/names.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"

// An access-log line, line end included, never passes this many bytes.
static const int logLineLimit = 1023;

// What each thread keeps from one request to the next. The texts of a
// second are built once per second per thread: the C library's time
// conversions take a lock that every thread would queue on, and the
// formatting is no cheaper. Plain values, constant-initialised, so nothing
// runs at thread start or end.
namespace {

struct DateText {
    int64_t second;
    bool valid;
    char text[40];
};

struct LocalTime {
    int64_t second;
    bool valid;
    CalendarTime calendar;
};

// Two dates: a file's Last-Modified alternates with the current Date.
thread_local DateText dateTexts[2] = {};
thread_local int nextDateText = 0;
thread_local LocalTime logTime = {};
thread_local AppendFile accessLog = closedAppendFile;
// Said once for the process: a log path that names a FIFO or a device.
std::atomic<bool> notRegularSaid(false);

}  // namespace

int sendAll(SocketHandle socket, const void* bytes, int count, bool moreFollows) {
    const char* cursor = static_cast<const char*>(bytes);
    int left = count;
    while (left > 0) {
        int sent = moreFollows ? netSendMoreWithinMs(socket, cursor, left, 5000)
                               : netSendWithinMs(socket, cursor, left, 5000);
        if (sent <= 0) return -1;
        cursor += sent;
        left -= sent;
    }
    return count;
}

int sendToClient(const Connection* connection, const void* bytes, int count, bool moreFollows) {
    if (connection->tls) return tlsSendAll(connection->tls, bytes, count, 5000);
    return sendAll(connection->socket, bytes, count, moreFollows);
}

// The date text of `seconds` from this thread's two kept ones, or "" when
// no date can be had.
static const char* httpDateText(int64_t seconds) {
    for (const DateText& cached : dateTexts) {
        if (cached.valid && cached.second == seconds) return cached.text;
    }
    CalendarTime t;
    if (!clockToUtc(seconds, &t) && !clockToUtc(0, &t)) return "";
    DateText& fresh = dateTexts[nextDateText];
    nextDateText ^= 1;
    formatText(fresh.text, sizeof fresh.text, "%s, %02u %s %4u %02u:%02u:%02u GMT", dayName(t.weekday),
               static_cast<unsigned>(t.day), monthName(t.month), static_cast<unsigned>(t.year),
               static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    fresh.second = seconds;
    fresh.valid = true;
    return fresh.text;
}

void appendHttpDate(TextBuffer* out, int64_t seconds) {
    appendText(out, httpDateText(seconds));
}

// The connection header of `budget`, formatted into `text` when it needs it.
static const char* connectionHeaderText(int budget, char* text, size_t size) {
    if (budget == 0) return "Connection: Close\r\n";
    formatText(text, size, "Keep-Alive: timeout=15, max=%u\r\nConnection: Keep-Alive\r\n",
               static_cast<unsigned>(budget));
    return text;
}

void appendConnectionHeader(TextBuffer* out, int budget) {
    char text[80];
    appendText(out, connectionHeaderText(budget, text, sizeof text));
}

void appendHeadStart(TextBuffer* out, const char* status, const char* serverName, int64_t now) {
    appendText(out, "HTTP/1.1 ");
    appendText(out, status);
    appendText(out, "\r\nDate: ");
    appendHttpDate(out, now);
    appendText(out, "\r\nServer: ");
    appendText(out, serverName);
    appendText(out, "\r\n");
}

void buildStatusHead(TextBuffer* out, const char* status, int budget, const char* extraHeader, const char* serverName,
                     int64_t now) {
    appendHeadStart(out, status, serverName, now);
    // A kept connection needs the end of the (empty) body marked: without a
    // length a client takes the body to run until the close, and waits for
    // it. A 304 has no body by definition; a closing answer ends at the close.
    if (budget > 0 && strncmp(status, "304", 3) != 0) appendText(out, "Content-Length: 0\r\n");
    appendConnectionHeader(out, budget);
    appendText(out, extraHeader);
    appendText(out, "\r\n");
}

// The head of a text response in a fixed block, so that it can be sent
// when no memory is left: its longest form (the 79-byte server name, a
// ten-digit length, both budgets' headers) is far below the block's size.
static const int textHeadSize = 512;

static int formatTextHead(char* out, int bodyLength, int budget, bool noCache, const char* serverName, int64_t now) {
    char connection[80];
    return formatText(out, textHeadSize,
                      "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: %s\r\nContent-Length: %u\r\n"
                      "Content-Type: text/plain\r\n%s%s\r\n",
                      httpDateText(now), serverName, static_cast<unsigned>(bodyLength),
                      connectionHeaderText(budget, connection, sizeof connection),
                      noCache ? "Cache-Control: no-cache\r\nPragma: no-cache\r\n" : "");
}

void buildTextHead(TextBuffer* out, int bodyLength, int budget, bool noCache, const char* serverName, int64_t now) {
    char head[textHeadSize];
    int length = formatTextHead(head, bodyLength, budget, noCache, serverName, now);
    appendBytes(out, head, length);
}

// The request's snapshot, or for an answer outside a request (the 503 of a
// busy table) the current one, with a reference the caller drops.
static const Snapshot* holdSnapshot(const Connection* connection, const Snapshot** taken) {
    *taken = connection->snapshot ? nullptr : acquireSnapshot();
    return connection->snapshot ? connection->snapshot : *taken;
}

static const char* serverNameOf(const Snapshot* snapshot) {
    return snapshot ? snapshot->settings.serverName : programWindowName;
}

void sendStatus(Connection* connection, const char* status, int budget, const char* extraHeader) {
    const Snapshot* taken;
    const Snapshot* snapshot = holdSnapshot(connection, &taken);
    TextBuffer head;
    initText(&head, nullptr);
    buildStatusHead(&head, status, budget, extraHeader, serverNameOf(snapshot), clockNow());
    releaseSnapshot(taken);
    sendToClient(connection, textOf(&head), head.length);
    freeText(&head);
    writeAccessLog(connection, static_cast<unsigned>(strtoul(status, nullptr, 10)), 0);
}

void sendText(Connection* connection, const TextBuffer* body, int budget, bool noCache) {
    const Snapshot* taken;
    const Snapshot* snapshot = holdSnapshot(connection, &taken);
    char head[textHeadSize];
    int headLength = formatTextHead(head, body->length, budget, noCache, serverNameOf(snapshot), clockNow());
    releaseSnapshot(taken);
    // Head and body leave in one send, so the client is not kept waiting for
    // the acknowledgement of a lone head; without memory for the joined
    // copy they leave one after the other.
    TextBuffer response;
    initText(&response, nullptr);
    appendBytes(&response, head, headLength);
    if (body->data) appendBytes(&response, body->data, body->length);
    if (!textFailed(&response)) {
        sendToClient(connection, textOf(&response), response.length);
    } else if (sendToClient(connection, head, headLength, body->length > 0) == headLength && body->length > 0) {
        sendToClient(connection, body->data, body->length);
    }
    freeText(&response);
    writeAccessLog(connection, 200, static_cast<unsigned>(headLength + body->length));
}

void sendStatusText(Connection* connection, const char* status, const TextBuffer* body, int budget) {
    const Snapshot* taken;
    const Snapshot* snapshot = holdSnapshot(connection, &taken);
    TextBuffer response;
    initText(&response, nullptr);
    appendHeadStart(&response, status, serverNameOf(snapshot), clockNow());
    releaseSnapshot(taken);
    char length[40];
    formatText(length, sizeof length, "Content-Length: %d\r\n", static_cast<int>(body->length));
    appendText(&response, length);
    appendText(&response, "Content-Type: text/plain; charset=utf-8\r\n");
    appendConnectionHeader(&response, budget);
    appendText(&response, "\r\n");
    if (body->data) appendBytes(&response, body->data, body->length);
    // Without memory for the text the refusal still goes out, bare.
    if (textFailed(&response)) {
        freeText(&response);
        sendStatus(connection, status, budget, nullptr);
        return;
    }
    sendToClient(connection, textOf(&response), response.length);
    writeAccessLog(connection, static_cast<unsigned>(strtoul(status, nullptr, 10)),
                   static_cast<unsigned>(response.length));
    freeText(&response);
}

void sendTextClose(Connection* connection, const TextBuffer* body) {
    sendText(connection, body, 0, false);
}

// An access-log line is built in place: the bytes past the limit are only
// counted, and the line is cut exactly where the whole line would be.
namespace {

struct LogLine {
    char bytes[logLineLimit + 1];
    int length;     // bytes kept, at most logLineLimit
    size_t total;   // bytes the whole line has
};

void putBytes(LogLine* line, const char* text, size_t count) {
    line->total += count;
    size_t room = static_cast<size_t>(logLineLimit - line->length);
    size_t kept = count < room ? count : room;
    memcpy(line->bytes + line->length, text, kept);
    line->length += static_cast<int>(kept);
}

void putText(LogLine* line, const char* text) {
    putBytes(line, text, strlen(text));
}

// A decimal at least `width` characters wide, `pad` in front ("%02u",
// "%4u").
void putNumber(LogLine* line, unsigned value, int width, char pad = '0') {
    char text[12];
    int at = sizeof text;
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (static_cast<int>(sizeof text) - at < width) text[--at] = pad;
    putBytes(line, text + at, sizeof text - static_cast<size_t>(at));
}

// Request texts go into the log as they came, quotes included, but control
// bytes are written as \xHH: a line feed in a header value must not start a
// forged line of its own.
void putLogText(LogLine* line, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    const char* run = text;
    for (const char* p = text;; ++p) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7F) continue;
        putBytes(line, run, static_cast<size_t>(p - run));
        if (!byte) return;
        const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        putBytes(line, escaped, sizeof escaped);
        run = p + 1;
    }
}

}  // namespace

void formatApiTrace(TextBuffer* out, const char* path) {
    static const char hex[] = "0123456789ABCDEF";
    appendChar(out, '[');
    const char* run = path;
    for (const char* p = path;; ++p) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7F) continue;
        appendBytes(out, run, static_cast<int32_t>(p - run));
        if (!byte) break;
        const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        appendBytes(out, escaped, sizeof escaped);
        run = p + 1;
    }
    appendText(out, "]\n");
}

void formatAccessLogLine(TextBuffer* out, const Connection* connection, unsigned status, unsigned bytes,
                         const CalendarTime* local) {
    LogLine line;
    line.length = 0;
    line.total = 0;
    const uint8_t* address = connection->peer.bytes + 4;
    for (int i = 0; i < 4; ++i) {
        putNumber(&line, address[i], 1);
        putText(&line, i < 3 ? "." : " - ");
    }
    putLogText(&line, connection->authUser ? connection->authUser : "-");
    putText(&line, " [");
    putNumber(&line, static_cast<unsigned>(local->day), 2);
    putText(&line, "/");
    putText(&line, monthName(local->month));
    putText(&line, "/");
    putNumber(&line, static_cast<unsigned>(local->year), 4, ' ');
    putText(&line, ":");
    putNumber(&line, static_cast<unsigned>(local->hour), 2);
    putText(&line, ":");
    putNumber(&line, static_cast<unsigned>(local->minute), 2);
    putText(&line, ":");
    putNumber(&line, static_cast<unsigned>(local->second), 2);
    putText(&line, "] \"");
    putLogText(&line, textOf(&connection->requestLine));
    putText(&line, "\" ");
    putNumber(&line, status, 1);
    putText(&line, " ");
    putNumber(&line, bytes, 1);
    putText(&line, " \"");
    putLogText(&line, connection->referer ? connection->referer : "-");
    putText(&line, "\" \"");
    putLogText(&line, connection->userAgent ? connection->userAgent : "-");
    putText(&line, "\"\n");
    // Too long: the first logLineLimit - 1 bytes and the line end.
    if (line.total > static_cast<size_t>(logLineLimit)) line.bytes[logLineLimit - 1] = '\n';
    appendBytes(out, line.bytes, line.length);
}

void writeAccessLog(const Connection* connection, unsigned status, unsigned bytes) {
    if (!logTime.valid || logTime.second != connection->requestTime) {
        if (!clockToLocal(connection->requestTime, &logTime.calendar)) {
            memset(&logTime.calendar, 0, sizeof logTime.calendar);
        }
        logTime.second = connection->requestTime;
        logTime.valid = true;
    }
    TextBuffer line;
    initText(&line, nullptr);
    formatAccessLogLine(&line, connection, status, bytes, &logTime.calendar);
    const Snapshot* taken;
    const Snapshot* snapshot = holdSnapshot(connection, &taken);
    // Each line is one append, so concurrent workers never split each
    // other's lines; the file stays open between a thread's lines.
    if (snapshot && line.data && !fsAppend(&accessLog, snapshot->settings.logFile, line.data, line.length) &&
        accessLog.notRegular && !notRegularSaid.exchange(true)) {
        diagnosticPrintf("the access log %s is not a regular file: serving without the log\n",
                         snapshot->settings.logFile);
    }
    releaseSnapshot(taken);
    freeText(&line);
}

void closeAccessLog() {
    fsCloseAppend(&accessLog);
}
