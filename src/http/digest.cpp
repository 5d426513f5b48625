// Implements digest.h: the shared nonce, the challenge and the credential
// check of HTTP Digest authentication (MD5, qop "auth").
#include "http/digest.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/format.h"
#include "foundation/hex.h"
#include "http/response.h"
#include "platform/crypto.h"
#include "settings/names.h"
#include "snapshot/snapshot.h"

// The main window's title without the instance number: the same realm for
// every instance.
static const char* const digestRealm = remoteTitle;

// One nonce for every client. Workers read it while the main thread may
// renew it, so both sides take the lock: a torn read would be a data race.
static uint8_t digestNonce[16];
static std::mutex nonceLock;

// The password lives here only, not in the settings snapshot every request
// holds; copies are wiped as soon as the check is done.
static char digestSecret[64];
static uint64_t digestSecretStamp = 0;  // 0: no secret set yet
static std::mutex secretLock;

bool renewNonce() {
    uint8_t fresh[sizeof digestNonce];
    if (!cryptoRandom(fresh, sizeof fresh)) return false;
    std::lock_guard<std::mutex> guard(nonceLock);
    memcpy(digestNonce, fresh, sizeof digestNonce);
    return true;
}

void nonceHex(TextBuffer* out) {
    uint8_t bytes[sizeof digestNonce];
    {
        std::lock_guard<std::mutex> guard(nonceLock);
        memcpy(bytes, digestNonce, sizeof bytes);
    }
    appendHex(out, bytes, sizeof bytes, true);
}

bool md5Hex(const void* bytes, int count, TextBuffer* out) {
    uint8_t digest[16];
    if (count < 0 || !cryptoMd5(bytes, static_cast<size_t>(count), digest)) return false;
    appendHex(out, digest, sizeof digest, false);
    return true;
}

void sendChallenge(Connection* connection, int budget) {
    TextBuffer nonce;
    initText(&nonce, nullptr);
    nonceHex(&nonce);
    TextBuffer line;
    initText(&line, "WWW-Authenticate: Digest realm=\"");
    appendText(&line, digestRealm);
    appendText(&line, "\", nonce=\"");
    appendText(&line, textOf(&nonce));
    appendText(&line, "\", algorithm=MD5, qop=auth\r\n");
    sendStatus(connection, "401 Unauthorized", budget, textOf(&line));
    freeText(&line);
    freeText(&nonce);
}

void authField(const char* text, const char* key, TextBuffer* out) {
    const char* found = strstr(text, key);
    if (!found) return;
    // "nonce=" is also the tail of "cnonce=": a hit not preceded by a space
    // or comma gives way to the next occurrence, whatever precedes that.
    if (found != text && found[-1] != ' ' && found[-1] != ',') {
        found = strstr(found + 1, key);
        if (!found) return;
    }
    const char* value = found + strlen(key);
    bool quoted = *value == '"';
    if (quoted) ++value;
    const char* end = value;
    for (;; ++end) {
        unsigned char c = static_cast<unsigned char>(*end);
        if (c < 0x20 || c >= 0x80) break;
        if (quoted ? c == '"' : (c == ' ' || c == ',')) break;
    }
    appendBytes(out, value, static_cast<int32_t>(end - value));
}

