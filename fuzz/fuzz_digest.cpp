// The Authorization field reader and the digest check: any bytes as one
// received request, split and checked against a configured user the way
// the connection loop does it, and every field read from the raw text.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/connection.h"
#include "http/digest.h"
#include "http/request.h"
#include "http/request_headers.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

static const char* const userName = "alice";
static const char* const password = "secret";
static const char* const nonceText = "00112233445566778899AABBCCDDEEFF";
static const char* const keys[9] = {"username=", "realm=", "nonce=",  "uri=",     "algorithm=",
                                    "qop=",      "nc=",    "cnonce=", "response="};

// MD5 as a client computes it, without the server's code.
static std::string md5Of(const std::string& text) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

static std::string field(const char* text, const char* key) {
    TextBuffer out;
    initText(&out, nullptr);
    authField(text, key, &out);
    std::string value(textOf(&out), static_cast<size_t>(out.length));
    freeText(&out);
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2047) size = 2047;
    char* received = static_cast<char*>(malloc(size + 1));
    memcpy(received, data, size);
    received[size] = 0;

    // Every field value is a piece of the text in printable ASCII (an
    // unquoted value may hold a quote: only a space or comma ends it).
    for (const char* key : keys) {
        std::string value = field(received, key);
        for (char c : value) {
            unsigned char byte = static_cast<unsigned char>(c);
            REQUIRE(byte >= 0x20 && byte < 0x80);
        }
        REQUIRE(strstr(received, value.c_str()) != nullptr);
    }

    Connection connection;
    memset(static_cast<void*>(&connection), 0, sizeof connection);
    initText(&connection.requestLine, nullptr);
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    splitRequest(received, &connection, &path, &query, &headers);
    RequestHeaders fields;
    parseRequestHeaders(textOf(&headers), &fields);
    DigestVerdict verdict = judgeDigest(textOf(&query), textOf(&path), &fields, userName, password, nonceText);
    REQUIRE(verdict == digestPassed || verdict == digestChallenge || verdict == digestBadRequest);

    if (verdict == digestPassed) {
        // Only the right user with the current nonce and the right response
        // gets in: recompute it here as a client would.
        const char* authorization = fields.authorization;
        REQUIRE(authorization != nullptr);
        REQUIRE(field(authorization, "username=") == userName);
        REQUIRE(field(authorization, "nonce=") == nonceText);
        std::string ha1 = md5Of(std::string(userName) + ":" + field(authorization, "realm=") + ":" + password);
        std::string ha2 = md5Of("GET:" + field(authorization, "uri="));
        std::string expected = md5Of(ha1 + ":" + nonceText + ":" + field(authorization, "nc=") + ":" +
                                     field(authorization, "cnonce=") + ":auth:" + ha2);
        REQUIRE(field(authorization, "response=") == expected);
    }
    // Without an Authorization line there is nothing to pass.
    if (!fields.authorization) REQUIRE(verdict == digestChallenge);

    freeText(&path);
    freeText(&query);
    freeText(&headers);
    freeText(&connection.requestLine);
    free(received);
    return 0;
}
