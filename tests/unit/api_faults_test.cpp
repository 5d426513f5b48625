// Every /api/ request with memory running out at each of its allocations in
// turn, ours and SQLite's alike: the answer still parses (or is the
// request's empty answer), nothing leaks (the unit tests run under ASan),
// and a change either happened whole or not at all, as its answer says.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/answer.h"
#include "api/autoprog.h"
#include "api/channel_list.h"
#include "api/event_list.h"
#include "api/event_search.h"
#include "api/live_check.h"
#include "api/local_time.h"
#include "api/program_change.h"
#include "api/program_list.h"
#include "api/ticket.h"
#include "foundation/allocation.h"
#include "http/connection.h"
#include "http/request_context.h"
#include "http/request_headers.h"
#include "http/response.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"
#include "support/test_support.h"

#if ZL_ALLOCATION_FAULTS

namespace {

// ---- A strict JSON reader: whether a text is exactly one JSON value ----

struct JsonReader {
    const std::string& text;
    size_t at;

    void blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool literal(const char* word) {
        size_t length = strlen(word);
        if (text.compare(at, length, word) != 0) return false;
        at += length;
        return true;
    }
    bool number() {
        size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at]))) return false;
        if (text[at] == '0') {
            ++at;
        } else {
            while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) ++at;
        }
        return at > start;
    }
    bool string() {
        if (text[at] != '"') return false;
        ++at;
        while (at < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at >= text.size()) return false;
                char e = text[at++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++at) {
                        if (at >= text.size() || !isxdigit(static_cast<unsigned char>(text[at]))) return false;
                    }
                } else if (!strchr("\"\\/bfnrt", e)) {
                    return false;
                }
            }
        }
        return false;
    }
    bool sequence(char close, bool members) {
        ++at;
        blanks();
        if (at < text.size() && text[at] == close) {
            ++at;
            return true;
        }
        for (;;) {
            blanks();
            if (members) {
                if (at >= text.size() || !string()) return false;
                blanks();
                if (at >= text.size() || text[at++] != ':') return false;
            }
            if (!value()) return false;
            blanks();
            if (at >= text.size()) return false;
            char c = text[at++];
            if (c == close) return true;
            if (c != ',') return false;
        }
    }
    bool value() {
        blanks();
        if (at >= text.size()) return false;
        switch (text[at]) {
        case '[': return sequence(']', false);
        case '{': return sequence('}', true);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }
};

bool isJson(const std::string& text) {
    JsonReader reader{text, 0};
    if (!reader.value()) return false;
    reader.blanks();
    return reader.at == text.size();
}

TEST(JsonReader, TellsWholeValuesFromBrokenOnes) {
    for (const char* good : {"[]", "{}", "[[1,\"a\\n\\\"\",-2],[0]]", "{\"1\":[\"x\",2]}", "\"\"", "1"}) {
        EXPECT_TRUE(isJson(good)) << good;
    }
    for (const char* bad : {"", "[", "[1,]", "[\"a]", "[\"\\x\"]", "{1:2}", "[1][2]", "\"a\nb\"", "01"}) {
        EXPECT_FALSE(isJson(bad)) << bad;
    }
}

// ---- SQLite's allocations through the same seam ----

sqlite3_mem_methods sqliteOwn;

void* sqliteMalloc(int size) {
    return allocationFaultDue() ? nullptr : sqliteOwn.xMalloc(size);
}
void* sqliteRealloc(void* block, int size) {
    return allocationFaultDue() ? nullptr : sqliteOwn.xRealloc(block, size);
}

// True when SQLite now allocates through the seam.
bool hookSqlite() {
    if (sqlite3_shutdown() != SQLITE_OK) return false;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteOwn) != SQLITE_OK) return false;
    sqlite3_mem_methods hooked = sqliteOwn;
    hooked.xMalloc = sqliteMalloc;
    hooked.xRealloc = sqliteRealloc;
    bool ok = sqlite3_config(SQLITE_CONFIG_MALLOC, &hooked) == SQLITE_OK;
    return sqlite3_initialize() == SQLITE_OK && ok;
}

void unhookSqlite() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &sqliteOwn);
    sqlite3_initialize();
}

// ---- Korvane's files ----

