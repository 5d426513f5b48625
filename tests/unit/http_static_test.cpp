// Static files: file names, containment, content types, the 304 probe, and
// serving a real file over a socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/static_file.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"

namespace {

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

TEST(StaticFileName, RootPathAndStartPage) {
    struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/", "/srv/htdocs/index.html"},
        {"/sub/", "/srv/htdocs/sub/index.html"},
        {"/a%20b.txt", "/srv/htdocs/a%20b.txt"},
        {"/sub", "/srv/htdocs/sub"},
        {"", "/srv/htdocs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TextBuffer out;
        initText(&out, nullptr);
        staticFileName("/srv/htdocs", c.path, &out);
        EXPECT_STREQ(textOf(&out), c.name);
        freeText(&out);
    }
}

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
        EXPECT_EQ(notModified(c.headers.c_str(), modified, 1234), c.notModified);
    }
}

// serveStaticFile over a socket pair, with a document root in /tmp.
class ServeFile : public ::testing::Test {
protected:
    char base[64];
    std::string root;
    int fds[2];
    Connection connection;
    RemoteSettings saved;

    void SetUp() override {
        strcpy(base, "/tmp/zl_static_XXXXXX");
        ASSERT_NE(mkdtemp(base), nullptr);
        root = std::string(base) + "/htdocs";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        mkdir((std::string(base) + "/htdocs2").c_str(), 0755);
        write(root + "/index.html", "<p>root</p>");
        write(root + "/sub/index.html", "<p>sub</p>");
        write(root + "/empty.txt", "");
        write(std::string(base) + "/htdocs2/secret.txt", "secret");
        std::string big(20000, 'b');
        write(root + "/big.js", big);
        saved = remoteSettings;
        snprintf(remoteSettings.documentRoot, sizeof remoteSettings.documentRoot, "%s", root.c_str());
        strcpy(remoteSettings.serverName, "Test");
        snprintf(remoteSettings.logFile, sizeof remoteSettings.logFile, "%s/access.log", base);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        memset(static_cast<void*>(&connection), 0, sizeof connection);
        connection.socket = fds[0];
        Snapshot* snapshot = buildSnapshot(&remoteSettings, &hostPaths, 0);
        ASSERT_NE(snapshot, nullptr);
        publishSnapshot(snapshot);
        connection.snapshot = acquireSnapshot();
        initText(&connection.requestLine, "GET / HTTP/1.1");
    }
    void TearDown() override {
        releaseSnapshot(connection.snapshot);
        clearSnapshot();
        remoteSettings = saved;
        freeText(&connection.requestLine);
        close(fds[0]);
        close(fds[1]);
        std::string command = std::string("rm -rf ") + base;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void write(const std::string& path, const std::string& bytes) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    std::string serve(const char* path, const char* headers = "Host: h\r\n", int budget = 3) {
        EXPECT_TRUE(serveStaticFile(&connection, path, headers, budget));
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    std::string lastLogLine() {
        FILE* file = fopen(remoteSettings.logFile, "r");
        std::string last;
        char line[2048];
        while (file && fgets(line, sizeof line, file)) last = line;
        if (file) fclose(file);
        return last;
    }
};

TEST_F(ServeFile, StatusAnswers) {
    struct {
        const char* path;
        const char* status;
    } cases[] = {
        {"/", "HTTP/1.1 200 OK\r\n"},
        {"/sub/", "HTTP/1.1 200 OK\r\n"},
        {"/sub/../index.html", "HTTP/1.1 200 OK\r\n"},
        {"/sub", "HTTP/1.1 404 Not Found\r\n"},
        {"/missing.html", "HTTP/1.1 404 Not Found\r\n"},
        {"/../htdocs2/secret.txt", "HTTP/1.1 403 Forbidden\r\n"},
        {"/sub/../../htdocs2/secret.txt", "HTTP/1.1 403 Forbidden\r\n"},
        {"/../../../../../../etc/passwd", "HTTP/1.1 403 Forbidden\r\n"},
        {"noslash", "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string response = serve(c.path);
        EXPECT_EQ(response.find(c.status), 0u);
        EXPECT_NE(response.find("Keep-Alive: timeout=15, max=3\r\n"), std::string::npos);
    }
}

TEST_F(ServeFile, FileHeadBodyAndLoggedBytes) {
    std::string response = serve("/big.js", "Host: h\r\n", 0);
    size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = response.substr(0, headEnd + 4);
    EXPECT_NE(head.find("Content-Length: 20000\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/javascript\r\n"), std::string::npos);
    EXPECT_NE(head.find("Last-Modified: "), std::string::npos);
    EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Cache-Control"), std::string::npos);
    EXPECT_EQ(response.size() - head.size(), 20000u);
    EXPECT_NE(lastLogLine().find("\" 200 20000 \""), std::string::npos);

    response = serve("/empty.txt");
    EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n");
    EXPECT_NE(lastLogLine().find("\" 200 0 \""), std::string::npos);
}

TEST_F(ServeFile, AFailedSendStopsTheFileAndEndsTheConnection) {
    close(fds[1]);
    fds[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep TearDown's close harmless
    EXPECT_FALSE(serveStaticFile(&connection, "/big.js", "Host: h\r\n", 3));
    // Nothing is sent after the failure; the log counts what was read.
    EXPECT_NE(lastLogLine().find("\" 200 8192 \""), std::string::npos);
}

TEST_F(ServeFile, NotModifiedWhenTheClientHoldsThisVersion) {
    std::string response = serve("/index.html");
    size_t at = response.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos);
    std::string date = response.substr(at + 15, response.find("\r\n", at) - at - 15);
    std::string headers = "Host: h\r\nIf-Modified-Since: " + date + "\r\n";
    response = serve("/index.html", headers.c_str());
    EXPECT_EQ(response.find("HTTP/1.1 304 Not Modified\r\n"), 0u);
    EXPECT_NE(response.find("max=3"), std::string::npos);
    EXPECT_NE(lastLogLine().find("\" 304 0 \""), std::string::npos);
    headers = "Host: h\r\nIf-Modified-Since: " + date + "; length=11\r\n";
    EXPECT_EQ(serve("/index.html", headers.c_str()).find("HTTP/1.1 304"), 0u);
    headers = "Host: h\r\nIf-Modified-Since: " + date + "; length=12\r\n";
    EXPECT_EQ(serve("/index.html", headers.c_str()).find("HTTP/1.1 200"), 0u);
}

}  // namespace
