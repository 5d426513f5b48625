// HTTP Digest authentication (MD5, qop "auth"): the nonce, the challenge
// and the check of the Authorization header.
#pragma once

#include "http/connection.h"
#include "http/request_headers.h"

// Draws 16 new random bytes; false (the old ones kept) when that fails.
bool renewNonce();

// Replaces the password the check compares against (null or "" for none)
// and returns its stamp, which the snapshot published with it carries: a
// request whose snapshot has another stamp is refused. The settings
// snapshot never holds the password itself.
uint64_t setDigestSecret(const char* password);

// Appends the nonce as 32 upper-case hex digits.
void nonceHex(TextBuffer* out);

// Appends the MD5 of the bytes as 32 lower-case hex digits; false (nothing
// appended) when hashing is not possible.
bool md5Hex(const void* bytes, int count, TextBuffer* out);

// What a digest response (MD5, qop "auth") is computed from. The server
// checks a request with it and the receiving client answers a challenge
// with it, so the two cannot disagree on the hashing.
struct DigestParts {
    const char* userName;
    const char* realm;
    const char* password;
    const char* method;
    const char* uri;
    const char* nonce;
    const char* nc;      // the nonce count, 8 hex digits
    const char* cnonce;
};

// Appends the 32 lower-case hex digits of the response; false (nothing
// appended) when hashing is not possible. Every copy of the password and
// of HA1 it makes is wiped.
bool digestResponse(const DigestParts* parts, TextBuffer* out);

// Answers 401 with the challenge and the budget.
void sendChallenge(Connection* connection, int budget);

// Appends the value of `key` (e.g. "nonce=") found in `text`, or nothing.
void authField(const char* text, const char* key, TextBuffer* out);

// True when the request carries valid credentials (authUser is then set);
// false when it has been answered 401 or 400 already.
bool checkDigest(Connection* connection, const char* query, const char* path, const RequestHeaders* headers,
                 int budget);

enum DigestVerdict {
    digestPassed,      // credentials valid
    digestChallenge,   // answer 401 with a fresh challenge
    digestBadRequest,  // the uri field names another resource: answer 400
};

// The check itself, without answering: `query` is the request's query
// string ("" when none), `nonceText` the current nonce in text form. The
// response is hashed with `method`: GET for GET and POST alike, HEAD for a
// HEAD.
DigestVerdict judgeDigest(const char* query, const char* path, const RequestHeaders* headers,
                          const char* userName, const char* password, const char* nonceText,
                          const char* method = "GET");
