// Response heads, the access-log line, and the writers over a socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/allocation.h"
#include "http/response.h"
#include "settings/settings.h"
#include "platform/fs.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

namespace {

// Checks the bytes that the response code produces, first in memory and then over a socket.
// Response heads and access-log lines are built with a fixed time, so whole texts can be compared.
// The Writers fixture then publishes a snapshot of changed settings, lets the send functions write
// to one end of a socket pair, and compares what arrives at the other end with the log file. The
// settings are global, so the fixture saves them before the change and puts them back afterwards.
const int64_t sampleTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The same moment as sampleTime; the two must be changed together. The line end is included so
// that rows can join it directly to their other header lines.
const char* const sampleDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Builds one head in a buffer of its own and returns a copy. A budget of 0 asks for a closing
// connection; a larger one becomes the max value of the Keep-Alive line.
std::string statusHead(const char* status, int budget, const char* extra, const char* server) {
    TextBuffer head;
    initText(&head, nullptr);
    buildStatusHead(&head, status, budget, extra, server, sampleTime);
    // Taking the buffer's own length, not the first zero byte, makes a wrong length show up as a
    // difference in the text.
    std::string text(textOf(&head), static_cast<size_t>(head.length));
    freeText(&head);
    return text;
}

std::string textHead(int bodyLength, int budget, bool noCache) {
    TextBuffer head;
    initText(&head, nullptr);
    buildTextHead(&head, bodyLength, budget, noCache, "Zentrolink", sampleTime);
    std::string text(textOf(&head), static_cast<size_t>(head.length));
    freeText(&head);
    return text;
}

// With budget 0 the head ends in Connection: Close and has no length. With a budget of 7 it gains
// Content-Length: 0 and max=7. An extra line goes last, just before the blank line, and has to
// bring its own line end.
TEST(StatusHead, ExactBytesForBothBudgetsWithAnExtraLineAndFor304) {
    struct {
        int budget;
        const char* extra;
        std::string expected;
    } cases[] = {
        {0, nullptr,
         std::string("HTTP/1.1 404 Not Found\r\n") + sampleDate + "Server: Zentrolink\r\nConnection: Close\r\n\r\n"},
        {7, nullptr,
         std::string("HTTP/1.1 404 Not Found\r\n") + sampleDate +
             "Server: Zentrolink\r\nContent-Length: 0\r\nKeep-Alive: timeout=15, max=7\r\nConnection: Keep-Alive\r\n\r\n"},
        {10, "X-Extra: 1\r\n",
         std::string("HTTP/1.1 404 Not Found\r\n") + sampleDate +
             "Server: Zentrolink\r\nContent-Length: 0\r\nKeep-Alive: timeout=15, max=10\r\nConnection: Keep-Alive\r\n"
             "X-Extra: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(statusHead("404 Not Found", c.budget, c.extra, "Zentrolink"), c.expected);
    }
    // A 304 never carries a length: it has no body whatever the budget.
    EXPECT_EQ(statusHead("304 Not Modified", 5, nullptr, "Z"),
              std::string("HTTP/1.1 304 Not Modified\r\n") + sampleDate +
                  "Server: Z\r\nKeep-Alive: timeout=15, max=5\r\nConnection: Keep-Alive\r\n\r\n");
}

// Guards against a head built in a fixed-size buffer. The extra line alone is 18 + 600 + 2 = 620
// bytes and the server name 400, so the head passes 1000 bytes.
TEST(StatusHead, IsNeverCutHoweverLongItsParts) {
    std::string server(400, 's');
    std::string extra = "WWW-Authenticate: " + std::string(600, 'x') + "\r\n";
    std::string head = statusHead("401 Unauthorized", 3, extra.c_str(), server.c_str());
    EXPECT_NE(head.find("Server: " + server + "\r\n"), std::string::npos);
    EXPECT_GT(head.size(), 1000u);
    // The last 622 bytes must be the extra line and the blank line. A head cut at its end would
    // fail here.
    EXPECT_EQ(head.substr(head.size() - extra.size() - 2), extra + "\r\n");
}

// Unlike a status head, a text head states its length even when the connection closes and the body
// is empty. The two cache lines come last, and only when noCache is set.
TEST(TextHead, LengthTypeConnectionAndCacheHeaders) {
    EXPECT_EQ(textHead(0, 0, false), std::string("HTTP/1.1 200 OK\r\n") + sampleDate +
                                         "Server: Zentrolink\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
                                         "Connection: Close\r\n\r\n");
    EXPECT_EQ(textHead(1234, 2, true),
              std::string("HTTP/1.1 200 OK\r\n") + sampleDate +
                  "Server: Zentrolink\r\nContent-Length: 1234\r\nContent-Type: text/plain\r\n"
                  "Keep-Alive: timeout=15, max=2\r\nConnection: Keep-Alive\r\n"
                  "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n");
}

// A connection with just enough filled in for a log line. User, referer and agent stay null until
// a test sets them.
struct LogConnection {
    Connection connection;
    LogConnection() {
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        const uint8_t address[4] = {192, 168, 0, 17};
        // The log line reads the IPv4 address from offset 4 of the peer bytes, here as
        // 192.168.0.17.
        memcpy(connection.peer.bytes + 4, address, 4);
        initText(&connection.requestLine, nullptr);
    }
    // Frees only the request line. The other texts are lent by the tests and stay theirs.
    ~LogConnection() { freeText(&connection.requestLine); }
};

std::string logLine(const Connection* connection, unsigned status, unsigned bytes) {
    // Printed as 05/Mar/2024:23:04:09, so months count from 1 here. The last number does not
    // appear in the line. A fixed time keeps the result independent of the clock and the time
    // zone.
    CalendarTime local = {2024, 3, 5, 23, 4, 9, 2};
    TextBuffer line;
    initText(&line, nullptr);
    formatAccessLogLine(&line, connection, status, bytes, &local);
    std::string text(textOf(&line), static_cast<size_t>(line.length));
    freeText(&line);
    return text;
}

// The zeroed connection has null user, referer and agent, and each is written as a dash. Quotes
// inside the request line are copied as they are.
TEST(AccessLogLine, AbsentTextsAreDashes) {
    LogConnection c;
    setText(&c.connection.requestLine, "GET /x?a=\"q\" HTTP/1.1");
    EXPECT_EQ(logLine(&c.connection, 404, 0),
              "192.168.0.17 - - [05/Mar/2024:23:04:09] \"GET /x?a=\"q\" HTTP/1.1\" 404 0 \"-\" \"-\"\n");
}

// The user takes the place of the second dash; the first one stays. An empty request line is
// written as a pair of quotes, not as a dash.
TEST(AccessLogLine, UserRefererAndAgentAsTheyCame) {
    LogConnection c;
    // Local arrays that the connection only points to, so they have to live until the line has
    // been formatted.
    char user[] = "alice", referer[] = "http://h/\"x\"", agent[] = "Agent/1.0 (x)";
    c.connection.authUser = user;
    c.connection.referer = referer;
    c.connection.userAgent = agent;
    EXPECT_EQ(logLine(&c.connection, 200, 1234),
              "192.168.0.17 - alice [05/Mar/2024:23:04:09] \"\" 200 1234 \"http://h/\"x\"\" \"Agent/1.0 (x)\"\n");
}

// Each control byte, and 0x7F too, becomes \x and two capital hex digits: a carriage return turns
// into the four characters \x0D. One entry therefore stays on one line.
TEST(AccessLogLine, ControlBytesCannotStartAForgedLine) {
    LogConnection c;
    char agent[] = "a\nb\tc\x7f";
    c.connection.userAgent = agent;
    setText(&c.connection.requestLine, "GET /a\rb HTTP/1.1");
    std::string line = logLine(&c.connection, 200, 1);
    // The first line feed found must be the last character, which rules out any earlier one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("\"GET /a\\x0Db HTTP/1.1\""), std::string::npos);
    EXPECT_NE(line.find("\"a\\x0Ab\\x09c\\x7F\"\n"), std::string::npos);
}

TEST(AccessLogLine, OverlongLineIsShortenedAndKeepsItsLineEnd) {
    LogConnection c;
    // Around the request line the log line has 57 more characters, and the request line is 14
    // longer than the number here. So 900 gives 971, which fits in 1023, while 980 already gives
    // 1051 and has to be shortened.
    for (size_t length : {900u, 980u, 1000u, 2040u}) {
        SCOPED_TRACE(length);
        std::string request = "GET /" + std::string(length, 'p') + " HTTP/1.1";
        setText(&c.connection.requestLine, request.c_str());
        std::string line = logLine(&c.connection, 200, 5);
        EXPECT_LE(line.size(), 1023u);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // Only this length fits whole, so only here must the status, size and dashes still be at
        // the end.
        if (length == 900u) {
            EXPECT_NE(line.find(" 200 5 \"-\" \"-\"\n"), std::string::npos);
        }
    }
}

TEST(ApiTrace, ControlBytesOfThePathAreEscaped) {
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"/api/eventList", "[/api/eventList]\n"},
        {"/api/x\ny", "[/api/x\\x0Ay]\n"},  // a line feed would start a forged line
        {"/api/\x1B[2J\r\t\x7F", "[/api/\\x1B[2J\\x0D\\x09\\x7F]\n"},
        {"/api/\xE7\x95\xAA \"q\\", "[/api/\xE7\x95\xAA \"q\\]\n"},  // other bytes as they came
        {"", "[]\n"},
    };
    for (const auto& c : cases) {
        TextBuffer line;
        initText(&line, nullptr);
        formatApiTrace(&line, c.path);
        EXPECT_STREQ(textOf(&line), c.line) << c.path;
        freeText(&line);
    }
}

