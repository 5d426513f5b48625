// Code-page helpers: UTF-8 checks and UTF-8 <-> UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace {

// Checks UTF-8 validation and the conversions to and from UTF-16, where malformed input must be
// refused without touching the output buffer. One table runs through three strict routines that
// have to agree on what is valid, and a second goes through the lenient routine, which substitutes
// and does not refuse. The remaining tests cover surrogate pairs, the room needed for the
// terminator, and the way back from wide text.
struct Utf8Case {
    const char* text;
    bool valid;
    const char* why;
};

const Utf8Case utf8Cases[] = {
    {"", true, "empty"},
    {"plain ascii", true, "ascii"},
    {"\xE7\x95\xAA\xE7\xB5\x84\xE8\xA1\xA8", true, "three-byte kanji"},
    {"\xF0\x9F\x98\x80", true, "four-byte emoji"},
    {"\xC2\x80", true, "smallest two-byte"},
    {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
    {"\x80", false, "lone continuation byte"},
    {"\xC3", false, "cut two-byte sequence"},
    {"\xE7\x95", false, "cut three-byte sequence"},
    {"\xC0\xAF", false, "overlong slash"},
    {"\xE0\x80\xAF", false, "overlong three-byte"},
    {"\xED\xA0\x80", false, "UTF-16 surrogate encoded"},
    {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
    {"\xFF", false, "never-valid byte"},
    {"\x83\x65\x83\x58\x83\x67", false, "shift-jis bytes"},
};

TEST(Codepage, Utf8ChecksAcceptValidAndRefuseInvalid) {
    for (const Utf8Case& c : utf8Cases) {
        TextBuffer out;
        // The starting "x" shows two things at once: valid text is appended behind it, and refused
        // text leaves it alone.
        initText(&out, "x");
        bool converted = codepageToUtf8(c.text, &out);
        EXPECT_EQ(converted, c.valid) << c.why;
        EXPECT_EQ(std::string(textOf(&out)), c.valid ? std::string("x") + c.text : "x") << c.why;
        EXPECT_EQ(codepageFromUtf8(c.text, &out), c.valid) << c.why;
        // The wide conversion also returns -1 when the room is short, so the array must hold the
        // longest valid row. That is "plain ascii", 11 units and a terminator.
        char16_t wide[16];
        EXPECT_EQ(codepageToWide(c.text, wide, 16) >= 0, c.valid) << c.why;
        freeText(&out);
    }
}

TEST(Codepage, LenientToUtf8ReplacesEachStrayByte) {
    // Only bytes that fit no sequence are replaced. In 83 65 the first byte is stray, but 65 is a
    // plain "e" and survives. A cut sequence E7 95 gives two replacements, one for each byte.
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"\xE7\x95\xAA", "\xE7\x95\xAA"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\x83\x65", "\xEF\xBF\xBD" "e"},
        {"\xE7\x95", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        TextBuffer out;
        initText(&out, "x");
        codepageToUtf8Lenient(c.text, &out);
        EXPECT_EQ(std::string(textOf(&out)), std::string("x") + c.expected) << c.text;
        freeText(&out);
    }
}

TEST(Codepage, ToWideMakesSurrogatePairs) {
    char16_t wide[8];
    // "a", U+756A, U+1F600
    ASSERT_EQ(codepageToWide("a\xE7\x95\xAA\xF0\x9F\x98\x80", wide, 8), 4);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], 0x756A);
    EXPECT_EQ(wide[2], 0xD83D);
    EXPECT_EQ(wide[3], 0xDE00);
    EXPECT_EQ(wide[4], 0);
}

TEST(Codepage, ToWideRefusesWhatDoesNotFitWithItsTerminator) {
    char16_t wide[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(codepageToWide("abc", wide, 4), 3);
    // Four units would fill the array and leave no place for the terminator.
    EXPECT_EQ(codepageToWide("abcd", wide, 4), -1);
    // A pair needs both units: two units plus terminator in three.
    EXPECT_EQ(codepageToWide("\xF0\x9F\x98\x80", wide, 3), 2);
    EXPECT_EQ(codepageToWide("a\xF0\x9F\x98\x80", wide, 3), -1);
    // Empty text still needs one unit for its terminator, so a size of 1 is enough and a size of 0
    // never is.
    EXPECT_EQ(codepageToWide("", wide, 1), 0);
    EXPECT_EQ(codepageToWide("a", wide, 0), -1);
}

TEST(Codepage, FromWideRoundTripsAndRefusesLoneSurrogates) {
    const char* texts[] = {"", "abc", "\xE3\x83\x81\xE3\x83\xA3\xE3\x83\xB3\xE3\x83\x8D\xE3\x83\xAB",
                           "\xF0\x9F\x98\x80 x \xC3\xA9"};
    for (const char* text : texts) {
        char16_t wide[64];
        ASSERT_GE(codepageToWide(text, wide, 64), 0) << text;
        TextBuffer back;
        initText(&back, nullptr);
        EXPECT_TRUE(codepageFromWide(wide, &back));
        EXPECT_STREQ(textOf(&back), text);
        freeText(&back);
    }
    // A high surrogate must be followed by a low one, and a low one may not stand by itself. The
    // first and last arrays begin with a good "a", so they also show that no part is appended
    // before the refusal.
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneLow[] = {0xDE00, 0};
    const char16_t highAtEnd[] = {u'a', 0xD83D, 0};
    for (const char16_t* bad : {loneHigh, loneLow, highAtEnd}) {
        TextBuffer out;
        initText(&out, "keep");
        EXPECT_FALSE(codepageFromWide(bad, &out));
        EXPECT_STREQ(textOf(&out), "keep");
        freeText(&out);
    }
}

}  // namespace