// Compares without stopping at the first difference, so the time taken
// does not tell a guesser how much of a digest was right.
static bool sameSecret(const char* a, const char* b) {
    size_t lengthA = strlen(a);
    size_t lengthB = strlen(b);
    unsigned char difference = lengthA != lengthB;
    size_t n = lengthA < lengthB ? lengthA : lengthB;
    for (size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The uri field must name what was requested: the target, the path alone,
// or an absolute "http://host" form of the target.
static bool uriMatches(const char* uri, const char* path, const char* target) {
    if (!uri[0]) return false;
    if (strcmp(uri, target) == 0) return true;
    if (strncmp(uri, "http://", 7) == 0) {
        const char* slash = strchr(uri + 7, '/');
        return slash && strcmp(slash, target) == 0;
    }
    return strcmp(uri, path) == 0;
}

bool digestResponse(const DigestParts* parts, TextBuffer* out) {
    // Built without a size limit: a request target can be as long as the
    // request allows, and a cut text would hash to a response no client sends.
    TextBuffer text, ha1, ha2;
    initText(&ha1, nullptr);
    initText(&ha2, nullptr);
    initText(&text, parts->userName);
    appendChar(&text, ':');
    appendText(&text, parts->realm);
    appendChar(&text, ':');
    appendText(&text, parts->password);
    bool ok = text.data && md5Hex(text.data, text.length, &ha1);
    wipeSecret(text.data, static_cast<size_t>(text.length));
    setText(&text, parts->method);
    appendChar(&text, ':');
    appendText(&text, parts->uri);
    ok = ok && text.data && md5Hex(text.data, text.length, &ha2);
    if (ok) {
        setText(&text, textOf(&ha1));
        const char* tail[] = {parts->nonce, parts->nc, parts->cnonce, "auth", textOf(&ha2)};
        for (const char* part : tail) {
            appendChar(&text, ':');
            appendText(&text, part);
        }
        ok = text.data && md5Hex(text.data, text.length, out);
    }
    // HA1 stands for the password: leave no copy behind in the heap.
    wipeSecret(ha1.data, static_cast<size_t>(ha1.length));
    wipeSecret(text.data, static_cast<size_t>(text.length));
    freeText(&text);
    freeText(&ha1);
    freeText(&ha2);
    return ok;
}

DigestVerdict judgeDigest(const char* query, const char* path, const RequestHeaders* headers,
                          const char* userName, const char* password, const char* nonceText, const char* method) {
    static const char* const keys[9] = {"username=", "realm=", "nonce=", "uri=", "algorithm=",
                                        "qop=",      "nc=",    "cnonce=", "response="};
    enum { username, realm, nonce, uri, algorithm, qop, nc, cnonce, response };
    const char* authorization = headers->authorization;
    if (!authorization) return digestChallenge;

    TextBuffer fields[9];
    for (int i = 0; i < 9; ++i) {
        initText(&fields[i], nullptr);
        authField(authorization, keys[i], &fields[i]);
    }
    TextBuffer target;
    initText(&target, path);
    if (query[0]) appendQueryPart(&target, query);

    DigestVerdict verdict = digestChallenge;
    if (!uriMatches(textOf(&fields[uri]), path, textOf(&target))) {
        verdict = digestBadRequest;
    } else if (strcmp(textOf(&fields[username]), userName) == 0 && strcmp(textOf(&fields[nonce]), nonceText) == 0) {
        // The hashed method is GET, for POST requests too: the system's own
        // clients compute it that way. A HEAD (players, under /iptv/) is
        // hashed as itself.
        TextBuffer expected;
        initText(&expected, nullptr);
        const DigestParts parts = {textOf(&fields[username]), textOf(&fields[realm]), password, method,
                                   textOf(&fields[uri]),      textOf(&fields[nonce]), textOf(&fields[nc]),
                                   textOf(&fields[cnonce])};
        if (digestResponse(&parts, &expected) &&
            sameSecret(textOf(&fields[response]), textOf(&expected))) {
            verdict = digestPassed;
        }
        freeText(&expected);
    }
    freeText(&target);
    for (int i = 0; i < 9; ++i) freeText(&fields[i]);
    return verdict;
}

uint64_t setDigestSecret(const char* password) {
    std::lock_guard<std::mutex> guard(secretLock);
    wipeSecret(digestSecret, sizeof digestSecret);
    formatText(digestSecret, sizeof digestSecret, "%s", password ? password : "");
    return ++digestSecretStamp;
}

bool checkDigest(Connection* connection, const char* query, const char* path, const RequestHeaders* headers,
                 int budget) {
    const RemoteSettings& settings = connection->snapshot->settings;
    TextBuffer nonce;
    initText(&nonce, nullptr);
    nonceHex(&nonce);
    DigestVerdict verdict = digestChallenge;
    char password[sizeof digestSecret];
    uint64_t stamp;
    {
        std::lock_guard<std::mutex> guard(secretLock);
        memcpy(password, digestSecret, sizeof password);
        stamp = digestSecretStamp;
    }
    // A stored password that did not open matches nothing a client can send,
    // and a secret published for another snapshot is not this request's.
    if (!connection->snapshot->secretUnusable && stamp == connection->snapshot->secretStamp) {
        const char* method = strcmp(connection->method, "HEAD") == 0 ? "HEAD" : "GET";
        verdict = judgeDigest(query, path, headers, settings.userName, password, textOf(&nonce), method);
    }
    wipeSecret(password, sizeof password);
    freeText(&nonce);
    if (verdict == digestBadRequest) {
        sendStatus(connection, "400 Bad Request", budget, nullptr);
        return false;
    }
    if (verdict == digestChallenge) {
        sendChallenge(connection, budget);
        return false;
    }
    free(connection->authUser);
    size_t size = strlen(settings.userName) + 1;
    connection->authUser = static_cast<char*>(malloc(size));
    if (connection->authUser) memcpy(connection->authUser, settings.userName, size);
    return true;
}
