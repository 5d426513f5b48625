// The player key: where a request carries it, how it is compared, and that
// no form of it reaches the log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/text_buffer.h"
#include "http/player_key.h"

namespace {

const char key[] = "0123456789abcdef0123456789abcdef";

TEST(PlayerKey, Matches) {
    struct Case {
        const char* expected;
        std::string candidate;
        bool matches;
    } cases[] = {
        {key, key, true},
        {key, "0123456789ABCDEF0123456789ABCDEF", true},  // hex of either case
        {key, std::string(key, 31), false},
        {key, std::string(key) + "0", false},
        {key, "0123456789abcdef0123456789abcdee", false},
        {key, "", false},
        {"", "", false},   // no key set: nothing opens
        {"", key, false},
        {"0123", "0123", false},  // a stored value that is no key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(playerKeyMatches(c.expected, c.candidate.data(), c.candidate.size()), c.matches);
    }
}

TEST(PlayerKey, FoundOnIptvOnly) {
    struct Case {
        const char* path;
        const char* query;
        const char* key;     // null: none found
        const char* routed;
    } cases[] = {
        {"/iptv/stream", "sid=1&key=abc", "abc", "/iptv/stream"},
        {"/iptv/stream", "key=abc&sid=1", "abc", "/iptv/stream"},
        {"/iptv/stream", "monkey=abc", nullptr, nullptr},
        {"/iptv/key/abc/stream", "sid=1", "abc", "/iptv/stream"},
        {"/iptv/key/abc/", "", "abc", "/iptv/"},
        {"/iptv/key/abc", "", nullptr, nullptr},
        {"/api/channelList", "key=abc", nullptr, nullptr},
        {"/bdv/connect", "key=abc", nullptr, nullptr},
        {"/iptvx/stream", "key=abc", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TextBuffer store;
        initText(&store, nullptr);
        const char* routed = nullptr;
        const char* found = nullptr;
        size_t length = 0;
        bool carried = findPlayerKey(c.path, c.query, &store, &routed, &found, &length);
        EXPECT_EQ(carried, c.key != nullptr);
        if (carried) {
            EXPECT_EQ(std::string(found, length), c.key);
            EXPECT_STREQ(routed, c.routed);
        }
        freeText(&store);
    }
}

TEST(PlayerKey, RedactedInTheLog) {
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"GET /iptv/stream?sid=1&key=0123 HTTP/1.1", "GET /iptv/stream?sid=1&key=- HTTP/1.1"},
        {"GET /iptv/stream?key=0123&sid=1 HTTP/1.1", "GET /iptv/stream?key=-&sid=1 HTTP/1.1"},
        {"GET /api/channelList?key=0123 HTTP/1.1", "GET /api/channelList?key=- HTTP/1.1"},
        {"GET /iptv/stream?key=0123&key=4567 HTTP/1.1", "GET /iptv/stream?key=-&key=- HTTP/1.1"},
        {"GET /iptv/key/0123/stream?sid=1 HTTP/1.1", "GET /iptv/key/-/stream?sid=1 HTTP/1.1"},
        {"GET /iptv/key/0123/key/4567/ HTTP/1.1", "GET /iptv/key/-/key/4567/ HTTP/1.1"},
        {"GET /api/eventSearch?keyword=tv HTTP/1.1", "GET /api/eventSearch?keyword=tv HTTP/1.1"},
        {"GET /iptv/stream?monkey=1 HTTP/1.1", "GET /iptv/stream?monkey=1 HTTP/1.1"},
        {"GET /iptv/stream?key= HTTP/1.1", "GET /iptv/stream?key= HTTP/1.1"},
        {"GET /iptv/stream?key=x", "GET /iptv/stream?key=-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TextBuffer line;
        initText(&line, c.line);
        redactPlayerKey(&line);
        EXPECT_STREQ(textOf(&line), c.logged);
        EXPECT_EQ(static_cast<size_t>(line.length), strlen(c.logged));
        freeText(&line);
    }
}

}  // namespace
