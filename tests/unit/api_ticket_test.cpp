// The one-time ticket: text form, lifetime, single use, and many threads
// issuing and spending tickets at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/ticket.h"
#include "platform/crypto.h"

namespace {

const int64_t issueSecond = 1700000000;

struct Store {
    TicketStore store{};
    Store() {
        // Once per process: the random source's provider is process-wide.
        static bool started = cryptoStartup();
        EXPECT_TRUE(started);
    }
};

std::string issue(TicketStore* store, int64_t now) {
    TextBuffer text;
    initText(&text, nullptr);
    EXPECT_TRUE(issueTicketAt(store, now, &text));
    std::string result = textOf(&text);
    freeText(&text);
    return result;
}

bool spend(TicketStore* store, const std::string& query, int64_t now) {
    return consumeTicketAt(store, query.c_str(), now);
}

TEST(Ticket, TextIsSixtyFourUpperCaseHexDigitsAndFresh) {
    Store s;
    std::string first = issue(&s.store, issueSecond);
    ASSERT_EQ(first.size(), 64u);
    for (char c : first) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << first;
    EXPECT_NE(issue(&s.store, issueSecond), first);
}

TEST(Ticket, AcceptedThroughTheFifthSecondOnceOnly) {
    struct Case {
        int64_t delay;
        bool accepted;
    } cases[] = {{0, true}, {5, true}, {6, false}, {-1, true}};
    for (const Case& c : cases) {
        Store s;
        std::string ticket = issue(&s.store, issueSecond);
        EXPECT_EQ(spend(&s.store, "ticket=" + ticket, issueSecond + c.delay), c.accepted) << c.delay;
        EXPECT_FALSE(spend(&s.store, "ticket=" + ticket, issueSecond)) << "second use, delay " << c.delay;
    }
}

TEST(Ticket, WhatTheQueryCarries) {
    struct Case {
        const char* before;
        const char* after;
        bool lowerCase;
        int cut;  // digits dropped from the end
        bool accepted;
    } cases[] = {
        {"ticket=", "", false, 0, true},
        {"num=3&ticket=", "&sid=4", false, 0, true},
        {"ticket=", "0123", false, 0, true},    // what follows the 64th digit is not looked at
        {"xticket=", "", false, 0, false},      // not at the start nor after "&"
        {"num=3;ticket=", "", false, 0, false},
        {"ticket=", "", true, 0, false},        // lower-case hex
        {"ticket=", "", false, 1, false},       // 63 digits
        {"ticket=", "", false, 64, false},      // empty
    };
    for (const Case& c : cases) {
        Store s;
        std::string ticket = issue(&s.store, issueSecond);
        if (c.lowerCase) {
            bool changed = false;
            for (char& d : ticket)
                if (d >= 'A' && d <= 'F') d = static_cast<char>(d - 'A' + 'a'), changed = true;
            if (!changed) continue;  // all digits: nothing to lower
        }
        ticket.resize(ticket.size() - static_cast<size_t>(c.cut));
        std::string query = c.before + ticket + c.after;
        EXPECT_EQ(spend(&s.store, query, issueSecond), c.accepted) << query;
    }
}

TEST(Ticket, OnlyTheLatestPassesAndAnyChangeRequestUsesItUp) {
    Store s;
    std::string first = issue(&s.store, issueSecond);
    std::string second = issue(&s.store, issueSecond);
    EXPECT_FALSE(spend(&s.store, "ticket=" + first, issueSecond));
    // The failed attempt used up the second ticket too.
    EXPECT_FALSE(spend(&s.store, "ticket=" + second, issueSecond));

    std::string third = issue(&s.store, issueSecond);
    EXPECT_FALSE(spend(&s.store, "num=1", issueSecond));  // no ticket at all
    EXPECT_FALSE(spend(&s.store, "ticket=" + third, issueSecond));
}

TEST(Ticket, EmptyStorePassesNothing) {
    Store s;
    EXPECT_FALSE(spend(&s.store, "ticket=" + std::string(64, '0'), issueSecond));
    EXPECT_FALSE(spend(&s.store, "ticket=" + std::string(64, '0'), 0));
}

// Issuers and spenders race over the same tickets: every thread issues
// now and then, publishes its ticket to all, and spends whatever was
// published last (and once in a while a forged one). Every accepted ticket
// must be one that was issued, and none may be accepted twice.
TEST(Ticket, RacingThreadsNeverSpendATicketTwice) {
    Store s;
    const int threads = 8;
    const int rounds = 4000;
    std::mutex sharedLock;
    std::string latest;
    std::set<std::string> issued;
    std::vector<std::string> accepted;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 3 == 0) {
                    std::string ticket = issue(&s.store, issueSecond);
                    std::lock_guard<std::mutex> hold(sharedLock);
                    issued.insert(ticket);
                    latest = ticket;
                }
                std::string target;
                {
                    std::lock_guard<std::mutex> hold(sharedLock);
                    target = latest;
                }
                if (i % 11 == 0) target = std::string(64, 'A');
                if (spend(&s.store, "ticket=" + target, issueSecond)) {
                    std::lock_guard<std::mutex> hold(sharedLock);
                    accepted.push_back(target);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::set<std::string> unique(accepted.begin(), accepted.end());
    EXPECT_EQ(unique.size(), accepted.size()) << "a ticket was accepted twice";
    for (const std::string& ticket : accepted) EXPECT_TRUE(issued.count(ticket)) << ticket;
    EXPECT_GT(accepted.size(), 0u);
}

}  // namespace
