// Digest authentication: field reading, the check against independently
// computed client responses, the nonce and MD5 text forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/digest.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

namespace {

// Tests digest authentication from the inside out: reading one field of the header, judging a
// complete header, the MD5 and nonce texts, and finally checkDigest answering on a real socket
// pair. Client responses are computed with a separate MD5 routine, so an error in the server's own
// hashing cannot cancel itself out. The judging tests pass a fixed nonce, while the fixture at the
// end uses the current process-wide nonce and secret, which is why it reads the one afresh for
// each header and clears the other afterwards.
std::string fieldOf(const char* text, const char* key) {
    TextBuffer out;
    initText(&out, nullptr);
    authField(text, key, &out);
    std::string value = textOf(&out);
    freeText(&out);
    return value;
}

TEST(AuthField, Table) {
    // A quoted value runs to the next quotation mark and may hold spaces and commas; an unquoted
    // one ends at a comma or space. A control or non-ASCII byte ends either kind, so a name with
    // C3 A9 in it is read as "ab". When the first match is the tail of a longer name the second is
    // taken as it stands, as the "yusername=" row shows. The search covers the whole text given,
    // later header lines included.
    struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"Authorization: Digest username=\"Mufasa\", realm=\"r\"", "username=", "Mufasa"},
        {"Digest nonce=\"abc\", cnonce=\"xyz\"", "nonce=", "abc"},
        // the first "nonce=" is the tail of "cnonce=": the next one is taken
        {"Digest cnonce=\"xyz\", nonce=\"abc\"", "nonce=", "abc"},
        {"Digest cnonce=\"xyz\", nc=1", "nonce=", ""},
        {"Digest qop=auth, nc=00000001, x=1", "nc=", "00000001"},
        {"Digest qop=auth,nc=00000002", "nc=", "00000002"},
        {"Digest uri=\"/a b,c\", qop=auth", "uri=", "/a b,c"},
        {"Digest uri=/plain rest", "uri=", "/plain"},
        {"Digest username=\"ab\xc3\xa9\"", "username=", "ab"},
        {"Digest username=\"ab\tc\"", "username=", "ab"},
        {"Digest username=\"unterminated", "username=", "unterminated"},
        {"Digest realm=\"r\"\r\nX-Later: username=\"late\"", "username=", "late"},
        {"Digest xusername=\"a\", yusername=\"b\"", "username=", "b"},
        {"Digest response=\"\"", "response=", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fieldOf(c.text, c.key), c.value);
    }
}

std::string md5Of(const std::string& text) {
    return referenceMd5Hex(text);
}

// The check over a header text, as the connection loop runs it.
DigestVerdict judge(const char* query, const char* path, const char* headers, const char* userName,
                    const char* password, const char* nonceText) {
    RequestHeaders fields;
    // The headers go through the same parser that serves requests, so a header it does not find is
    // judged as missing.
    parseRequestHeaders(headers, &fields);
    return judgeDigest(query, path, &fields, userName, password, nonceText);
}

// Thirty-two upper-case hex digits, the form nonceHex produces. It has to be the same text in the
// header and in the call to judge, as it is hashed letter for letter.
const char* const nonce = "00112233445566778899AABBCCDDEEFF";
// The realm is hashed into HA1. None is passed to judgeDigest, and the standard's example passes
// with a different one, so the check works with the realm named in the header.
const char* const realm = "Korvane Remote controller";

