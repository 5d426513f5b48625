// The media-centre files' writers: XML text, XMLTV times and programmes,
// playlist lines and the tuner device's id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iptv/device.h"
#include "iptv/playlist.h"
#include "iptv/xmltv.h"
#include "platform/clock.h"

namespace {

std::string xmlText(const std::string& in, int32_t limit = xmltvTextLimit) {
    TextBuffer out;
    initText(&out, nullptr);
    appendXmlText(&out, in.data(), static_cast<int32_t>(in.size()), limit);
    std::string text = textOf(&out);
    freeText(&out);
    return text;
}

TEST(XmltvText, EscapesAndDropsWhatXmlForbids) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"ニュース&天気", "ニュース&amp;天気"},
        {std::string("a\x01" "b\x1F" "c\x7F" "d", 7), "abcd"},
        {"c1\xC2\x80\xC2\x9F|\xC2\xA0", "c1|\xC2\xA0"},  // C1 controls go, no-break space stays
        {"lost\xEF\xBF\xBD]", "lost]"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"\xC3(broken", "(broken"},                     // lead byte without its follower
        {"\xC0\xAF" "overlong", "overlong"},            // overlong '/'
        {"\xED\xA0\x80" "surrogate", "surrogate"},      // U+D800 in UTF-8 form
        {"\xEF\xBF\xBE\xEF\xBF\xBF" "nonchar", "nonchar"},  // U+FFFE, U+FFFF
        {"\xF0\x9F\x93\xBA tv", "\xF0\x9F\x93\xBA tv"},  // outside the BMP is fine
        {"\xE3\x81", ""},                              // cut sequence at the end
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(xmlText(c.in), c.out) << c.in;
}

TEST(XmltvText, CutsAtTheLimitOnACharacterBoundary) {
    EXPECT_EQ(xmlText("あいう", 7), "あい");
    EXPECT_EQ(xmlText("a&b", 5), "a");  // an entity is never split
    EXPECT_EQ(xmlText(std::string(100000, 'x')).size(), static_cast<size_t>(xmltvTextLimit));
}

TEST(XmltvTime, LocalTimeWithTheOffsetOfThatMoment) {
    for (int64_t t : {int64_t(0), int64_t(1767225600), int64_t(1767279599), int64_t(1783000000)}) {
        TextBuffer out;
        initText(&out, nullptr);
        appendXmltvTime(&out, t);
        std::string text = textOf(&out);
        freeText(&out);
        CalendarTime local;
        ASSERT_TRUE(clockToLocal(t, &local));
        char expected[40];
        snprintf(expected, sizeof expected, "%04d%02d%02d%02d%02d%02d", local.year, local.month, local.day,
                 local.hour, local.minute, local.second);
        ASSERT_EQ(text.size(), 20u) << text;
        EXPECT_EQ(text.substr(0, 14), expected);
        // The offset added to UTC gives the local clock.
        int sign = text[15] == '-' ? -1 : 1;
        int offset = sign * ((text[16] - '0') * 600 + (text[17] - '0') * 60 + (text[18] - '0') * 10 + (text[19] - '0'));
        CalendarTime shifted;
        ASSERT_TRUE(clockToUtc(t + offset * 60, &shifted));
        EXPECT_EQ(shifted.hour, local.hour);
        EXPECT_EQ(shifted.day, local.day);
    }
}

std::string programme(const char* title, const char* outline, const char* detail, int genre, int64_t length = 1800) {
    XmltvProgramme p = {"1024.zentrolink", 1767225600, length, title, title ? static_cast<int32_t>(strlen(title)) : 0,
                        outline, outline ? static_cast<int32_t>(strlen(outline)) : 0,
                        detail, detail ? static_cast<int32_t>(strlen(detail)) : 0, genre};
    TextBuffer out;
    initText(&out, nullptr);
    appendXmltvProgramme(&out, &p);
    std::string text = textOf(&out);
    freeText(&out);
    return text;
}

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

