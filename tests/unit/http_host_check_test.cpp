// Which Host fields pass while authentication is off: the forms a user
// reaches a home server by, and the names a rebinding page would carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/host_check.h"

namespace {

struct HostCase {
    const char* headers;
    bool allowed;
};

bool allowed(const std::string& headers, const char* list = "") {
    return hostAllowed(headers.c_str(), list);
}

TEST(HostCheck, AddressesAndHomeNamesPassForeignNamesDoNot) {
    const HostCase cases[] = {
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 192.168.1.20:18180\r\n", true},
        {"Host: [::1]:18180\r\n", true},
        {"Host: [fe80::1]\r\n", true},
        {"Host: [::ffff:192.168.1.2]\r\n", true},
        {"Host: localhost:18180\r\n", true},
        {"Host: LOCALHOST.\r\n", true},       // case and one trailing dot
        {"Host: recorder\r\n", true},          // no dot: the home network's own names
        {"Host: recorder.\r\n", true},
        {"Host: tv.local\r\n", true},
        {"Host: TV.Local.:80\r\n", true},
        {"Host: box.lan\r\n", true},
        {"Host: box.home.arpa\r\n", true},
        {"Host: box.internal\r\n", true},
        {"host:tv.local\r\n", true},           // field name in any case, no space
        {"Host: attacker.example\r\n", false},
        {"Host: attacker.example.:18180\r\n", false},
        {"Host: 127.0.0.1.attacker.example\r\n", false},
        {"Host: local\r\n", true},
        {"Host: evil.local.example\r\n", false},  // the suffix must end the name
        {"Host: evillan\r\n", true},
        {"Host: evil.xlan\r\n", false},
        {"Host: home.arpa\r\n", false},          // under the zone, not the zone
        {"Host: 256.1.1.1\r\n", false},          // no address, and dotted
        {"Host: 1.2.3\r\n", false},
        {"Host: 0x7f.0.0.1\r\n", false},
        {"Host: [attacker.example]\r\n", false},
        {"Host: [::1]x\r\n", false},
        {"Host: ::1\r\n", false},                // an IPv6 address is only sent in brackets
        {"Host: tv.local:80x\r\n", false},
        {"Host: \r\n", false},
        {"Host: .\r\n", false},
        {"Host: tv..local\r\n", false},
        {"Host: tv.local/x\r\n", false},
        {"Host: tv local\r\n", false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(allowed(c.headers), c.allowed) << c.headers;
}

TEST(HostCheck, EveryHostFieldAndOnlyTheHeadCount) {
    // The first header line has no line feed before it in the text.
    EXPECT_FALSE(allowed("Host: attacker.example\r\nUser-Agent: x\r\n"));
    EXPECT_FALSE(allowed("User-Agent: x\r\nHost: attacker.example\r\n"));
    EXPECT_FALSE(allowed("Host: 127.0.0.1\r\nHost: attacker.example\r\n"));
    EXPECT_FALSE(allowed("Host: attacker.example\nAccept: */*\n"));  // bare line feeds
    // Not a Host field: a value or another field that mentions one.
    EXPECT_TRUE(allowed("X-Host: attacker.example\r\nReferer: Host: attacker.example\r\n"));
    EXPECT_TRUE(allowed("Hostname: attacker.example\r\n"));
    // No Host field: HTTP/1.0 clients, never a browser.
    EXPECT_TRUE(hostAllowed(nullptr, nullptr));
    EXPECT_TRUE(allowed(""));
    EXPECT_TRUE(allowed("User-Agent: x\r\n"));
    // Nothing after the blank line is a header.
    EXPECT_TRUE(allowed("Host: tv.local\r\n\r\nHost: attacker.example\r\n"));
}

TEST(HostCheck, ListedNamesPassWithTheirPortOrCaseAsAnyOther) {
    const char* list = " tv.example.com , Recorder.Example.NET:8443,,[2001:db8::5]";
    EXPECT_TRUE(allowed("Host: tv.example.com\r\n", list));
    EXPECT_TRUE(allowed("Host: TV.example.com.:18180\r\n", list));
    EXPECT_TRUE(allowed("Host: recorder.example.net\r\n", list));
    EXPECT_FALSE(allowed("Host: example.com\r\n", list));
    EXPECT_FALSE(allowed("Host: x.tv.example.com\r\n", list));
    EXPECT_FALSE(allowed("Host: tv.example.co\r\n", list));
    EXPECT_FALSE(allowed("Host: attacker.example\r\n", nullptr));
    EXPECT_FALSE(allowed("Host: \r\n", list));  // the empty entry between the commas names nothing
}

TEST(HostCheck, TheRefusedNameIsFoundAndNamedInTheAnswer) {
    int length = -1;
    EXPECT_EQ(refusedHost("Host: tv.local\r\nUser-Agent: x\r\n", "", &length), nullptr);
    const char* headers = "Host: 127.0.0.1\r\nHost:  attacker.example:80 \r\n";
    const char* host = refusedHost(headers, "", &length);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::string(host, static_cast<size_t>(length)), "  attacker.example:80 ");

    const struct {
        const char* host;
        bool headWhole;
        const char* expected;
    } cases[] = {
        {"  attacker.example:80 ", true, "the host name \"attacker.example:80\" is not one"},
        {"attacker.example", true, "add it to ALLOWEDHOSTS in the settings (names separated by commas, e.g. "
                                   "ALLOWEDHOSTS=attacker.example)"},
        {"a\x1b[2Jb\xc3\xa9", true, "\"a?[2Jb??\""},  // nothing a terminal acts on, no raw UTF-8
        {"", true, "\"\" is not one this server knows"},
        {nullptr, false, "did not arrive whole"},
    };
    for (const auto& c : cases) {
        TextBuffer body;
        initText(&body, nullptr);
        appendHostRefusal(&body, c.headWhole, c.host, c.host ? static_cast<int>(strlen(c.host)) : 0);
        EXPECT_NE(std::string(textOf(&body)).find(c.expected), std::string::npos) << textOf(&body);
        freeText(&body);
    }
    // A name of any length is shown shortened, never overrunning.
    std::string huge(5000, 'x');
    TextBuffer body;
    initText(&body, nullptr);
    appendHostRefusal(&body, true, huge.c_str(), static_cast<int>(huge.size()));
    EXPECT_NE(std::string(textOf(&body)).find("xxx...\""), std::string::npos);
    EXPECT_LT(body.length, 2000);
    freeText(&body);
}

}  // namespace
