// Implements static_file.h: files of the document root, with the
// containment rule, the If-Modified-Since probe and the content types.
#include "http/static_file.h"

#include <cstring>

#include "foundation/format.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"

// The first block of a file leaves with the head in one send; the rest is
// handed to the system (netSendFile). No file is held in memory whole.
static const int fileBlockSize = 8192;
// How long a send may wait for room in the socket.
static const int sendWaitMs = 5000;

static bool isSeparator(char c) {
    return c == pathSeparator || c == '/';
}

const char* fileExtension(const char* fileName) {
    const char* end = fileName + strlen(fileName);
    for (const char* p = end; p != fileName;) {
        --p;
        if (*p == '.') return p + 1;
        if (isSeparator(*p)) break;
    }
    return end;
}

static bool sameLetters(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

const char* contentTypeOf(const char* fileName) {
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {"txt", "text/plain"}, {"js", "text/javascript"},  {"css", "text/css"},
        {"gif", "image/gif"},  {"jpg", "image/jpeg"},      {"png", "image/png"},
        {"m3u8", "application/vnd.apple.mpegurl"},          {"mp3", "audio/mp3"},
    };
    const char* extension = fileExtension(fileName);
    for (const auto& entry : types) {
        if (sameLetters(extension, entry.extension)) return entry.type;
    }
    return "text/html; charset=utf-8";
}

void staticFileName(const char* documentRoot, const char* path, TextBuffer* out) {
    appendText(out, documentRoot);
    for (const char* p = path; *p; ++p) appendChar(out, *p == '/' ? pathSeparator : *p);
    // A folder's start page.
    if (path[0] && path[strlen(path) - 1] == '/') appendText(out, "index.html");
}

bool insideRoot(const char* fullPath, const char* root) {
    size_t length = strlen(root);
    if (length == 0 || strncmp(fullPath, root, length) != 0) return false;
    // "/srv/htdocs2" begins with "/srv/htdocs" but is a sibling, not inside.
    return fullPath[length] == 0 || isSeparator(fullPath[length]) || isSeparator(root[length - 1]);
}

bool notModified(const RequestHeaders* headers, int64_t lastWrite, uint32_t size) {
    CalendarTime t;
    if (!headers->ifModifiedSince.text || !clockToUtc(lastWrite, &t)) return false;
    char date[96];
    int length = formatText(date, sizeof date, "%s, %02u %s %4u %02u:%02u:%02u GMT; length=%u", dayName(t.weekday),
                            static_cast<unsigned>(t.day), monthName(t.month), static_cast<unsigned>(t.year),
                            static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                            static_cast<unsigned>(t.second), size);
    if (headerValueIs(&headers->ifModifiedSince, date)) return true;
    // The same date without the length.
    char* semicolon = strrchr(date, ';');
    if (!semicolon || semicolon >= date + length) return false;
    *semicolon = 0;
    return headerValueIs(&headers->ifModifiedSince, date);
}

// netSendFile for a TLS session, which must see every byte: the file in
// blocks through memory. Returns the bytes taken for sending, fewer than
// `count` when the file ended early or a send failed.
static int64_t sendFileThroughTls(const Connection* connection, FileHandle file, uint32_t count) {
    static const int tlsBlockSize = 16384;  // one TLS record's worth
    char block[tlsBlockSize];
    uint32_t total = 0;
    while (total < count) {
        uint32_t left = count - total;
        int want = left < static_cast<uint32_t>(tlsBlockSize) ? static_cast<int>(left) : tlsBlockSize;
        int got = fsRead(file, block, want);
        // A block that did not leave counts as not taken, so the caller
        // sees the response short and ends the connection.
        if (got <= 0 || sendToClient(connection, block, got) < 0) break;
        total += static_cast<uint32_t>(got);
    }
    return total;
}

