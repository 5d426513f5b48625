// Implements request.h: one receive per request, split in place.
#include "http/request.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/tls.h"

// One byte is kept for the terminator the splitting relies on.
static const int receiveLimit = 2047;

int receiveOnce(SocketHandle socket, char* buffer) {
    // A receive of 0 bytes is the peer's orderly close, not an idle second:
    // -1, like an error.
    return netReceiveWithinMs(socket, buffer, receiveLimit, requestWaitMs);
}

// Cuts `buffer` at its first space and makes `length` agree with the cut,
// so a later reader that trusts `length` sees the same text as textOf.
static void cutAtSpace(TextBuffer* buffer) {
    if (!buffer->data) return;
    char* space = strchr(buffer->data, ' ');
    if (space) *space = 0;
    buffer->length = static_cast<int32_t>(strlen(buffer->data));
}

void splitRequest(char* text, Connection* connection, TextBuffer* path, TextBuffer* query, TextBuffer* headers) {
    const char* target;
    if (strncmp(text, "GET ", 4) == 0) {
        strcpy(connection->method, "GET");
        target = text + 4;
    } else if (strncmp(text, "POST ", 5) == 0) {
        strcpy(connection->method, "POST");
        target = text + 5;
    } else if (strncmp(text, "HEAD ", 5) == 0) {
        // Only /iptv/ answers it (a player asks before it opens a stream);
        // the connection loop refuses it everywhere else.
        strcpy(connection->method, "HEAD");
        target = text + 5;
    } else {
        connection->method[0] = 0;
        const char* space = strchr(text, ' ');
        target = space ? space + 1 : text;
    }

    // A head cut by the single receive may lack fields that matter, Host
    // above all: the host guard refuses such a request.
    connection->headWhole = strstr(text, "\n\n") || strstr(text, "\n\r\n");
    // Whatever follows the blank line (a body, a pipelined request) is dropped.
    char* blank = strstr(text, "\r\n\r\n");
    if (blank) blank[2] = 0;

    char* lineFeed = strchr(text, '\n');
    if (lineFeed) {
        if (lineFeed != text && lineFeed[-1] == '\r') {
            lineFeed[-1] = 0;
        } else {
            *lineFeed = 0;
        }
        setText(headers, lineFeed + 1);
    }

    setText(&connection->requestLine, text);
    // The target may lie beyond a cut (a method-less line whose first space
    // is in a header); it then reads as whatever text starts there.
    setText(path, target);
    if (!path->data) return;

    char* question = strchr(path->data, '?');
    if (question) {
        *question = 0;
        path->length = static_cast<int32_t>(question - path->data);
        setText(query, question + 1);
        cutAtSpace(query);
    } else {
        cutAtSpace(path);
    }
}

int readRequest(Connection* connection, TextBuffer* path, TextBuffer* query, TextBuffer* headers, bool arrived) {
    char buffer[receiveLimit + 1];
    int count;
    if (connection->tls) {
        count = tlsReceiveWithinMs(connection->tls, buffer, receiveLimit, requestWaitMs);
    } else {
        count = arrived ? netReceivePromptWithinMs(connection->socket, buffer, receiveLimit, requestWaitMs)
                        : receiveOnce(connection->socket, buffer);
    }
    if (count < 1) return 0;
    buffer[count] = 0;
    connection->requestTime = clockNow();
    splitRequest(buffer, connection, path, query, headers);
    return 1;
}
