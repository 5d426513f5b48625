// Splitting a received request, and the one-receive reading rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/request.h"
#include "http/request_headers.h"
#include "support/test_support.h"

namespace {

struct Split {
    std::string method, requestLine, path, query, headers;
    bool hasHeaders;
    bool headWhole;
};

// `headWholeBefore` is what the connection said before the split, to show
// that the split sets it either way.
Split splitOf(const std::string& received, bool headWholeBefore = false) {
    std::string text = received;  // cut in place, so work on a copy
    Connection connection;
    memset(static_cast<void*>(&connection), 0, sizeof connection);
    connection.headWhole = headWholeBefore;
    initText(&connection.requestLine, nullptr);
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    splitRequest(&text[0], &connection, &path, &query, &headers);
    Split result{connection.method, textOf(&connection.requestLine), textOf(&path), textOf(&query),
                 textOf(&headers), headers.data != nullptr, connection.headWhole};
    // The lengths agree with the cut texts.
    EXPECT_EQ(static_cast<size_t>(path.length), strlen(textOf(&path)));
    EXPECT_EQ(static_cast<size_t>(query.length), strlen(textOf(&query)));
    freeText(&path);
    freeText(&query);
    freeText(&headers);
    freeText(&connection.requestLine);
    return result;
}

// One row of the splitting table. An empty query stands both for a target without a question mark
// and for one that ends in it.
struct SplitCase {
    const char* name;
    const char* received;
    // Empty unless the text begins with GET or POST in capitals and a space: "get /", "PUT /x" and
    // a bare "GET" all give an empty method, while their path is still filled in.
    const char* method;
    const char* requestLine;
    const char* path;
    const char* query;
    const char* headers;  // null: no header text at all
};

// The header text starts after the first line feed and keeps the line end of its last header but
// not the blank line: "Host: a\r\n\r\n" becomes "Host: a\r\n". With bare line feeds there is no CR
// LF pair to end it, so "Host: x\n\n" stays whole. In the row that begins with a line feed the
// request line is empty, yet the path is "/": the target is not looked for in the request line
// alone.
const SplitCase splitCases[] = {
    {"query and version", "GET /api/eventList?sid=1&x=2 HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "GET /api/eventList?sid=1&x=2 HTTP/1.1", "/api/eventList", "sid=1&x=2", "Host: a\r\n"},
    {"no version, no query", "GET /index.html\r\n\r\n", "GET", "GET /index.html", "/index.html", "", ""},
    {"empty target", "GET  HTTP/1.1\r\n\r\n", "GET", "GET  HTTP/1.1", "", "", ""},
    {"no line feed at all", "GET /a HTTP/1.1", "GET", "GET /a HTTP/1.1", "/a", "", nullptr},
    {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", "GET", "GET /a HTTP/1.1", "/a", "", "Host: x\n\n"},
    {"body dropped", "POST /api/x?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", "POST", "POST /api/x?a=1 HTTP/1.1",
     "/api/x", "a=1", "Content-Length: 3\r\n"},
    {"second request dropped", "GET /a HTTP/1.1\r\nH: 1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET", "GET /a HTTP/1.1", "/a",
     "", "H: 1\r\n"},
    {"lower-case method", "get / HTTP/1.1\r\n\r\n", "", "get / HTTP/1.1", "/", "", ""},
    {"other method", "PUT /x?y=1 HTTP/1.1\r\nA: b\r\n\r\n", "", "PUT /x?y=1 HTTP/1.1", "/x", "y=1", "A: b\r\n"},
    {"no space at all", "GARBAGE", "", "GARBAGE", "GARBAGE", "", nullptr},
    {"method without its space", "GET", "", "GET", "GET", "", nullptr},
    {"second question mark stays in the query", "GET /a?b?c HTTP/1.1\r\n\r\n", "GET", "GET /a?b?c HTTP/1.1", "/a",
     "b?c", ""},
    {"empty query", "GET /a? HTTP/1.1\r\n\r\n", "GET", "GET /a? HTTP/1.1", "/a", "", ""},
    {"line feed first", "\nGET / HTTP/1.1\r\n\r\n", "", "", "/", "", "GET / HTTP/1.1\r\n"},
    {"lone carriage return stays in the line", "GET /a\rb HTTP/1.1\r\n\r\n", "GET", "GET /a\rb HTTP/1.1", "/a\rb", "",
     ""},
};

// EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace names the
// row that failed.
TEST(SplitRequest, Table) {
    for (const SplitCase& c : splitCases) {
        SCOPED_TRACE(c.name);
        Split s = splitOf(c.received);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.requestLine, c.requestLine);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.query, c.query);
        // A null expectation must not reach EXPECT_EQ, since comparing a std::string with a null
        // pointer is undefined. It asks instead that no header text was set.
        if (c.headers) {
            EXPECT_TRUE(s.hasHeaders);
            EXPECT_EQ(s.headers, c.headers);
        } else {
            EXPECT_FALSE(s.hasHeaders);
        }
    }
}

// Whether the head was read whole decides the host guard: only an empty
// line seen before any cut (the receive's end, a NUL) counts.
TEST(SplitRequest, HeadWholeOnlyWhenItsBlankLineWasRead) {
    const struct {
        const char* received;
        bool whole;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: a\n\n", true},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", true},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", true},
        {"GET /aaaa HTTP/1.1\r\nHost: a\r\n", false},  // cut at a line end: more fields may follow
        {"GET /aaaa HTTP/1.1\r\nHost: a\r\n\r", false},
        {"GET /aaaa", false},
        {"GET / HTTP/1.1\rHost: a\r\r", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(splitOf(c.received, !c.whole).headWhole, c.whole) << c.received;
    // A NUL ends the text the guard reads: the blank line after it was not seen.
    static const char withNul[] = "GET / HTTP/1.1\r\nX: \0\r\nHost: evil.example\r\n\r\n";
    EXPECT_FALSE(splitOf(std::string(withNul, sizeof withNul), true).headWhole);
}

// A connected pair: [0] is the server's side, [1] the client's.
struct SocketPair {
    // Both start invalid so that the destructor skips an end that was never opened.
    SocketHandle fds[2] = {invalidSocket, invalidSocket};
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // open is only recorded here.
    SocketPair() { EXPECT_TRUE(openSocketPair(fds)); }
    // Closes what is still open. A test that closes an end itself must store invalidSocket in its
    // place, or the handle would be closed twice.
    ~SocketPair() {
        for (SocketHandle fd : fds)
            if (fd != invalidSocket) netClose(fd);
    }
};

// The connection and the three texts that readRequest fills. The socket is borrowed from a
// SocketPair and is not closed here, so several of these can read from one socket in turn.
struct RequestBuffers {
    Connection connection;
    TextBuffer path, query, headers;
    explicit RequestBuffers(SocketHandle fd) {
        // Zeroing first gives the starting state that later checks rely on, such as requestTime
        // being 0 when no request came.
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        connection.socket = fd;
        initText(&connection.requestLine, nullptr);
        initText(&path, nullptr);
        initText(&query, nullptr);
        initText(&headers, nullptr);
    }
    ~RequestBuffers() {
        freeText(&path);
        freeText(&query);
        freeText(&headers);
        freeText(&connection.requestLine);
    }
    // Returns 1 when a request was read and split, 0 when there was none. The default suits a
    // connection that waits for a further request; the kept-connection test passes true for its
    // opening one.
    int read(bool first = false) { return readRequest(&connection, &path, &query, &headers, first); }
};

TEST(ReadRequest, OverlongRequestLeavesTheRestForTheNextRead) {
    SocketPair pair;
    std::string longTarget = "GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(netSendNow(pair.fds[1], longTarget.data(), static_cast<int>(longTarget.size()), false),
              static_cast<int>(longTarget.size()));
    RequestBuffers first(pair.fds[0]);
    ASSERT_EQ(first.read(), 1);
    EXPECT_EQ(strlen(textOf(&first.path)), 2047u - 4u);
    EXPECT_STREQ(first.connection.method, "GET");
    EXPECT_GT(first.connection.requestTime, 0);
    RequestBuffers second(pair.fds[0]);
    ASSERT_EQ(second.read(), 1);
    EXPECT_STREQ(second.connection.method, "");  // a tail is no request: 405 later
}

TEST(ReadRequest, ClosedPeerAndSilenceGiveNoRequestAndChangeNothing) {
    {
        SocketPair pair;
        RequestBuffers buffers(pair.fds[0]);
        netClose(pair.fds[1]);
        // Marks the client's end as closed, so the destructor leaves it alone.
        pair.fds[1] = invalidSocket;
        char buffer[2048];
        EXPECT_EQ(receiveOnce(pair.fds[0], buffer), -1);
        EXPECT_EQ(buffers.read(), 0);
        // The data pointer is still null, as initText left it, so the failed read wrote nothing
        // into the path.
        EXPECT_EQ(buffers.path.data, nullptr);
        EXPECT_EQ(buffers.connection.requestTime, 0);
    }
    {
        SocketPair pair;
        RequestBuffers buffers(pair.fds[0]);
        EXPECT_EQ(buffers.read(), 0);  // after the one-second wait
        EXPECT_EQ(buffers.connection.requestLine.data, nullptr);
    }
}

// A kept connection's later requests: one that comes during the idle second
// is read, however late in it; after a silent second the connection ends.
TEST(ReadRequest, KeptConnectionWaitsTheIdleSecondForItsNextRequest) {
    SocketPair pair;
    RequestBuffers buffers(pair.fds[0]);
    const char first[] = "GET /one HTTP/1.1\r\n\r\n";
    ASSERT_EQ(netSendNow(pair.fds[1], first, sizeof first - 1, false), static_cast<int>(sizeof first - 1));
    ASSERT_EQ(buffers.read(true), 1);
    std::thread late([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const char next[] = "GET /two HTTP/1.1\r\n\r\n";
        netSendNow(pair.fds[1], next, sizeof next - 1, false);
    });
    EXPECT_EQ(buffers.read(), 1);
    late.join();
    EXPECT_STREQ(textOf(&buffers.path), "/two");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffers.read(), 0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 900);
    EXPECT_LT(waited.count(), 5000);
}

}  // namespace