// What a standard client sends, computed here without the server's code.
std::string clientHeader(const std::string& method, const std::string& uri, const std::string& user = "alice",
                         const std::string& password = "secret", const std::string& order = "normal") {
    // HA1 covers user, realm and password, HA2 covers method and uri, and the response joins both
    // with the nonce, count, cnonce and qop. The uri is hashed just as the client sends it, even
    // when it is absolute.
    std::string ha1 = md5Of(user + ":" + realm + ":" + password);
    std::string ha2 = md5Of(method + ":" + uri);
    // The count 00000001, the cnonce c0ffee and the qop auth are repeated in the fields below.
    // Changing one place alone would make every header built here fail.
    std::string response = md5Of(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    std::string fields;
    if (order == "cnonce first") {
        // With this order the text "nonce=" first appears inside "cnonce=", so the reader has to
        // go on to the real field.
        fields = "cnonce=\"c0ffee\", username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                 "\", uri=\"" + uri + "\", nc=00000001, qop=auth, response=\"" + response + "\"";
    } else {
        fields = "username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
                 "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
                 (order == "upper" ? std::string() : response) + "\"";
        // For this order the header was built with an empty response="". The digest is turned to
        // upper case and inserted at size minus one, just before the closing quotation mark.
        if (order == "upper") {
            for (char& c : response) c = static_cast<char>(toupper(c));
            fields.insert(fields.size() - 1, response);
        }
    }
    // The Authorization line stands between two others, so it must be both found and ended
    // correctly.
    return "Host: h\r\nAuthorization: Digest " + fields + "\r\nAccept: */*\r\n";
}

TEST(JudgeDigest, KnownVectorFromTheDigestStandard) {
    const char* headers =
        "Host: h\r\nAuthorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, nc=00000001, "
        "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
    EXPECT_EQ(judge("", "/dir/index.html", headers, "Mufasa", "Circle Of Life",
                          "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
              digestPassed);
    // Only the "O" of the password differs in case from the passing call, which is enough to
    // change HA1.
    EXPECT_EQ(judge("", "/dir/index.html", headers, "Mufasa", "Circle of Life",
                          "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
              digestChallenge);
}

TEST(JudgeDigest, Table) {
    // A uri may name the path with its query, the path alone, or an absolute form whose part from
    // the first slash after the host is compared. A uri that is absent or names another target is
    // a bad request, while a missing nonce, a wrong user or a wrong response brings a new
    // challenge. In the row with substr(9) the nine bytes of "Host: h" and its line end are cut
    // off, so Authorization opens the text.
    struct {
        const char* name;
        const char* method;
        const char* query;
        const char* path;
        std::string headers;
        DigestVerdict verdict;
    } cases[] = {
        {"plain GET", "GET", "", "/index.html", clientHeader("GET", "/index.html"), digestPassed},
        {"cnonce before nonce", "GET", "", "/", clientHeader("GET", "/", "alice", "secret", "cnonce first"),
         digestPassed},
        {"target with query", "GET", "sid=1", "/api/eventList", clientHeader("GET", "/api/eventList?sid=1"),
         digestPassed},
        {"uri names the path alone", "GET", "sid=1", "/api/eventList", clientHeader("GET", "/api/eventList"),
         digestPassed},
        {"absolute uri", "GET", "a=1", "/x", clientHeader("GET", "http://127.0.0.1:18180/x?a=1"), digestPassed},
        {"absolute uri for another target", "GET", "", "/x", clientHeader("GET", "http://h/y"), digestBadRequest},
        {"absolute uri without a slash", "GET", "", "/x", clientHeader("GET", "http://h"), digestBadRequest},
        {"uri of another path", "GET", "", "/x", clientHeader("GET", "/y"), digestBadRequest},
        {"no uri field", "GET", "", "/",
         "Host: h\r\nAuthorization: Digest username=\"alice\", nonce=\"" + std::string(nonce) + "\"\r\n",
         digestBadRequest},
        {"no nonce field", "GET", "", "/",
         "Host: h\r\nAuthorization: Digest username=\"alice\", cnonce=\"x\", uri=\"/\"\r\n", digestChallenge},
        {"wrong user", "GET", "", "/", clientHeader("GET", "/", "bob"), digestChallenge},
        {"wrong password", "GET", "", "/", clientHeader("GET", "/", "alice", "guess"), digestChallenge},
        {"upper-case response", "GET", "", "/", clientHeader("GET", "/", "alice", "secret", "upper"),
         digestChallenge},
        {"POST hashed as GET", "POST", "", "/api/x", clientHeader("GET", "/api/x"), digestPassed},
        {"POST hashed as POST", "POST", "", "/api/x", clientHeader("POST", "/api/x"), digestChallenge},
        {"GET hashed as POST", "GET", "", "/api/x", clientHeader("POST", "/api/x"), digestChallenge},
        {"other method hashed as GET", "", "", "/", clientHeader("GET", "/"), digestPassed},
        {"no Authorization header", "GET", "", "/", "Host: h\r\nAccept: */*\r\n", digestChallenge},
        {"Authorization as first line", "GET", "", "/", clientHeader("GET", "/").substr(9), digestChallenge},
        {"lower-case header name", "GET", "", "/", "Host: h\r\nauthorization: Digest username=\"alice\"\r\n",
         digestChallenge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The method of the request plays no part in the call. A response hashed with GET passes
        // and one hashed with POST is challenged, whatever kind of request the row describes.
        EXPECT_EQ(judge(c.query, c.path, c.headers.c_str(), "alice", "secret", nonce), c.verdict);
    }
}

TEST(JudgeDigest, UserNameWithHighBytesNeverPasses) {
    std::string user = "al\xc3\xa9";
    std::string headers = clientHeader("GET", "/", user);
    // The response itself is correct, but the field is read only up to the byte C3. The name
    // becomes "al" and does not equal the stored one.
    EXPECT_EQ(judge("", "/", headers.c_str(), user.c_str(), "secret", nonce), digestChallenge);
}

TEST(JudgeDigest, LongUriPassesWithTheRightPasswordOnly) {
    // The hashed texts are never cut: a cut text would match no client.
    std::string path = "/" + std::string(1500, 'u');
    std::string headers = clientHeader("GET", path);
    EXPECT_EQ(judge("", path.c_str(), headers.c_str(), "alice", "secret", nonce), digestPassed);
    // The long uri must not push the password out of the comparison, so a single changed letter
    // has to fail.
    EXPECT_EQ(judge("", path.c_str(), headers.c_str(), "alice", "secreT", nonce), digestChallenge);
}

TEST(Md5Hex, LowerCaseDigestsAppended) {
    TextBuffer out;
    initText(&out, "x:");
    // The digest is appended, so the "x:" already in the buffer stays. This is how longer texts to
    // be hashed can be put together.
    ASSERT_TRUE(md5Hex("abc", 3, &out));
    EXPECT_STREQ(textOf(&out), "x:900150983cd24fb0d6963f7d28e17f72");
    setText(&out, "");
    ASSERT_TRUE(md5Hex("", 0, &out));
    EXPECT_STREQ(textOf(&out), "d41d8cd98f00b204e9800998ecf8427e");
    freeText(&out);
}

// The worked example of the digest standard (RFC 2617, section 3.5), step
// by step: HA1, HA2 and the response as md5Hex computes them.
TEST(Md5Hex, WorkedExampleOfTheDigestStandard) {
    // The first two digests are the beginning and the end of the third text, so a failure in the
    // last step alone points to how the parts are joined and not to HA1 or HA2.
    struct {
        const char* text;
        const char* digest;
    } steps[] = {
        {"Mufasa:testrealm@host.com:Circle Of Life", "939e7578ed9e3c518a452acee763bce9"},
        {"GET:/dir/index.html", "39aff3a2bab6126f332b942af96d3366"},
        {"939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:"
         "39aff3a2bab6126f332b942af96d3366",
         "6629fae49393a05397450978507c4ef1"},
    };
    for (const auto& step : steps) {
        TextBuffer out;
        initText(&out, nullptr);
        ASSERT_TRUE(md5Hex(step.text, static_cast<int>(strlen(step.text)), &out));
        EXPECT_STREQ(textOf(&out), step.digest) << step.text;
        freeText(&out);
    }
}

TEST(Nonce, ThirtyTwoUpperCaseHexDigitsRenewed) {
    TextBuffer first, second;
    initText(&first, nullptr);
    initText(&second, nullptr);
    // renewNonce replaces the current value and nonceHex only writes it out, so each text has to
    // be taken before the next renewal.
    renewNonce();
    nonceHex(&first);
    renewNonce();
    nonceHex(&second);
    ASSERT_EQ(first.length, 32);
    // strspn counts the leading characters from the set. A result equal to the length means there
    // is no other character, lower-case hex included.
    EXPECT_EQ(strspn(textOf(&first), "0123456789ABCDEF"), 32u);
    EXPECT_STRNE(textOf(&first), textOf(&second));
    freeText(&first);
    freeText(&second);
}

// checkDigest on a connection, with the snapshot and secret a publish puts
// in place: what it answers and whom it lets in.
class CheckDigest : public ::testing::Test {
protected:
    // The first socket is the server's end, given to the connection; the second is the client's
    // end, where the tests read the answer. Both start as invalid so that TearDown closes only
    // what was opened.
    SocketHandle fds[2] = {invalidSocket, invalidSocket};
    std::string folder;
    Connection connection;
    // The fixture holds this reference and gives it back in TearDown. The connection merely points
    // to the same snapshot.
    Snapshot* snapshot = nullptr;

    void SetUp() override {
        ASSERT_TRUE(openSocketPair(fds));
        folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        RemoteSettings settings;
        HostPaths paths;
        defaultSettings(0, &settings, &paths);
        strcpy(settings.userName, "alice");
        // The log goes into the temporary folder, so whatever the checks write there disappears
        // with it. Name and log path must be set before buildSnapshot, which receives the settings
        // here.
        fsJoinPath(folder.c_str(), "access.log", settings.logFile, sizeof settings.logFile);
        snapshot = buildSnapshot(&settings, &paths, 0);
        ASSERT_NE(snapshot, nullptr);
        // Zeroing leaves authUser null, so TearDown can free it even when no check passed. It has
        // to come before the socket, snapshot and request line are filled in.
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        connection.socket = fds[0];
        connection.snapshot = snapshot;
        initText(&connection.requestLine, "GET / HTTP/1.1");
    }
    void TearDown() override {
        releaseSnapshot(snapshot);
        free(connection.authUser);
        freeText(&connection.requestLine);
        for (SocketHandle fd : fds)
            if (fd != invalidSocket) netClose(fd);
        removeFolder(folder);
        // The secret belongs to the process and not to the fixture, so it is cleared to keep it
        // from reaching the next test.
        setDigestSecret(nullptr);
    }
    // A standard client's header for the current nonce.
    static std::string credentials(const std::string& password) {
        TextBuffer current;
        initText(&current, nullptr);
        // The nonce is read when the header is built, so the response is computed over the value
        // the server holds at that moment.
        nonceHex(&current);
        std::string nonceText = textOf(&current);
        freeText(&current);
        std::string ha1 = md5Of("alice:" + std::string(realm) + ":" + password);
        // The hashed "GET:/" has to agree with the uri field below and with the path "/" that
        // check passes on.
        std::string response = md5Of(ha1 + ":" + nonceText + ":00000001:c0ffee:auth:" + md5Of("GET:/"));
        return "Host: h\r\nAuthorization: Digest username=\"alice\", realm=\"" + std::string(realm) +
               "\", nonce=\"" + nonceText + "\", uri=\"/\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
               response + "\"\r\n";
    }
    bool check(const std::string& headers) {
        RequestHeaders fields;
        parseRequestHeaders(headers.c_str(), &fields);
        bool passed = checkDigest(&connection, "", "/", &fields, 3);
        std::string answer = receiveWaiting(fds[1]);
        // Passing and answering exclude each other: a passed request leaves the socket silent for
        // its real answer, and a refused one has already been sent its 401.
        EXPECT_EQ(answer.empty(), passed) << answer;  // a refusal has been answered
        if (!passed) {
            // Position 0 means the status line is the very first thing sent.
            EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << answer;
        }
        return passed;
    }
};

TEST_F(CheckDigest, PassesWithTheSecretPublishedForItsSnapshot) {
    // setDigestSecret returns a stamp for the secret just set. Storing it in the snapshot ties the
    // two together, and without a matching stamp the right password is refused as well.
    snapshot->secretStamp = setDigestSecret("secret");
    EXPECT_TRUE(check(credentials("secret")));
    ASSERT_NE(connection.authUser, nullptr);
    // A passed check leaves the user's name on the connection in allocated memory, which TearDown
    // frees.
    EXPECT_STREQ(connection.authUser, "alice");
    // Having passed once does not carry over: the same connection is judged afresh on each call.
    EXPECT_FALSE(check(credentials("guess")));
}

// A stored password that did not open lets nobody in: not with its sealed
// text, not with an empty password, not with whatever secret is set.
TEST_F(CheckDigest, AnUnusableSecretRefusesEveryone) {
    snapshot->secretUnusable = true;
    snapshot->secretStamp = setDigestSecret(nullptr);
    for (const char* password : {"", "aesgcm:00112233", "secret"}) {
        SCOPED_TRACE(password);
        EXPECT_FALSE(check(credentials(password)));
    }
    // Now the secret, the stamp and the password all agree, and only the unusable mark is left to
    // refuse the request.
    snapshot->secretStamp = setDigestSecret("secret");
    EXPECT_FALSE(check(credentials("secret")));
}

// In the moment between a new secret and its snapshot, a request holding
// the old snapshot is refused rather than checked against the new secret.
TEST_F(CheckDigest, ASecretOfAnotherSnapshotIsNotThisRequests) {
    snapshot->secretStamp = setDigestSecret("old");
    // The second call gives the new secret a stamp of its own, while the snapshot keeps the first.
    // "old" no longer matches the secret, and "new" is refused because the stamps differ.
    setDigestSecret("new");
    EXPECT_FALSE(check(credentials("old")));
    EXPECT_FALSE(check(credentials("new")));
}

}  // namespace
