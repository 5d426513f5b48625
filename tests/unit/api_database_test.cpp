// The search's folding "like", its statement and the database helpers, on an
// in-memory database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "api/database.h"
#include "api/event_search.h"
#include "api/folding_like.h"
#include "api/program_list.h"

namespace {

// Full-width small and capital letters a and b.
const char smallAB[] = "\xEF\xBD\x81\xEF\xBD\x82";
const char capitalAB[] = "\xEF\xBC\xA1\xEF\xBC\xA2";

TEST(FoldingLike, FoldFullWidthCase) {
    std::string text = std::string("x") + smallAB + "\xEF\xBD\x9A\xEF\xBD\x9B" + "ab";
    foldFullWidthCase(&text[0], static_cast<int32_t>(text.size()));
    // z folds; U+FF5B (the brace after z) and ASCII letters do not.
    EXPECT_EQ(text, std::string("x") + capitalAB + "\xEF\xBC\xBA\xEF\xBD\x9B" + "ab");
    // Half a character at either end is left alone.
    std::string cut = "\xBD\x81\xEF\xBD";
    foldFullWidthCase(&cut[0], static_cast<int32_t>(cut.size()));
    EXPECT_EQ(cut, "\xBD\x81\xEF\xBD");
}

struct ContainsCase {
    std::string pattern;  // as typed; folded by the test
    std::string value;
    bool expected;
};

const ContainsCase containsCases[] = {
    {capitalAB, std::string("番組") + smallAB + "!", true},
    {smallAB, std::string("番組") + capitalAB, true},
    {capitalAB, "ab", false},
    {"%", "100%", true},
    {"%", "100", false},
    {"_", "a_b", true},
    {"", "", true},
    {"", "anything", true},
    {"ニュース", "ニュース７", true},
    {"ニュース", "ニュー", false},
    {"ース７", "ニュース７", true},
    // A pattern byte that is itself half a folded letter does not match
    // the folded value.
    {"\xBD\x81", smallAB, false},
    {"\xBC\xA1", smallAB, true},
};

TEST(FoldingLike, ContainsFolded) {
    for (const ContainsCase& c : containsCases) {
        std::string pattern = c.pattern;
        foldFullWidthCase(&pattern[0], static_cast<int32_t>(pattern.size()));
        EXPECT_EQ(foldedContains(pattern.data(), static_cast<int32_t>(pattern.size()), c.value.data(),
                                 static_cast<int32_t>(c.value.size())),
                  c.expected)
            << c.pattern << " in " << c.value;
    }
}

// Checks the scan against a plain reference over every pattern cut from a
// text rich in letters that fold.
TEST(FoldingLike, AgreesWithCopyAndSearch) {
    std::string text = std::string("ＡｂＣ") + smallAB + "ｚＺ字ab" + capitalAB + "ｱ" + smallAB;
    std::string folded = text;
    foldFullWidthCase(&folded[0], static_cast<int32_t>(folded.size()));
    for (size_t from = 0; from < text.size(); ++from) {
        for (size_t length = 0; from + length <= text.size() && length < 10; ++length) {
            std::string pattern = text.substr(from, length);
            foldFullWidthCase(&pattern[0], static_cast<int32_t>(pattern.size()));
            bool expected = folded.find(pattern) != std::string::npos;
            EXPECT_EQ(foldedContains(pattern.data(), static_cast<int32_t>(pattern.size()), text.data(),
                                     static_cast<int32_t>(text.size())),
                      expected)
                << from << "+" << length;
        }
    }
}

class InMemory : public ::testing::Test {
protected:
    void SetUp() override {
        database = openHostDatabase(u":memory:");
        ASSERT_NE(database, nullptr);
    }
    void TearDown() override { closeHostDatabase(database); }

    // like(pattern, value) through SQL, or -1 when the statement fails.
    int like(const char* sql, const char* pattern, const char* value) {
        sqlite3_stmt* statement = prepareStatement(database, sql);
        if (!statement) return -1;
        bindText(statement, 1, pattern);
        if (value) bindText(statement, 2, value);
        int result = nextRow(statement) ? columnInt32(statement, 0) : -1;
        finishStatement(statement);
        return result;
    }

