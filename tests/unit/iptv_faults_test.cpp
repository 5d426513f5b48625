// The media-centre answers with each allocation failing in turn (the
// foundation's allocation seam, SQLite's allocations through it too): a
// whole answer (playlist, device) is either the clean one or a 500, never
// a 200 with a piece missing; the guide, which leaves in pieces, is the
// clean file or its beginning, never anything else. Run under ASan, no
// failure leaks or touches freed memory.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "api/local_time.h"
#include "foundation/allocation.h"
#include "http/connection.h"
#include "http/request_context.h"
#include "http/request_headers.h"
#include "http/response.h"
#include "iptv/device.h"
#include "iptv/playlist.h"
#include "iptv/xmltv_guide.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

// The seam is compiled in where the unit tests are built with it.
#if ZL_ALLOCATION_FAULTS

namespace {

sqlite3_mem_methods sqliteOwn;

void* sqliteMalloc(int size) {
    return allocationFaultDue() ? nullptr : sqliteOwn.xMalloc(size);
}
void* sqliteRealloc(void* block, int size) {
    return allocationFaultDue() ? nullptr : sqliteOwn.xRealloc(block, size);
}

const char channelFile[] =
    "27,7FE0,4,1,0,400,Test \"One\",0,1,0,0\n"
    "27,7FE0,4,1,0,401,Test Two,0,1,0,0\n"
    "1,4010,1,1,0,65,BS & One,1,0,0,0\n";

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

struct Case {
    const char* name;
    RouteHandler handler;
    const char* path;
    bool pieces;  // sent as it is built (the guide)
};

class MediaFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hooked = sqlite3_shutdown() == SQLITE_OK && sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteOwn) == SQLITE_OK;
        if (hooked) {
            sqlite3_mem_methods methods = sqliteOwn;
            methods.xMalloc = sqliteMalloc;
            methods.xRealloc = sqliteRealloc;
            hooked = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
        }
        sqlite3_initialize();
    }
    static void TearDownTestSuite() {
        sqlite3_shutdown();
        if (hooked) sqlite3_config(SQLITE_CONFIG_MALLOC, &sqliteOwn);
        sqlite3_initialize();
    }

    void SetUp() override {
        folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        std::string channelPath = folder + "/channel.txt";
        FILE* file = fopen(channelPath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(channelFile, 1, sizeof channelFile - 1, file);
        fclose(file);
        std::string databasePath = folder + "/Korvane.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath.c_str(), &db), SQLITE_OK);
        std::string sql =
            "create table t_event (sid integer, eid integer, stime integer, length integer, title text,"
            " texts text, items text, gen1 integer);"
            "create index t_event_key on t_event (sid, eid); create index t_event_stime on t_event (stime);";
        int64_t start = broadcastDayStart(clockNow(), 0);
        for (int k = 0; k < 6; ++k) {
            for (int sid : {1024, 1025, 101}) {
                sql += "insert into t_event values (" + std::to_string(sid) + "," + std::to_string(k + 1) + "," +
                       std::to_string(start + 3600 * k) + ",3600,'番組 <" + std::to_string(k) +
                       ">','あらすじ & 詳細','出演',16);";
            }
        }
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        snapshot = new Snapshot();
        snprintf(snapshot->settings.serverName, sizeof snapshot->settings.serverName, "Zentrolink");
        snprintf(snapshot->settings.documentRoot, sizeof snapshot->settings.documentRoot, "%s", folder.c_str());
        snprintf(snapshot->settings.logFile, sizeof snapshot->settings.logFile, "%s/access.log", folder.c_str());
        snapshot->settings.httpPort = 18180;
        std::u16string path = wide(databasePath);
        std::copy(path.begin(), path.end(), snapshot->hostPaths.databasePath);
        snapshot->hostSettings.epgDispMode = 0;
        snapshot->hostSettings.findChoiceOnly = 1;
        loadChannelFile(wide(channelPath).c_str(), &snapshot->channels);
        ASSERT_EQ(snapshot->channels.groups.count, 2);
    }

    void TearDown() override {
        failAllocationAt(0, false);
        closeAccessLog();
        freeChannelTable(&snapshot->channels);
        delete snapshot;
        removeFolder(folder);
    }

    // The whole answer of one request, with allocation `failAt` failing
    // (0: none) and, with `persistent`, every one after it.
    std::string serve(const Case& c, long failAt, bool persistent) {
        SocketHandle ends[2];
        if (!openSocketPair(ends)) return "";
        Connection connection = {};
        connection.socket = ends[0];
        connection.requestTime = clockNow();
        initText(&connection.requestLine, "GET /iptv/x HTTP/1.1");
        connection.snapshot = snapshot;
        RequestHeaders fields;
        parseRequestHeaders("", &fields);
        connection.headers = &fields;
        RequestContext context = {&connection, c.path, "", "", 0, true, snapshot, &fields, false};
        failAllocationAt(failAt, persistent);
        c.handler(&context);
        delivered = allocationFailureDelivered();
        count = allocationsSinceArmed();
        failAllocationAt(0, false);
        std::string raw = receiveWaiting(ends[1], 1);
        netClose(ends[0]);
        netClose(ends[1]);
        endConnection(&connection);
        return raw;
    }

    static std::string bodyOf(const std::string& raw) {
        size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? "" : raw.substr(end + 4);
    }

    static bool hooked;
    std::string folder;
    Snapshot* snapshot = nullptr;
    bool delivered = false;
    long count = 0;
};

bool MediaFaults::hooked = false;

TEST_F(MediaFaults, EveryFailureGivesTheWholeAnswerOrAnHonestOne) {
    const Case cases[] = {
        {"playlist", handlePlaylist, "/iptv/channels.m3u8", false},
        {"lineup", handleLineup, "/iptv/lineup.json", false},
        {"discover", handleDiscover, "/iptv/discover.json", false},
        {"guide", handleGuide, "/iptv/guide.xml", true},
    };
    for (const Case& c : cases) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (persistent ? " (memory stays exhausted)" : " (one failure)"));
            std::string clean = serve(c, 0, false);
            ASSERT_EQ(clean.compare(0, 15, "HTTP/1.1 200 OK"), 0) << clean;
            std::string cleanBody = bodyOf(clean);
            ASSERT_FALSE(cleanBody.empty());
            if (c.pieces) {
                ASSERT_NE(cleanBody.find("</tv>"), std::string::npos) << cleanBody;
            }
            long cleanCount = count;
            ASSERT_GT(cleanCount, 0);
            long n = 1;
            for (;; ++n) {
                std::string raw = serve(c, n, persistent);
                if (!delivered) break;
                ASSERT_LT(n, cleanCount + 1000) << "the failures do not end";
                SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
                std::string body = bodyOf(raw);
                if (c.pieces) {
                    // Sent as it is built: what left is the clean file's beginning.
                    EXPECT_EQ(cleanBody.compare(0, body.size(), body), 0) << body;
                } else if (raw.compare(0, 15, "HTTP/1.1 200 OK") == 0) {
                    EXPECT_EQ(body, cleanBody);
                    EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
                } else {
                    EXPECT_TRUE(raw.empty() || raw.compare(0, 12, "HTTP/1.1 500") == 0) << raw;
                }
            }
            EXPECT_GE(n, 2);
        }
    }
}

}  // namespace

#endif