// The writers over a real socket, with the log in a temporary file.
class Writers : public ::testing::Test {
protected:
    // The writers send on [0], and the tests read the client's side from [1].
    SocketHandle fds[2] = {invalidSocket, invalidSocket};
    std::string folder;
    std::string logPath;
    Connection connection;
    RemoteSettings saved;

    void SetUp() override {
        ASSERT_TRUE(openSocketPair(fds));
        folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        char path[fullPathSize];
        ASSERT_GT(fsJoinPath(folder.c_str(), "access.log", path, sizeof path), 0);
        logPath = path;
        // Saved before the first change, so that TearDown can restore what other tests expect.
        saved = remoteSettings;
        strcpy(remoteSettings.serverName, "Test");
        strcpy(remoteSettings.logFile, logPath.c_str());
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        connection.socket = fds[0];
        // The snapshot is built from the settings, so the server name and log file have to be set
        // before this. It is then published, and the connection acquires the current one as a
        // request would.
        Snapshot* snapshot = buildSnapshot(&remoteSettings, &hostPaths, 0);
        ASSERT_NE(snapshot, nullptr);
        publishSnapshot(snapshot);
        connection.snapshot = acquireSnapshot();
        initText(&connection.requestLine, "GET /api/x HTTP/1.1");
    }
    // Gives back the connection's hold on the snapshot before clearing the published one. The
    // temporary folder goes last, as the log lies in it.
    void TearDown() override {
        releaseSnapshot(connection.snapshot);
        clearSnapshot();
        remoteSettings = saved;
        freeText(&connection.requestLine);
        for (SocketHandle fd : fds)
            if (fd != invalidSocket) netClose(fd);
        removeFolder(folder);
    }
    std::string received() { return receiveWaiting(fds[1]); }
    // Gives an empty string when no log was written, so a missing line fails the test's own check.
    std::string logText() {
        std::string all;
        FILE* file = fopen(logPath.c_str(), "r");
        char buffer[4096];
        size_t n;
        while (file && (n = fread(buffer, 1, sizeof buffer, file)) > 0) all.append(buffer, n);
        if (file) fclose(file);
        return all;
    }
};

