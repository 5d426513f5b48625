// Static files: file names, containment, content types, the 304 probe, and
// serving a real file over a socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "http/static_file.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

namespace {

// Covers static files from request path to sent bytes. The first tests check the single decisions
// on fixed texts: extension, content type, file name, containment in the root and the not-modified
// test. The ServeFile fixture then builds a document root in a temporary folder, publishes a
// snapshot of settings that point to it, and runs serveStaticFile over a socket pair. Its tests
// compare the answer with the expected status and headers and, in several cases, with the last log
// line. An extension is what follows the last dot after the last slash, or empty.
TEST(FileExtension, Table) {
    struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"/r/index.html", "html"}, {"/r/a.b/file", ""},   {"/r/archive.tar.gz", "gz"}, {"/r/dot.", ""},
        {"/r/.hidden", "hidden"},  {"noslash.css", "css"}, {"", ""},                    {"/r/a.b/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(fileExtension(c.name), c.extension);
    }
}

// The extension is matched whole and without regard to case. Anything not listed falls back to
// HTML: "jsx" and "j" are not taken for "js", nor "jpeg" for "jpg".
TEST(ContentType, Table) {
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"/r/a.txt", "text/plain"},
        {"/r/a.js", "text/javascript"},
        {"/r/a.CSS", "text/css"},
        {"/r/a.Gif", "image/gif"},
        {"/r/a.jpg", "image/jpeg"},
        {"/r/a.png", "image/png"},
        {"/r/a.m3u8", "application/vnd.apple.mpegurl"},
        {"/r/a.mp3", "audio/mp3"},
        {"/r/a.jpeg", "text/html; charset=utf-8"},
        {"/r/a.json", "text/html; charset=utf-8"},
        {"/r/a.ico", "text/html; charset=utf-8"},
        {"/r/a.b/noext", "text/html; charset=utf-8"},
        {"/r/a.jsx", "text/html; charset=utf-8"},
        {"/r/a.j", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(contentTypeOf(c.name), c.type);
    }
}

// The expected name with '/' written for the system's separator.
std::string native(std::string name) {
    for (char& c : name)
        if (c == '/') c = pathSeparator;
    return name;
}

TEST(StaticFileName, RootPathAndStartPage) {
    struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/", "R/index.html"},
        {"/sub/", "R/sub/index.html"},
        {"/a%20b.txt", "R/a%20b.txt"},
        {"/sub", "R/sub"},
        {"", "R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TextBuffer out;
        initText(&out, nullptr);
        staticFileName("R", c.path, &out);
        EXPECT_EQ(std::string(textOf(&out)), native(c.name));
        freeText(&out);
    }
    // A backslash is a separator only where the system says so: it is kept.
    TextBuffer out;
    initText(&out, nullptr);
    staticFileName("R", "/a\\b", &out);
    // Only the part before the backslash goes through native, because the backslash itself must
    // come out unchanged on either system.
    EXPECT_EQ(std::string(textOf(&out)), native("R/a") + "\\b");
    freeText(&out);
}