TEST(XmltvProgramme, TitleDescAndCategories) {
    std::string full = programme("ニュース7", "今日の出来事", "出演者\nアナウンサー", 0);
    EXPECT_TRUE(has(full, "channel=\"1024.zentrolink\""));
    EXPECT_TRUE(has(full, "<title lang=\"ja\">ニュース7</title>"));
    EXPECT_TRUE(has(full, "<desc lang=\"ja\">今日の出来事\n出演者\nアナウンサー</desc>"));
    EXPECT_TRUE(has(full, "<category lang=\"ja\">ニュース・報道</category>"));
    EXPECT_TRUE(has(full, "<category lang=\"en\">News</category>"));
    EXPECT_TRUE(has(full, " stop=\""));

    std::string bare = programme("", "  \n", "\x01\x02", -1, 0);
    EXPECT_TRUE(has(bare, "<title lang=\"ja\">（番組名なし）</title>"));
    EXPECT_FALSE(has(bare, "<desc"));
    EXPECT_FALSE(has(bare, "<category"));
    EXPECT_FALSE(has(bare, " stop=\""));

    EXPECT_TRUE(has(programme("t", nullptr, "only detail", 7), "<desc lang=\"ja\">only detail</desc>"));
    EXPECT_TRUE(has(programme("t", "only outline", "", 7), "<desc lang=\"ja\">only outline</desc>"));
    EXPECT_TRUE(has(programme("t", nullptr, nullptr, 7), "<category lang=\"en\">Children</category>"));
    EXPECT_FALSE(has(programme("t", nullptr, nullptr, 12), "<category"));  // reserved genre
}

TEST(XmltvChannel, IdsAreDottedAndNamesEscaped) {
    char id[48];
    formatXmltvChannelId(65637, id, sizeof id);
    EXPECT_STREQ(id, "65637.zentrolink");
    TextBuffer out;
    initText(&out, nullptr);
    appendXmltvChannel(&out, id, "A&B \"TV\"", -1);
    EXPECT_TRUE(has(textOf(&out), "<display-name lang=\"ja\">A&amp;B &quot;TV&quot;</display-name>"));
    setText(&out, "");
    appendXmltvChannel(&out, id, "\x01", -1);  // nothing left of the name: the id stands in
    EXPECT_TRUE(has(textOf(&out), "<display-name lang=\"ja\">65637.zentrolink</display-name>"));
    freeText(&out);
}

TEST(Playlist, EntryLinesKeepAttributesWhole) {
    ChannelEntry entry;
    entry.serviceId = 1024;
    entry.hidden = 0;
    initText(&entry.name, "NHK \"総合\"\n1");
    MediaChannel channel = {1024, &entry, 1, kindTerrestrial};
    TextBuffer url;
    initText(&url, nullptr);
    appendStreamUrl(&url, "http://tv.local:18180", "ABCDEF", 1024);
    EXPECT_STREQ(textOf(&url), "http://tv.local:18180/iptv/stream?sid=1024&key=ABCDEF");
    TextBuffer out;
    initText(&out, nullptr);
    appendPlaylistEntry(&out, &channel, textOf(&url));
    EXPECT_STREQ(textOf(&out),
                 "#EXTINF:-1 tvg-id=\"1024.zentrolink\" tvg-name=\"NHK 総合1\" tvg-chno=\"1\" "
                 "group-title=\"地上デジタル\",NHK 総合1\n"
                 "#KODIPROP:mimetype=video/mp2t\n"
                 "http://tv.local:18180/iptv/stream?sid=1024&key=ABCDEF\n");
    setText(&url, "");
    appendStreamUrl(&url, "https://[::1]:18443", "", 65637);
    EXPECT_STREQ(textOf(&url), "https://[::1]:18443/iptv/stream?sid=65637");
    freeText(&out);
    freeText(&url);
    freeText(&entry.name);
}

TEST(Device, IdsAreStableAndPassTheirCheck) {
    char a[9], b[9], c[9];
    formatDeviceId("/srv/zentrolink/htdocs", 0, a);
    formatDeviceId("/srv/zentrolink/htdocs", 0, b);
    formatDeviceId("/srv/zentrolink/htdocs", 1, c);
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    EXPECT_TRUE(deviceIdValid(a));
    EXPECT_TRUE(deviceIdValid(c));
    EXPECT_FALSE(deviceIdValid("12345679"));
    EXPECT_FALSE(deviceIdValid("1234"));
}

}  // namespace