TEST_F(Writers, SendTextSendsHeadAndBodyAndLogsBoth) {
    TextBuffer body;
    initText(&body, "[1,2,3]");
    sendText(&connection, &body, 4, true);
    std::string response = received();
    size_t headLength = response.find("\r\n\r\n") + 4;
    EXPECT_EQ(response.substr(headLength), "[1,2,3]");
    EXPECT_NE(response.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_NE(response.find("Server: Test\r\n"), std::string::npos);
    std::string log = logText();
    EXPECT_NE(log.find("\"GET /api/x HTTP/1.1\" 200 " + std::to_string(response.size()) + " \"-\""),
              std::string::npos);
    freeText(&body);
}

#if ZL_ALLOCATION_FAULTS
TEST_F(Writers, SendTextWithoutMemoryForTheJoinedCopySendsTheSameBytes) {
    TextBuffer body;
    initText(&body, "\xEF\xBB\xBF[1,2,3]");
    sendText(&connection, &body, 4, true);
    std::string joined = received();
    // The first allocation of sendText is the joined copy of head and body.
    failAllocationAt(1, false);
    sendText(&connection, &body, 4, true);
    bool failed = allocationFailureDelivered();
    failAllocationAt(0, false);
    EXPECT_TRUE(failed);
    // The same bytes but for the date, which may have passed a second.
    auto withoutDate = [](std::string text) {
        size_t date = text.find("\r\nDate: ");
        return date == std::string::npos ? text : text.erase(date, text.find("\r\n", date + 2) - date);
    };
    EXPECT_EQ(withoutDate(received()), withoutDate(joined));
    freeText(&body);
}
#endif

// Both responses arrive as one stream, so the second is found by its status line. The status
// writer logs 0 bytes although it sent a head; the text writer logs head and body.
TEST_F(Writers, StatusAndCloseWritersLogOneLineEach) {
    TextBuffer empty;
    initText(&empty, nullptr);
    sendStatus(&connection, "503 Service Unavailable", 0, nullptr);
    sendTextClose(&connection, &empty);
    std::string response = received();
    EXPECT_EQ(response.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u);
    size_t second = response.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos);
    std::string closeHead = response.substr(second);
    EXPECT_NE(closeHead.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(closeHead.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_EQ(closeHead.find("Cache-Control"), std::string::npos);
    std::string log = logText();
    EXPECT_NE(log.find("\" 503 0 \""), std::string::npos);
    EXPECT_NE(log.find("\" 200 " + std::to_string(closeHead.size()) + " \""), std::string::npos);
    // Two line ends mean one entry for each response.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(Writers, SendAllReportsABrokenConnection) {
    closeAbruptly(fds[1]);
    // Already closed, so TearDown must not close it again.
    fds[1] = invalidSocket;
    EXPECT_EQ(sendAll(fds[0], "abc", 3), -1);
    // With nothing to send the result is 0, even on the broken connection.
    EXPECT_EQ(sendAll(fds[0], "abc", 0), 0);
}

}  // namespace