// Sends the head and the file; `*bytesRead` counts the file bytes read.
// A file that grows while it is sent is cut at the announced length, so the
// bytes after it are never taken for the next response. Returns false when
// a send failed: the rest is not sent, since a body with a gap in it would
// reach the client as corrupted data, and the connection must end.
static bool sendFile(Connection* connection, FileHandle file, uint32_t size, int64_t lastWrite, const char* type,
                     int budget, const char* serverName, uint32_t* bytesRead) {
    // Where the system can hold the head back for the file, every byte of a
    // larger file goes from the file cache to the socket without a copy
    // through this program; otherwise the first block joins the head.
    bool headWaits = size > static_cast<uint32_t>(fileBlockSize) && netSendMoreHolds() && !connection->tls;
    uint32_t want = headWaits ? 0 : (size < static_cast<uint32_t>(fileBlockSize) ? size : fileBlockSize);

    // One block for the head and the first part, reserved at once: the
    // fixed fields take about 220 bytes, the names come on top.
    TextBuffer head;
    initText(&head, nullptr);
    reserveText(&head, static_cast<int32_t>(300 + strlen(serverName) + strlen(type) + want));
    appendHeadStart(&head, "200 OK", serverName, clockNow());
    appendText(&head, "Last-Modified: ");
    appendHttpDate(&head, lastWrite);
    char line[40];
    formatText(line, sizeof line, "\r\nContent-Length: %u\r\n", size);
    appendText(&head, line);
    appendText(&head, "Content-Type: ");
    appendText(&head, type);
    appendText(&head, "\r\n");
    appendConnectionHeader(&head, budget);
    appendText(&head, "\r\n");

    uint32_t total = 0;
    bool sent;
    bool readable = true;
    if (headWaits) {
        sent = sendToClient(connection, textOf(&head), head.length, true) >= 0;
        if (!sent) {
            // Counted as when the first block was read to leave with the
            // head, so a failed send leaves the same count in the log.
            char block[fileBlockSize];
            int count = fsRead(file, block, fileBlockSize);
            if (count > 0) total = static_cast<uint32_t>(count);
        }
    } else {
        char block[fileBlockSize];
        int count = want ? fsRead(file, block, static_cast<int>(want)) : 0;
        if (count > 0) {
            total = static_cast<uint32_t>(count);
            appendBytes(&head, block, count);
        }
        // Nothing read of a file that has bytes: it shrank or cannot be read.
        readable = count > 0;
        sent = sendToClient(connection, textOf(&head), head.length) >= 0;
    }
    freeText(&head);
    if (sent && readable && total < size) {
        // The rest goes from the system's file cache to the socket without a
        // copy through this program, where the system allows.
        int64_t taken = connection->tls ? sendFileThroughTls(connection, file, size - total)
                                        : netSendFile(connection->socket, file, size - total, sendWaitMs);
        if (taken > 0) total += static_cast<uint32_t>(taken);
    }
    *bytesRead = total;
    // A file that shrank leaves the response short of its length: the
    // client would wait for the rest, so the connection ends as well.
    return sent && total == size;
}

bool serveStaticFile(Connection* connection, const char* path, const RequestHeaders* headers, int budget) {
    const RemoteSettings& settings = connection->snapshot->settings;
    TextBuffer fileName;
    initText(&fileName, nullptr);
    staticFileName(settings.documentRoot, path, &fileName);

    char fullPath[fullPathSize];
    const char* status = nullptr;
    FileHandle file = invalidFile;
    uint32_t size = 0;
    int64_t lastWrite = 0;
    CalendarTime modified;
    bool whole = true;
    bool outside = false;
    // The document root is stored as a full path already (settings load).
    if (fsFullPath(textOf(&fileName), fullPath, sizeof fullPath) == 0) {
        status = "500 Internal Server Error";
    } else if (!insideRoot(fullPath, settings.documentRoot)) {
        status = "403 Forbidden";
    } else if (fsIsAliasName(path)) {
        // Another spelling of a file that would be sent under the type of
        // the spelling, not of the file ("/a.txt." as a page of this site).
        status = "404 Not Found";
    } else if ((file = fsOpenReadInfoInside(fullPath, settings.documentRoot, &size, &lastWrite, &outside)) ==
               invalidFile) {
        // Missing, a folder, kept by a writer, or no times to read: 404; a
        // link out of the root: 403.
        status = outside ? "403 Forbidden" : "404 Not Found";
    } else if (!clockToUtc(lastWrite, &modified)) {
        status = "404 Not Found";
    } else if (notModified(headers, lastWrite, size)) {
        status = "304 Not Modified";
    }

    if (status) {
        fsClose(file);
        sendStatus(connection, status, budget, nullptr);
    } else {
        uint32_t bytesRead = 0;
        // Typed by the name the system resolved and opened, which is the
        // file's own ("a.txt/." resolves to "a.txt" on Windows).
        whole = sendFile(connection, file, size, lastWrite, contentTypeOf(fullPath), budget,
                         settings.serverName, &bytesRead);
        fsClose(file);
        writeAccessLog(connection, 200, bytesRead);
    }
    freeText(&fileName);
    return whole;
}