const char bom[] = "\xEF\xBB\xBF";

// Two services of one terrestrial channel and a BS service.
const char channelFile[] =
    "27,7FE0,4,1,0,400,Test One,0,1,0,0\n"
    "27,7FE0,4,1,0,401,Test Two,0,1,0,0\n"
    "1,4010,1,1,0,65,BS101,1,0,0,0\n";

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The guide of tomorrow's broadcast day: overlapping events on both
// services, with texts that need escaping (quotes, line ends, a backslash,
// bytes that are not UTF-8) and one that is long; two reservations and two
// rules.
std::string databaseScript(int64_t dayStart) {
    std::string sql =
        "create table t_event (sid integer, eid integer, stime integer, length integer, title text, texts text,"
        " items text, gen1 integer);"
        "create table t_program (id integer primary key, sid integer, eid integer, stime integer, length integer,"
        " title text, repeat integer, flg1 integer, flg2 integer, flg3 integer);"
        "create table t_autoprog (id integer primary key, sid integer, keyword text, genre integer, zone integer,"
        " flag integer);";
    auto event = [&](int sid, int eid, int64_t start, int length, const std::string& title) {
        sql += "insert into t_event values (" + std::to_string(sid) + "," + std::to_string(eid) + "," +
               std::to_string(start) + "," + std::to_string(length) + ",'" + title +
               "','Outline \"quoted\"' || char(10) || 'line', 'Detail \\ ' || cast(x'FF41' as text) || '" +
               std::string(300, 'd') + "', 48);";
    };
    for (int k = 0; k < 4; ++k) {
        event(1024, k + 1, dayStart + 3600 + 3600 * k, 3600, "テスト 番組 " + std::to_string(k));
        event(1025, k + 1, dayStart + 5400 + 3600 * k, 1800, "テスト \"二\" " + std::to_string(k));
    }
    sql += "insert into t_program values (1, 1024, 1, " + std::to_string(dayStart + 3600) +
           ", 3600, 'テスト 番組 0', 0, 0, 1, 0);";
    sql += "insert into t_program values (2, 1025, 0, " + std::to_string(dayStart + 3600) +
           ", 3600, 'Time \"slot\"', 0, 4, 1, 2);";
    sql += "insert into t_autoprog values (1, 1024, 'テスト', -1, 0, 0);";
    sql += "insert into t_autoprog values (2, 65535, 'ニュース', 3, 2, 1);";
    return sql;
}

// ---- One request as a worker serves it ----

struct Answer {
    bool complete;     // a 200 head whose Content-Length matches the body
    std::string body;  // after the head
};

struct Case {
    const char* name;
    RouteHandler handler;
    std::string query;        // "ticket=" is added to change requests
    const char* emptyAnswer;  // what the request answers instead of a broken body
    bool changes;             // a change request: needs a ticket, may change the database
};

class AllocationFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sqliteHooked = hookSqlite(); }
    static void TearDownTestSuite() {
        if (sqliteHooked) unhookSqlite();
    }

    void SetUp() override {
        folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        ASSERT_TRUE(startFakeHost());
        databasePath = folder + "/Korvane.db";
        dayStart = broadcastDayStart(clockNow(), 1);
        std::string channelPath = folder + "/channel.txt";
        FILE* file = fopen(channelPath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(channelFile, 1, sizeof channelFile - 1, file);
        fclose(file);
        snapshot = new Snapshot();
        snprintf(snapshot->settings.serverName, sizeof snapshot->settings.serverName, "Zentrolink");
        snprintf(snapshot->settings.logFile, sizeof snapshot->settings.logFile, "%s/access.log", folder.c_str());
        std::u16string path = wide(databasePath);
        ASSERT_LT(path.size(), sizeof snapshot->hostPaths.databasePath / sizeof(char16_t));
        std::copy(path.begin(), path.end(), snapshot->hostPaths.databasePath);
        snapshot->hostSettings.epgDispMode = 0;
        snapshot->hostSettings.findChoiceOnly = 1;
        loadChannelFile(wide(channelPath).c_str(), &snapshot->channels);
        ASSERT_EQ(snapshot->channels.groups.count, 2);
        resetDatabase();
    }

    void TearDown() override {
        failAllocationAt(0, false);
        closeAccessLog();
        if (snapshot) {
            freeChannelTable(&snapshot->channels);
            delete snapshot;
        }
        stopFakeHost();
        removeFolder(folder);
    }

    // The database of databaseScript, made once and then copied back byte
    // for byte before every change: faster than building it anew.
    void resetDatabase() {
        if (pristine.empty()) {
            remove(databasePath.c_str());
            sqlite3* database = nullptr;
            ASSERT_EQ(sqlite3_open(databasePath.c_str(), &database), SQLITE_OK);
            std::string script = "begin;" + databaseScript(dayStart) + "commit;";
            ASSERT_EQ(sqlite3_exec(database, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(database);
            FILE* file = fopen(databasePath.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            char block[4096];
            for (size_t got; (got = fread(block, 1, sizeof block, file)) > 0;) pristine.append(block, got);
            fclose(file);
            ASSERT_FALSE(pristine.empty());
            return;
        }
        // No journal may outlive the run that left it: it would roll the
        // fresh copy back to something else.
        remove((databasePath + "-journal").c_str());
        FILE* file = fopen(databasePath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(pristine.data(), 1, pristine.size(), file);
        fclose(file);
    }

    // The reservations and rules, one line per row.
    std::string dumpDatabase() {
        sqlite3* database = nullptr;
        std::string dump;
        if (sqlite3_open(databasePath.c_str(), &database) != SQLITE_OK) {
            sqlite3_close(database);
            return "unreadable";
        }
        for (const char* sql : {"select * from t_program order by id;", "select * from t_autoprog order by id;"}) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
            while (statement && sqlite3_step(statement) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                    const unsigned char* text = sqlite3_column_text(statement, c);
                    dump += text ? reinterpret_cast<const char*>(text) : "NULL";
                    dump += "|";
                }
                dump += "\n";
            }
            sqlite3_finalize(statement);
            dump += "--\n";
        }
        sqlite3_close(database);
        return dump;
    }

    // Serves `query` with `handler` on a socket pair, as a worker would,
    // with allocation `failAt` failing (0: none). A change request gets a
    // fresh ticket first, drawn while nothing fails.
    Answer serve(const Case& c, long failAt, bool persistent) {
        failAllocationAt(0, false);
        std::string query = c.query;
        if (c.changes) {
            TextBuffer ticket;
            initText(&ticket, nullptr);
            issueTicket(&ticket);
            query += std::string("&ticket=") + textOf(&ticket);
            freeText(&ticket);
        }
        SocketHandle ends[2];
        Answer answer = {false, ""};
        if (!openSocketPair(ends)) return answer;
        Connection connection = {};
        connection.socket = ends[0];
        connection.requestTime = clockNow();
        initText(&connection.requestLine, "GET /api/x HTTP/1.1");
        connection.snapshot = snapshot;
        RequestHeaders fields;
        parseRequestHeaders("", &fields);
        connection.headers = &fields;
        RequestContext context = {&connection, "/api/x", query.c_str(), "", 5, true, snapshot, &fields};
        failAllocationAt(failAt, persistent);
        c.handler(&context);
        lastDelivered = allocationFailureDelivered();
        lastCount = allocationsSinceArmed();
        failAllocationAt(0, false);
        std::string raw = receiveWaiting(ends[1], 1);
        netClose(ends[0]);
        netClose(ends[1]);
        endConnection(&connection);
        size_t headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos || raw.compare(0, 15, "HTTP/1.1 200 OK") != 0) return answer;
        answer.body = raw.substr(headEnd + 4);
        std::string lengthLine = "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
        answer.complete = raw.substr(0, headEnd + 2).find(lengthLine) != std::string::npos;
        return answer;
    }

    // Runs `c` with each allocation failing in turn until it completes
    // without meeting the failure; checks every answer and, for a change,
    // that the database is as before ("0") or as after a clean run ("1").
    void runWithFaults(const Case& c, bool persistent) {
        SCOPED_TRACE(std::string(c.name) + (persistent ? " (memory stays exhausted)" : " (one failure)"));
        std::string before = dumpDatabase();
        Answer clean = serve(c, 0, false);
        ASSERT_TRUE(clean.complete);
        ASSERT_EQ(clean.body.compare(0, 3, bom), 0);
        ASSERT_TRUE(isJson(clean.body.substr(3))) << clean.body;
        std::string after = dumpDatabase();
        if (c.changes) {
            EXPECT_EQ(clean.body, std::string(bom) + "1");
            EXPECT_NE(after, before);
        } else {
            EXPECT_EQ(after, before);
        }
        long cleanCount = lastCount;
        ASSERT_GT(cleanCount, 0);
        long n = 1;
        int failedAnswers = 0;
        for (;; ++n) {
            if (c.changes) resetDatabase();
            Answer answer = serve(c, n, persistent);
            if (!lastDelivered) break;
            ASSERT_LT(n, cleanCount + 1000) << "the failures do not end";
            SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
            EXPECT_TRUE(answer.complete) << answer.body;
            bool empty = answer.body == c.emptyAnswer;
            bool parses = answer.body.compare(0, 3, bom) == 0 && isJson(answer.body.substr(3));
            EXPECT_TRUE(empty || parses) << answer.body;
            if (answer.body != clean.body) ++failedAnswers;
            if (c.changes) {
                std::string now = dumpDatabase();
                if (answer.body == std::string(bom) + "1") {
                    EXPECT_EQ(now, after);
                } else {
                    EXPECT_EQ(answer.body, std::string(bom) + "0");
                    EXPECT_EQ(now, before);
                }
            }
        }
        if (c.changes) resetDatabase();
        // Every point was reached, and the run stopped where a clean one ends.
        EXPECT_GE(n, 2);
        EXPECT_GT(failedAnswers, 0);
    }

    static bool sqliteHooked;
    std::string folder;
    std::string databasePath;
    std::string pristine;
    int64_t dayStart = 0;
    Snapshot* snapshot = nullptr;
    bool lastDelivered = false;
    long lastCount = 0;
};

bool AllocationFaults::sqliteHooked = false;

std::vector<Case> readCases() {
    return {
        {"onetimeTicket", handleOnetimeTicket, "", "\xEF\xBB\xBF\"\"", false},
        {"liveCheck", handleLiveCheck, "", "", false},
        {"eventSearch", handleEventSearch, "sid=65535&mode=1&keyword=%E3%83%86%E3%82%B9%E3%83%88+-zz", emptyListAnswer,
         false},
        {"eventList", handleEventList, "sid=1024&day=1&outline=1&detail=1", emptyListAnswer, false},
        {"eventDetail", handleEventDetail, "sid=1025&eid=2", markOnlyAnswer, false},
        {"channelList", handleChannelList, "mode=0", emptyObjectAnswer, false},
        {"channelList2", handleChannelList2, "mode=3", emptyListAnswer, false},
        {"programList", handleProgramList, "", emptyListAnswer, false},
        {"autoprogList", handleAutoprogList, "", emptyListAnswer, false},
    };
}

std::vector<Case> changeCases() {
    return {
        {"programRegist (event)", handleProgramRegist, "sid=1025&eid=3&selected=1", "", true},
        {"programRegist (new time and title)", handleProgramRegist, "num=2&begin=2000000000&title=%22Re%22+timed",
         "", true},
        {"programDelete", handleProgramDelete, "num=1&sid=1024&eid=1", "", true},
        {"autoprogRegist", handleAutoprogRegist, "num=0&sid=1024&keyword=%E7%95%AA%E7%B5%84+-x&genre=3&mode=1", "",
         true},
        {"autoprogDelete", handleAutoprogDelete, "num=2", "", true},
    };
}

TEST_F(AllocationFaults, ReadRequestsAnswerWholeOrEmpty) {
    if (!sqliteHooked) ADD_FAILURE() << "SQLite's allocator could not be hooked: only ours fail";
    for (const Case& c : readCases()) {
        runWithFaults(c, false);
        runWithFaults(c, true);
    }
}

TEST_F(AllocationFaults, ChangeRequestsChangeWholeOrNothing) {
    if (!sqliteHooked) ADD_FAILURE() << "SQLite's allocator could not be hooked: only ours fail";
    for (const Case& c : changeCases()) {
        runWithFaults(c, false);
        runWithFaults(c, true);
    }
}

}  // namespace

#endif