namespace {

// A value is a pointer with a length, and the length sets its end. Null text means the field is
// absent, which "(absent)" keeps apart from a field that is present but empty.
std::string valueOf(const HeaderValue& value) {
    return value.text ? std::string(value.text, static_cast<size_t>(value.length)) : std::string("(absent)");
}

// Each field is found once, by the rule it has always had: the exact name
// and spacing, never on the first line of the header text, the first line
// carrying it wins.
TEST(RequestHeaders, Table) {
    struct {
        const char* name;
        const char* text;
        const char* referer;
        const char* userAgent;
        const char* ifModifiedSince;
        const char* authorization;  // what follows "\nAuthorization: ", or "(absent)"
        bool keepAlive;
    } cases[] = {
        {"all of them",
         "Host: h\r\nReferer: http://h/a\r\nUser-Agent: UA/1 (x)\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Connection: keep-alive\r\nAuthorization: Digest a=1\r\n",
         "http://h/a", "UA/1 (x)", "Sun, 06 Nov 1994 08:49:37 GMT", "Digest a=1\r\n", true},
        {"none", "Host: h\r\n", "(absent)", "(absent)", "(absent)", "(absent)", false},
        {"no header text", "", "(absent)", "(absent)", "(absent)", "(absent)", false},
        {"first line is never found",
         "Referer: r\r\nUser-Agent: u\r\nConnection: keep-alive\r\nAuthorization: x\r\n", "(absent)", "u",
         "(absent)", "x\r\n", true},
        {"If-Modified-Since needs the CR before its line", "If-Modified-Since: d\r\nHost: h\r\n", "(absent)",
         "(absent)", "(absent)", "(absent)", false},
        {"names are case-sensitive", "H: 1\r\nreferer: r\r\nuser-agent: u\r\nconnection: keep-alive\r\n"
         "authorization: a\r\nif-modified-since: d\r\n", "(absent)", "(absent)", "(absent)", "(absent)", false},
        {"one space after the colon", "H: 1\r\nReferer:r\r\nUser-Agent:  u\r\n", "(absent)", " u", "(absent)",
         "(absent)", false},
        {"the first of two wins", "H: 1\r\nReferer: one\r\nReferer: two\r\n", "one", "(absent)", "(absent)",
         "(absent)", false},
        {"a value without its CR is absent", "H: 1\nReferer: r\n", "(absent)", "(absent)", "(absent)", "(absent)",
         false},
        {"Keep-Alive capitalised", "H: 1\r\nConnection: Keep-Alive\r\n", "(absent)", "(absent)", "(absent)",
         "(absent)", true},
        {"keep-alive with another token", "H: 1\r\nConnection: keep-alive, Upgrade\r\n", "(absent)", "(absent)",
         "(absent)", "(absent)", false},
        {"KEEP-ALIVE", "H: 1\r\nConnection: KEEP-ALIVE\r\n", "(absent)", "(absent)", "(absent)", "(absent)", false},
        {"If-Modified-Since with a length", "H: 1\r\nIf-Modified-Since: d; length=5\r\n", "(absent)", "(absent)",
         "d; length=5", "(absent)", false},
        {"empty values", "H: 1\r\nReferer: \r\nUser-Agent: \r\n", "", "", "(absent)", "(absent)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaders fields;
        parseRequestHeaders(c.text, &fields);
        EXPECT_STREQ(fields.text, c.text);
        EXPECT_EQ(valueOf(fields.referer), c.referer);
        EXPECT_EQ(valueOf(fields.userAgent), c.userAgent);
        EXPECT_EQ(valueOf(fields.ifModifiedSince), c.ifModifiedSince);
        // The pointer stands on the line feed before the name, and "\nAuthorization: " is 16
        // characters long. What follows runs to the end of the header text, so the expected
        // strings keep their line end.
        EXPECT_EQ(fields.authorization ? std::string(fields.authorization + 16) : std::string("(absent)"),
                  c.authorization);
        // Only the spellings "keep-alive" and "Keep-Alive" count in these rows; "KEEP-ALIVE" and a
        // list with a second token do not.
        EXPECT_EQ(fields.keepAlive, c.keepAlive);
    }
    // Null header text, as a request without a line feed gives, must read as empty text with
    // absent fields. Copying an absent value gives null, not an empty string.
    RequestHeaders none;
    parseRequestHeaders(nullptr, &none);
    EXPECT_STREQ(none.text, "");
    EXPECT_EQ(copyHeaderValue(&none.referer), nullptr);
}

TEST(RequestHeaders, CopiesAndComparesValues) {
    RequestHeaders fields;
    // The "H: 1" line is there because a field on the first line is not found.
    parseRequestHeaders("H: 1\r\nReferer: http://h/\"x\"\r\n", &fields);
    char* copy = copyHeaderValue(&fields.referer);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "http://h/\"x\"");
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_TRUE(headerValueIs(&fields.referer, "http://h/\"x\""));
    // The whole value has to match, not just its beginning.
    EXPECT_FALSE(headerValueIs(&fields.referer, "http://h/"));
    // An absent field does not equal the empty string.
    EXPECT_FALSE(headerValueIs(&fields.userAgent, ""));
}

}  // namespace
