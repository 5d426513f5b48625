// Implements media_answer.h.
#include "iptv/media_answer.h"

#include <cstring>

#include "foundation/format.h"
#include "foundation/query.h"
#include "http/player_key.h"
#include "http/response.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"

// Whether `line` begins with "Host:" in any letter case.
static bool isHostLine(const char* line) {
    static const char name[] = "host:";
    for (int i = 0; name[i] != 0; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// The Host field's value (the name matched without regard to case), when
// it is a name, an IPv4 address or a bracketed IPv6 address with an
// optional port: nothing that could end a quoted attribute or a line.
static bool readHost(const char* headers, char* out, size_t size) {
    for (const char* line = headers; line && *line; line = strchr(line, '\n')) {
        if (*line == '\n') ++line;
        if (!isHostLine(line)) continue;
        const char* value = line + 5;
        while (*value == ' ' || *value == '\t') ++value;
        size_t length = 0;
        while (value[length] != 0 && value[length] != '\r' && value[length] != '\n') ++length;
        while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
        if (length == 0 || length >= size) return false;
        for (size_t i = 0; i < length; ++i) {
            char c = value[i];
            bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
            if (!allowed) return false;
        }
        memcpy(out, value, length);
        out[length] = 0;
        return true;
    }
    return false;
}

void readMediaAddress(const RequestContext* context, MediaAddress* out) {
    bool secure = context->connection->tls != nullptr;
    char host[256];
    if (!readHost(context->headers, host, sizeof host)) {
        const RemoteSettings* settings = &context->snapshot->settings;
        unsigned port = (secure ? settings->httpsPort : settings->httpPort) & 0xFFFFu;
        formatText(host, sizeof host, "127.0.0.1:%u", port);
    }
    formatText(out->base, sizeof out->base, "%s://%s", secure ? "https" : "http", host);
    out->key[0] = 0;
    const char* expected = context->snapshot->settings.playerKey;
    bool carried = context->byPlayerKey;
    if (!carried && context->snapshot->settings.userName[0] == 0) {
        const char* key = queryParam(context->query, "key=");
        size_t length = 0;
        while (key && key[length] != 0 && key[length] != '&') ++length;
        carried = key && playerKeyMatches(expected, key, length);
    }
    if (carried) formatText(out->key, sizeof out->key, "%s", expected);
}

bool beginMediaAnswer(RequestContext* context, const char* contentType, MediaAnswer* answer, int64_t length) {
    answer->connection = context->connection;
    answer->bytes = 0;
    answer->broken = false;
    answer->answered = false;
    TextBuffer head;
    initText(&head, nullptr);
    appendHeadStart(&head, "200 OK", context->snapshot->settings.serverName, clockNow());
    appendText(&head, "Content-Type: ");
    appendText(&head, contentType);
    appendText(&head, "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n");
    if (length >= 0) {
        char field[48];
        formatText(field, sizeof field, "Content-Length: %lld\r\n", static_cast<long long>(length));
        appendText(&head, field);
    }
    appendConnectionHeader(&head, 0);
    appendText(&head, "\r\n");
    if (textFailed(&head)) {
        sendStatus(context->connection, "500 Internal Server Error", 0, nullptr);
        answer->broken = true;
        answer->answered = true;
        return false;
    }
    bool sent = sendToClient(context->connection, textOf(&head), head.length, true) == head.length;
    if (sent) answer->bytes = static_cast<uint64_t>(head.length);
    answer->broken = !sent;
    freeText(&head);
    return sent;
}

bool flushMediaAnswer(MediaAnswer* answer, TextBuffer* piece, int32_t threshold) {
    if (textFailed(piece)) answer->broken = true;
    if (answer->broken) return false;
    if (piece->length <= threshold || piece->length == 0) return true;
    if (sendToClient(answer->connection, piece->data, piece->length) != piece->length) {
        answer->broken = true;
        return false;
    }
    answer->bytes += static_cast<uint64_t>(piece->length);
    piece->length = 0;
    piece->data[0] = 0;
    return true;
}

void endMediaAnswer(MediaAnswer* answer, TextBuffer* piece) {
    if (answer->answered) return;
    flushMediaAnswer(answer, piece, 0);
    uint64_t bytes = answer->bytes;
    writeAccessLog(answer->connection, 200, bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(bytes));
}

void sendMediaText(RequestContext* context, const char* contentType, const TextBuffer* body) {
    if (textFailed(body)) {
        // Half a playlist or device answer would mislead its client.
        sendStatus(context->connection, "500 Internal Server Error", 0, nullptr);
        return;
    }
    MediaAnswer answer;
    if (beginMediaAnswer(context, contentType, &answer, body->length) && body->length > 0) {
        if (sendToClient(context->connection, body->data, body->length) == body->length) {
            answer.bytes += static_cast<uint64_t>(body->length);
        }
    }
    TextBuffer nothing;
    initText(&nothing, nullptr);
    endMediaAnswer(&answer, &nothing);
}