    sqlite3* database = nullptr;
};

TEST_F(InMemory, LikeIsReplacedOnItsConnectionOnly) {
    // SQLite's own like: ASCII case folded, "%" a wildcard.
    EXPECT_EQ(like("select ?2 like ?1;", "A%", "abc"), 1);
    ASSERT_TRUE(registerFoldingLike(database));
    EXPECT_EQ(like("select ?2 like ?1;", "A%", "abc"), 0);
    EXPECT_EQ(like("select ?2 like ?1;", capitalAB, smallAB), 1);
    EXPECT_EQ(like("select ?2 not like ?1;", capitalAB, smallAB), 0);
    EXPECT_EQ(like("select ?2 like ?1;", "%", "10%"), 1);
    // A NULL value holds no text: only the empty pattern is in it, and the
    // statement goes on.
    EXPECT_EQ(like("select ?2 like ?1;", "a", nullptr), 0);
    EXPECT_EQ(like("select ?2 like ?1;", "", nullptr), 1);
    EXPECT_EQ(like("select 123 like ?1;", "2", nullptr), 1);

    sqlite3* other = openHostDatabase(u":memory:");
    sqlite3_stmt* statement = prepareStatement(other, "select 'abc' like 'A%';");
    ASSERT_TRUE(nextRow(statement));
    EXPECT_EQ(columnInt32(statement, 0), 1);
    finishStatement(statement);
    closeHostDatabase(other);
}

TEST_F(InMemory, LikeOverManyRowsKeepsOnePattern) {
    ASSERT_TRUE(registerFoldingLike(database));
    ASSERT_TRUE(execHostStatement(database, "create table t (v text);"));
    ASSERT_TRUE(execHostStatement(database,
                                  "with recursive n(i) as (select 1 union all select i+1 from n where i<500)"
                                  " insert into t select case when i%50=0 then 'ｘａｂ' when i%7=0 then null"
                                  " else 'ｘ' || i end from n;"));
    sqlite3_stmt* statement = prepareStatement(database, "select count(*) from t where v like ?;");
    bindText(statement, 1, capitalAB);
    ASSERT_TRUE(nextRow(statement));
    EXPECT_EQ(columnInt32(statement, 0), 10);
    finishStatement(statement);
}

TEST_F(InMemory, ExecHostStatementTellsRunFromFailed) {
    EXPECT_TRUE(execHostStatement(database, "create table t (a, b); insert into t values (1, null), (2, 'x');"));
    EXPECT_FALSE(execHostStatement(database, "delete from missing;"));
}

TEST_F(InMemory, NullColumnsReadAsZeroAndEmpty) {
    sqlite3_stmt* statement = prepareStatement(database, "select null, null, 4294967297, -1;");
    ASSERT_TRUE(nextRow(statement));
    EXPECT_EQ(columnInt32(statement, 0), 0);
    int32_t length = -1;
    EXPECT_STREQ(columnTextLength(statement, 1, &length), "");
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(columnIsNull(statement, 1));
    EXPECT_EQ(columnInt32(statement, 2), 2147483647);  // held at the limit: the low 32 bits would be 1
    EXPECT_EQ(columnInt64(statement, 3), -1);
    EXPECT_FALSE(nextRow(statement));
    finishStatement(statement);
    EXPECT_EQ(prepareStatement(database, "select * from missing;"), nullptr);
    EXPECT_EQ(openHostDatabase(u""), nullptr);
}

// The search's statement run on a small guide: the rows it finds, not its
// text, so that any rewrite that finds the same rows passes.
const int64_t searchNow = 1000000;

struct GuideEvent {
    int sid;
    int eid;
    int64_t startAfterNow;
    const char* title;
    const char* texts;  // null: a NULL column
    const char* items;
    int gen1;
};

const GuideEvent guideEvents[] = {
    {100, 1, 1000, "a", nullptr, nullptr, 0x00},
    {100, 2, 30, "a", "", "", 0x00},  // within the minute: never found
    {1024, 3, 500, "xa", "", "", 0x31},
    {2000, 4, 200, "y", "a", "", 0x10},
    {70000, 5, 300, "a", "", "", 0x35},
    {70000, 6, 400, "ab", "", "", 0x30},
    {70001, 7, 600, "a", "", "b", 0x30},
    {131071, 8, 700, "a", "", "", 0x30},
    {65536, 9, 800, "a", "", "", 0x30},
    {50, 10, 100, "q", "", "", 0x20},
    {1024, 11, 60, "z", "", "", 0x10},  // exactly a minute ahead: not found
    {1024, 12, 61, "z", "", "", 0x10},
};

// (sid, eid, reservations) of one found row.
struct FoundEvent {
    int sid;
    int eid;
    int reservations;
    bool operator==(const FoundEvent& other) const {
        return sid == other.sid && eid == other.eid && reservations == other.reservations;
    }
};

std::ostream& operator<<(std::ostream& out, const FoundEvent& found) {
    return out << "(" << found.sid << "," << found.eid << "," << found.reservations << ")";
}

struct SearchCase {
    int serviceKey;
    int genre;
    int mode;
    const char* keyword;
    std::vector<FoundEvent> expected;  // earliest first
};

TEST_F(InMemory, SearchStatementFindsTheRightRowsInOrder) {
    ASSERT_TRUE(registerFoldingLike(database));
    ASSERT_TRUE(execHostStatement(database,
                                  "create table t_event (sid, eid, stime, length, title, texts, items, gen1);"
                                  "create table t_program (sid, eid);"
                                  "insert into t_program values (1024, 3), (1024, 3), (70000, 5);"));
    for (const GuideEvent& e : guideEvents) {
        sqlite3_stmt* insert = prepareStatement(database, "insert into t_event values (?,?,?,1800,?,?,?,?);");
        ASSERT_NE(insert, nullptr);
        bindInt64(insert, 1, e.sid);
        bindInt64(insert, 2, e.eid);
        bindInt64(insert, 3, searchNow + e.startAfterNow);
        bindText(insert, 4, e.title);
        if (e.texts) bindText(insert, 5, e.texts);
        if (e.items) bindText(insert, 6, e.items);
        bindInt64(insert, 7, e.gen1);
        nextRow(insert);
        finishStatement(insert);
    }
    const SearchCase cases[] = {
        // Terrestrial services, any genre.
        {65535, -1, 0, "", {{1024, 12, 0}, {2000, 4, 0}, {1024, 3, 2}}},
        // Below the terrestrial keys, genre 0.
        {0, 0, 0, "", {{100, 1, 0}}},
        // Above 65536, genre 3, titles only: "b" in the items does not count.
        {65536, 3, 0, "a -b", {{70000, 5, 1}, {70001, 7, 0}, {131071, 8, 0}}},
        // All but 131071, titles, outlines and details; a NULL holds no "b".
        {131071, -1, 1, "a -b", {{2000, 4, 0}, {70000, 5, 1}, {1024, 3, 2}, {65536, 9, 0}, {100, 1, 0}}},
        // One service; a negative genre is any.
        {1024, -5, 2, "", {{1024, 12, 0}, {1024, 3, 2}}},
    };
    for (const SearchCase& c : cases) {
        SearchSettings settings = {c.serviceKey, c.genre, 0, c.mode};
        SearchWords words;
        splitSearchWords(c.keyword, &words);
        TextBuffer sql;
        initText(&sql, nullptr);
        buildSearchStatement(&settings, &words, &sql);
        sqlite3_stmt* statement = prepareStatement(database, textOf(&sql));
        freeText(&sql);
        EXPECT_NE(statement, nullptr) << c.serviceKey;
        std::vector<FoundEvent> found;
        if (statement) {
            bindSearchStatement(statement, &settings, &words, searchNow);
            while (nextRow(statement)) {
                EXPECT_EQ(columnInt64(statement, 3), 1800);
                found.push_back({columnInt32(statement, 0), columnInt32(statement, 1), columnInt32(statement, 5)});
            }
            finishStatement(statement);
        }
        freeSearchWords(&words);
        EXPECT_EQ(found, c.expected) << "sid " << c.serviceKey << " genre " << c.genre << " mode " << c.mode
                                     << " keyword \"" << c.keyword << "\"";
    }
}

// The marks of the reservation list come from the capacity the caller hands
// in, not from whatever Korvane told another request: the same rows give
// other marks for another number. All reservations overlap (one start, one
// hour); priorities fall so the order is fixed. "s" is a satellite service,
// "t" a terrestrial one; the pools are counted apart.
TEST_F(InMemory, ReservationMarksFollowTheCapacityGiven) {
    const int64_t now = 1700000000;
    struct MarkCase {
        const char* services;  // one letter per reservation, in list order
        uint32_t hostCapacity;
        std::string marks;     // F fits, X conflict
    };
    const MarkCase cases[] = {
        {"ttt", 0, "FFX"},
        {"ttt", 1, "FFF"},
        {"ttsst", 0, "FFFFX"},
        {"sssss", 1, "FFFFX"},
        {"ttttttttttttttttttt", 8, "FFFFFFFFFFFFFFFFFFX"},
    };
    for (const MarkCase& c : cases) {
        std::string sql =
            "drop table if exists t_program; drop table if exists t_event;"
            "create table t_event (sid integer, eid integer);"
            "create table t_program (id integer primary key, sid integer, eid integer, stime integer,"
            " length integer, title text, repeat integer, flg1 integer, flg2 integer, flg3 integer);";
        for (size_t i = 0; c.services[i]; ++i) {
            int sid = c.services[i] == 's' ? 101 : 1024;
            sql += "insert into t_program values (" + std::to_string(i + 1) + "," + std::to_string(sid) + ",0," +
                   std::to_string(now + 3600) + ",3600,'r',0,0,0," + std::to_string(100 - i) + ");";
        }
        ASSERT_TRUE(execHostStatement(database, sql.c_str()));
        TextBuffer body;
        initText(&body, nullptr);
        ChannelTable channels = {};
        HostSettings hostSettings = {0, 0};
        listReservations(database, &channels, &hostSettings, c.hostCapacity, now, &body);
        std::string text = textOf(&body);
        freeText(&body);
        std::string marks;
        // The mark is the last field of each row: from its last ," to "].
        for (size_t end = 0; (end = text.find("\"]", end)) != std::string::npos; end += 2) {
            size_t at = text.rfind(",\"", end);
            ASSERT_NE(at, std::string::npos) << text;
            std::string mark = text.substr(at + 2, end - at - 2);
            marks += mark == markFits ? "F" : mark == markConflict ? "X" : "?";
        }
        EXPECT_EQ(marks, c.marks) << c.services << " with capacity " << c.hostCapacity;
    }
}

}  // namespace
