// The client's HTTP: one GET per connection (Zentrolink closes /bdv/
// connections after each answer), and the digest answer to a challenge,
// sent at once on a new connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/format.h"
#include "http/digest.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "recv.h"

namespace {

const int connectWaitMs = 3000;
const int answerWaitMs = 10000;

// True once `answer` holds a whole head and the body its Content-Length
// announces. A 401 keeps its connection open for a while: waiting for the
// close would hold every digest exchange up by the server's idle limit.
bool answerComplete(const TextBuffer* answer) {
    const char* text = textOf(answer);
    const char* end = strstr(text, "\r\n\r\n");
    if (end == nullptr) return false;
    const char* length = strstr(text, "\r\nContent-Length:");
    if (length == nullptr || length > end) return false;  // read to the close
    long long body = strtoll(length + 17, nullptr, 10);
    long long have = (long long)answer->length - (long long)(end + 4 - text);
    return body >= 0 && have >= body;
}

// Sends `request` and reads the whole answer: to its announced length, or
// until the server closes.
bool exchange(const ServerAddress* server, const char* request, TextBuffer* answer) {
    SocketHandle socket = netOpenStream();
    if (socket == invalidSocket) return false;
    bool ok = netConnectWithinMs(socket, server->address, networkPort(server->port), connectWaitMs) &&
              netSendAll(socket, request, (int)strlen(request), answerWaitMs, 0) == 1;
    uint64_t deadline = clockMonotonicMs() + answerWaitMs;
    char chunk[4096];
    while (ok && clockMonotonicMs() < deadline && !answerComplete(answer)) {
        int got = netReceiveWithinMs(socket, chunk, sizeof chunk, 100);
        if (got < 0) break;  // closed: the answer is complete
        if (got > 0) appendBytes(answer, chunk, got);
    }
    netClose(socket);
    return ok && answer->length > 0;
}

// The value of `key` (with its '=') in the challenge, read as the server
// reads the client's fields; false when it is missing or longer than
// `limit` (the Authorization line has a fixed room).
bool challengeField(const char* challenge, const char* key, int limit, TextBuffer* out) {
    authField(challenge, key, out);
    return out->length > 0 && out->length <= limit;
}

// The Authorization line answering `challenge` for GET `target`.
bool digestLine(const ServerAddress* server, const char* challenge, const char* target, char* out, int size) {
    TextBuffer realm, nonce, response;
    initText(&realm, nullptr);
    initText(&nonce, nullptr);
    initText(&response, nullptr);
    uint8_t random[8];
    char cnonce[17];
    bool ok = challengeField(challenge, "realm=", 127, &realm) && challengeField(challenge, "nonce=", 127, &nonce) &&
              cryptoRandom(random, sizeof random);
    if (ok) {
        for (int i = 0; i < 8; i++) formatText(cnonce + 2 * i, 3, "%02x", random[i]);
        const DigestParts parts = {server->user, textOf(&realm), server->password, "GET", target,
                                   textOf(&nonce), "00000001", cnonce};
        ok = digestResponse(&parts, &response);
    }
    if (ok) {
        formatText(out, (size_t)size,
                   "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                   "algorithm=MD5, qop=auth, nc=00000001, cnonce=\"%s\", response=\"%s\"\r\n",
                   server->user, textOf(&realm), textOf(&nonce), target, cnonce, textOf(&response));
    }
    freeText(&realm);
    freeText(&nonce);
    freeText(&response);
    return ok;
}

int statusOf(const TextBuffer* answer) {
    const char* text = textOf(answer);
    // "HTTP/1.1 200" is 12 characters with the code at index 9. A shorter or different start gives
    // 0, the value httpGet also returns when no answer came.
    if (strncmp(text, "HTTP/1.", 7) != 0 || answer->length < 12) return 0;
    return atoi(text + 9);
}

}  // namespace

// Puts the high byte first in memory whatever the machine's byte order: 18180 is 0x4704, stored as
// 0x47, 0x04.
uint16_t networkPort(uint16_t port) {
    const uint8_t bytes[2] = {(uint8_t)(port >> 8), (uint8_t)port};
    uint16_t value;
    memcpy(&value, bytes, 2);
    return value;
}

int httpGet(const ServerAddress* server, const char* target, TextBuffer* body) {
    char host[32];
    const uint8_t* a = (const uint8_t*)&server->address;
    formatText(host, sizeof host, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (unsigned)server->port);
    char authorization[1024] = "";
    int status = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        char request[2048];
        formatText(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: zentrolink-recv\r\n%s\r\n",
                   target, host, authorization);
        TextBuffer answer;
        initText(&answer, nullptr);
        if (!exchange(server, request, &answer)) {
            freeText(&answer);
            return 0;
        }
        status = statusOf(&answer);
        const char* text = textOf(&answer);
        const char* challenge = strstr(text, "\r\nWWW-Authenticate: Digest ");
        // Only a first 401 with a user name and a usable challenge leads to a second connection. A
        // second 401, or a digest that cannot be built, falls through and is returned with its
        // body.
        if (status == 401 && attempt == 0 && server->user != nullptr && challenge != nullptr &&
            digestLine(server, challenge, target, authorization, sizeof authorization)) {
            freeText(&answer);
            continue;
        }
        const char* start = strstr(text, "\r\n\r\n");
        if (start != nullptr) {
            start += 4;
            if (strncmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
            // The length counts from the start of the text, so the header and a byte order mark
            // come off: 84 bytes with the body at offset 83 leave 1.
            appendBytes(body, start, (int32_t)(answer.length - (start - text)));
        }
        freeText(&answer);
        break;
    }
    return status;
}