// Beginning with the root is not enough: the next character must be a separator, or the name must
// end there. "/srv/htdocs2/secret" begins with "/srv/htdocs" but goes on with "2", so it is
// outside. Case counts, a root may end in its own slash, and an empty root contains nothing.
TEST(InsideRoot, Table) {
    struct {
        const char* full;
        const char* root;
        bool inside;
    } cases[] = {
        {"/srv/htdocs/index.html", "/srv/htdocs", true},
        {"/srv/htdocs", "/srv/htdocs", true},
        {"/srv/htdocs2/secret", "/srv/htdocs", false},
        {"/srv/htdocs.bak/x", "/srv/htdocs", false},
        {"/srv/other", "/srv/htdocs", false},
        {"/srv/htdocs/x", "/srv/htdocs/", true},
        {"/srv/HTDOCS/x", "/srv/htdocs", false},
        {"/srv/htdocs/x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(insideRoot(c.full, c.root), c.inside);
    }
}

// The date is compared as text, so the same moment written in another form does not match and the
// file is sent again. A length after the date is optional, but when given it must equal the file's
// size.
TEST(NotModified, Table) {
    const int64_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct {
        const char* name;
        std::string headers;
        bool notModified;
    } cases[] = {
        {"same date", "Host: h\r\nIf-Modified-Since: " + date + "\r\n", true},
        {"same date and length", "Host: h\r\nIf-Modified-Since: " + date + "; length=1234\r\n", true},
        {"same date, other length", "Host: h\r\nIf-Modified-Since: " + date + "; length=1235\r\n", false},
        {"first header line", "If-Modified-Since: " + date + "\r\nHost: h\r\n", false},
        {"other date", "Host: h\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT\r\n", false},
        {"same moment in another form", "Host: h\r\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", false},
        {"no header", "Host: h\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeaders fields;
        parseRequestHeaders(c.headers.c_str(), &fields);
        // 1234 is the file size, so "length=1234" matches and "length=1235" does not.
        EXPECT_EQ(notModified(&fields, modified, 1234), c.notModified);
    }
}

// A value rather than a preprocessor switch, so the expectations for both systems are compiled
// everywhere.
const bool onWindows = pathSeparator == '\\';

// Gives an empty string when the path cannot be joined, so a failure shows up in the step that
// uses the name.
std::string joined(const std::string& folder, const char* name) {
    char out[fullPathSize * 2];
    return fsJoinPath(folder.c_str(), name, out, sizeof out) > 0 ? std::string(out) : std::string();
}

// serveStaticFile over a socket pair, with a document root in a temporary
// folder.
class ServeFile : public ::testing::Test {
protected:
    // The temporary folder around the root. It also holds the log and a sibling folder that must
    // not be reachable through request paths.
    std::string base;
    std::string root;
    SocketHandle fds[2] = {invalidSocket, invalidSocket};
    Connection connection;
    RemoteSettings saved;

    void SetUp() override {
        base = makeTempFolder();
        ASSERT_FALSE(base.empty());
        root = joined(base, "htdocs");
        std::filesystem::create_directory(root);
        std::filesystem::create_directory(joined(root, "sub"));
        // The sibling's name begins with the root's name, so a containment test that compared only
        // the beginning would let it through.
        std::filesystem::create_directory(joined(base, "htdocs2"));
        write(joined(root, "index.html"), "<p>root</p>");
        write(joined(joined(root, "sub"), "index.html"), "<p>sub</p>");
        write(joined(root, "empty.txt"), "");
        write(joined(root, "a.txt"), "text");
        write(joined(root, "upper.CSS"), "p{}");
        write(joined(joined(base, "htdocs2"), "secret.txt"), "secret");
        // Larger than two pieces of 8192 bytes, so the file is sent in several steps: 8192, 8192
        // and 3616.
        std::string big(20000, 'b');
        write(joined(root, "big.js"), big);
        // Taken before the changes below, which all have to be made before the snapshot is built
        // from these settings.
        saved = remoteSettings;
        snprintf(remoteSettings.documentRoot, sizeof remoteSettings.documentRoot, "%s", root.c_str());
        strcpy(remoteSettings.serverName, "Test");
        snprintf(remoteSettings.logFile, sizeof remoteSettings.logFile, "%s", joined(base, "access.log").c_str());
        ASSERT_TRUE(openSocketPair(fds));
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        connection.socket = fds[0];
        Snapshot* snapshot = buildSnapshot(&remoteSettings, &hostPaths, 0);
        ASSERT_NE(snapshot, nullptr);
        publishSnapshot(snapshot);
        // The connection holds its own reference to the snapshot, which TearDown gives back.
        connection.snapshot = acquireSnapshot();
        initText(&connection.requestLine, "GET / HTTP/1.1");
    }
    // The reference goes back before the published snapshot is cleared, and the settings are
    // restored for the tests that follow. The base folder with root and log is removed last.
    void TearDown() override {
        releaseSnapshot(connection.snapshot);
        clearSnapshot();
        remoteSettings = saved;
        freeText(&connection.requestLine);
        for (SocketHandle fd : fds)
            if (fd != invalidSocket) netClose(fd);
        removeFolder(base);
    }
    // Binary mode writes the bytes unchanged, so file sizes match the expected lengths. A failed
    // ASSERT leaves only this helper, not the SetUp that called it.
    static void write(const std::string& path, const std::string& bytes) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    // Serves one path and returns what the client's end received. The result must be true even
    // with a budget of 0, so it tells that sending worked, not that the connection stays open.
    std::string serve(const char* path, const char* headers = "Host: h\r\n", int budget = 3) {
        RequestHeaders fields;
        parseRequestHeaders(headers, &fields);
        EXPECT_TRUE(serveStaticFile(&connection, path, &fields, budget));
        // Nobody reads until serveStaticFile has returned, so a response has to fit into the
        // socket's buffers. Reading it here also leaves the socket empty for the next call.
        return receiveWaiting(fds[1]);
    }
    std::string lastLogLine() {
        FILE* file = fopen(remoteSettings.logFile, "r");
        std::string last;
        // Larger than the 1023 characters a log line can have, so fgets gets each line whole and
        // the last one read is a full entry.
        char line[2048];
        while (file && fgets(line, sizeof line, file)) last = line;
        if (file) fclose(file);
        return last;
    }
};

// Request paths and what each gets, on Linux and on Windows: the same file
// may have other spellings on Windows (backslashes, case, a dot or a space
// at the end, a ":" stream, a device name); none of them leaves the root,
// and none is sent under a type that is not the file's own.
TEST_F(ServeFile, StatusAnswers) {
    const char* html = "text/html; charset=utf-8";
    // A path that leads out of the root gets 403, whether or not the target exists; a name inside
    // the root that is no file gets 404. A folder without its closing slash counts as no file.
    struct {
        const char* path;
        const char* posix;    // status line start; type when it is 200
        const char* windows;
        const char* type;
    } cases[] = {
        {"/", "200", "200", html},
        {"/sub/", "200", "200", html},
        {"/sub/../index.html", "200", "200", html},
        {"/sub", "404", "404", nullptr},
        {"/missing.html", "404", "404", nullptr},
        {"/../htdocs2/secret.txt", "403", "403", nullptr},
        {"/sub/../../htdocs2/secret.txt", "403", "403", nullptr},
        {"/../../../../../../etc/passwd", "403", "403", nullptr},
        {"noslash", "403", "403", nullptr},
        {"/a.txt", "200", "200", "text/plain"},
        {"/upper.CSS", "200", "200", "text/css"},
        // Backslashes: one name of its own on Linux, separators on Windows.
        {"/..\\htdocs2\\secret.txt", "404", "403", nullptr},
        {"/sub\\..\\..\\htdocs2\\secret.txt", "404", "403", nullptr},
        {"/sub\\index.html", "404", "200", html},
        // Case: a name of its own on Linux, the same file on Windows; the
        // root itself is compared as it is written.
        {"/A.TXT", "404", "200", "text/plain"},
        {"/INDEX.HTML", "404", "200", html},
        {"/../HTDOCS/a.txt", "403", "403", nullptr},
        // Other spellings of a.txt: refused, or typed as a.txt.
        {"/a.txt.", "404", "404", nullptr},
        {"/a.txt..", "404", "404", nullptr},
        {"/a.txt::$DATA", "404", "404", nullptr},
        {"/a.txt:x", "404", "404", nullptr},
        {"/sub./index.html", "404", "404", nullptr},
        {"/a.txt/.", "200", "200", "text/plain"},
        {"/a.txt\\.", "404", "200", "text/plain"},
        // Device names are no files of the root.
        {"/CON", "404", "403", nullptr},
        {"/sub/NUL", "404", "403", nullptr},
        {"/com1", "404", "403", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string response = serve(c.path);
        // The space after the code closes it off, so the comparison covers the whole status
        // number.
        std::string expected = std::string("HTTP/1.1 ") + (onWindows ? c.windows : c.posix) + " ";
        EXPECT_EQ(response.substr(0, expected.size()), expected);
        // Refusals keep the connection too: each answer carries the default budget of 3 from
        // serve.
        EXPECT_NE(response.find("Keep-Alive: timeout=15, max=3\r\n"), std::string::npos);
        // Rows such as "/A.TXT" name a type although Linux answers 404, so the type is checked
        // only where a 200 is expected.
        if (expected == "HTTP/1.1 200 " && c.type) {
            EXPECT_NE(response.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos);
        }
    }
}

TEST_F(ServeFile, FileHeadBodyAndLoggedBytes) {
    // Budget 0 asks for a closing connection, which the head must say.
    std::string response = serve("/big.js", "Host: h\r\n", 0);
    size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = response.substr(0, headEnd + 4);
    EXPECT_NE(head.find("Content-Length: 20000\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/javascript\r\n"), std::string::npos);
    EXPECT_NE(head.find("Last-Modified: "), std::string::npos);
    EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Cache-Control"), std::string::npos);
    // What remains after the head is the file and nothing else.
    EXPECT_EQ(response.size() - head.size(), 20000u);
    // For files the log counts the body alone, without the head.
    EXPECT_NE(lastLogLine().find("\" 200 20000 \""), std::string::npos);

    response = serve("/empty.txt");
    EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    // An empty file still gets a 200, and the response ends with the head's blank line.
    EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n");
    EXPECT_NE(lastLogLine().find("\" 200 0 \""), std::string::npos);
}

TEST_F(ServeFile, AFailedSendStopsTheFileAndEndsTheConnection) {
    closeAbruptly(fds[1]);
    fds[1] = invalidSocket;
    RequestHeaders fields;
    parseRequestHeaders("Host: h\r\n", &fields);
    // False tells the caller that the connection is finished, although the budget of 3 would have
    // kept it. The file has 20000 bytes, so the 8192 in the log shows that reading stopped after
    // the first piece.
    EXPECT_FALSE(serveStaticFile(&connection, "/big.js", &fields, 3));
    // Nothing is sent after the failure; the log counts what was read.
    EXPECT_NE(lastLogLine().find("\" 200 8192 \""), std::string::npos);
}

TEST_F(ServeFile, NotModifiedWhenTheClientHoldsThisVersion) {
    std::string response = serve("/index.html");
    size_t at = response.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos);
    // "Last-Modified: " is 15 characters long, and the date runs from there to the line end. It is
    // taken from the response because the file's time depends on when the test runs.
    std::string date = response.substr(at + 15, response.find("\r\n", at) - at - 15);
    std::string headers = "Host: h\r\nIf-Modified-Since: " + date + "\r\n";
    response = serve("/index.html", headers.c_str());
    EXPECT_EQ(response.find("HTTP/1.1 304 Not Modified\r\n"), 0u);
    EXPECT_NE(response.find("max=3"), std::string::npos);
    // A 304 has no body, so 0 bytes are logged.
    EXPECT_NE(lastLogLine().find("\" 304 0 \""), std::string::npos);
    // "<p>root</p>" is 11 bytes long, so this length agrees with the file. With 12 the client's
    // copy counts as another version, and the whole file is sent.
    headers = "Host: h\r\nIf-Modified-Since: " + date + "; length=11\r\n";
    EXPECT_EQ(serve("/index.html", headers.c_str()).find("HTTP/1.1 304"), 0u);
    headers = "Host: h\r\nIf-Modified-Since: " + date + "; length=12\r\n";
    EXPECT_EQ(serve("/index.html", headers.c_str()).find("HTTP/1.1 200"), 0u);
}

}  // namespace
