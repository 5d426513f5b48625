// The parameter normaliser and the JSON escaping, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/param_text.h"

namespace {

// Feeds rows of bytes through the text routines and compares the results as whole strings. The
// three helpers follow one pattern: fill a fresh TextBuffer, copy its contents out by length, free
// it and return the copy. One takes counted bytes to the normaliser, one takes a terminated value
// to the decoder, and one escapes a buffer in place. The tables cover decoding and normalising
// first, then escaping, with a few tests beside them for null, empty and partly used input.
std::string normalised(const std::string& input, bool keywordMode) {
    TextBuffer out;
    initText(&out, nullptr);
    normaliseText(input.data(), static_cast<int32_t>(input.size()), &out, keywordMode);
    // Building the string from the length, not from the terminator, lets a stray zero byte in the
    // output show up as a difference. The copy has to be made before freeText gives the block
    // back.
    std::string result(textOf(&out), static_cast<size_t>(out.length));
    freeText(&out);
    return result;
}

std::string decoded(const char* value, bool keywordMode) {
    TextBuffer out;
    initText(&out, nullptr);
    decodeParamText(value, &out, keywordMode);
    std::string result(textOf(&out), static_cast<size_t>(out.length));
    freeText(&out);
    return result;
}

std::string escaped(const std::string& input) {
    TextBuffer buffer;
    initText(&buffer, nullptr);
    // The escaping rewrites the buffer it is given, so the raw input goes in first, by length, to
    // carry embedded zero bytes along.
    appendBytes(&buffer, input.data(), static_cast<int32_t>(input.size()));
    escapeJsonText(&buffer);
    std::string result(textOf(&buffer), static_cast<size_t>(buffer.length));
    freeText(&buffer);
    return result;
}

struct NormaliseCase {
    const char* name;
    // A std::string, since one row has a zero byte in the middle: "a\0b" with length 3 reaches the
    // normaliser as three bytes.
    std::string input;
    bool keywordMode;
    std::string expected;
};

// Printable ASCII moves up by 0xFEE0: "A" is 0x41 and becomes U+FF21, the bytes EF BC A1.
// Quotation marks are exceptions and become U+201D and U+2019. A combining voiced mark adds one to
// the kana before it and a semi-voiced mark adds two, so U+304B becomes U+304C and U+30CF becomes
// U+30D1. In the carry row the last byte is already BF, so E3 81 BF plus one must become E3 82 80.
const NormaliseCase normaliseCases[] = {
    {"letters around a hyphen", "A-b", false, "\xEF\xBC\xA1\xEF\xBC\x8D\xEF\xBD\x82"},
    {"hyphen after a letter in keyword mode", "A-b", true, "\xEF\xBC\xA1\xEF\xBC\x8D\xEF\xBD\x82"},
    {"leading hyphen kept", "-a", true, "-\xEF\xBD\x81"},
    {"hyphen after a space kept", "a -b", true, "\xEF\xBD\x81 -\xEF\xBD\x82"},
    {"hyphen after a space outside keyword mode", "a -b", false,
     "\xEF\xBD\x81 \xEF\xBC\x8D\xEF\xBD\x82"},
    {"mark kept in keyword mode", "[字]", true, "[字]"},
    {"mark widened outside keyword mode", "[字]", false, "\xEF\xBC\xBB字\xEF\xBC\xBD"},
    {"no mark starts with [X", "[X", true, "\xEF\xBC\xBB\xEF\xBC\xB8"},
    {"longest marks", "[PPV][HV]", true, "[PPV][HV]"},
    {"mark cut by the end", "[PP", true, "\xEF\xBC\xBB\xEF\xBC\xB0\xEF\xBC\xB0"},
    {"quotation marks", "\"'", false, "\xE2\x80\x9D\xE2\x80\x99"},
    {"digits and symbols", "0!_`~", false, "\xEF\xBC\x90\xEF\xBC\x81\xEF\xBC\xBF\xEF\xBD\x80\xEF\xBD\x9E"},
    {"space and controls copied, DEL dropped", "\t\r\n \x7F", false, "\t\r\n "},
    {"voiced mark merged", "\xE3\x81\x8B\xE3\x82\x99", false, "\xE3\x81\x8C"},
    {"semi-voiced mark merged", "\xE3\x83\x8F\xE3\x82\x9A", false, "\xE3\x83\x91"},
    {"voiced mark carries", "\xE3\x81\xBF\xE3\x82\x99", false, "\xE3\x82\x80"},
    {"voiced mark alone copied", "\xE3\x82\x99", false, "\xE3\x82\x99"},
    {"zero byte ends the text", std::string("a\0b", 3), false, "\xEF\xBD\x81"},
    {"kana unchanged", "ニュース", true, "ニュース"},
};

TEST(ParamText, Normalise) {
    for (const NormaliseCase& c : normaliseCases) {
        EXPECT_EQ(normalised(c.input, c.keywordMode), c.expected) << c.name;
    }
}

TEST(ParamText, EveryMarkIsKeptWholeInKeywordMode) {
    for (const char* mark : bracketedMarks) {
        // Outside keyword mode the brackets would be widened, so an unchanged result shows that
        // the whole mark was recognised.
        EXPECT_EQ(normalised(mark, true), mark);
        // No mark is the beginning of another.
        for (const char* other : bracketedMarks) {
            // Pointers are compared here, not texts, to leave out the entry itself.
            if (other != mark) {
                // A result of zero would mean that other starts with mark. Then the mark found at
                // a bracket would depend on the order of the search.
                EXPECT_NE(strncmp(other, mark, strlen(mark)), 0) << mark << " " << other;
            }
        }
    }
}

struct DecodeCase {
    const char* value;
    bool keywordMode;
    std::string expected;
};

// A raw "&" or space ends the value, while "+" and "%20" give a space inside it. Escapes are
// decoded before widening, so "%26" yields a wide ampersand and does not end the value, and "%5b"
// can open a mark. A percent sign without two hex digits stays as text and is widened, and "%00"
// ends the value.
const DecodeCase decodeCases[] = {
    {"", false, ""},
    {"ab&c=d", false, "\xEF\xBD\x81\xEF\xBD\x82"},
    {"a b", false, "\xEF\xBD\x81"},
    {"a+b", true, "\xEF\xBD\x81 \xEF\xBD\x82"},
    {"a%20b%26c", false, "\xEF\xBD\x81 \xEF\xBD\x82\xEF\xBC\x86\xEF\xBD\x83"},
    {"%4", false, "\xEF\xBC\x85\xEF\xBC\x94"},
    {"%zz", false, "\xEF\xBC\x85\xEF\xBD\x9A\xEF\xBD\x9A"},
    {"a%00b", false, "\xEF\xBD\x81"},
    {"%E5%AD%97", false, "字"},
    {"%5b%E5%AD%97%5D", true, "[字]"},
    {"-%41", true, "-\xEF\xBC\xA1"},
};

TEST(ParamText, Decode) {
    for (const DecodeCase& c : decodeCases) {
        EXPECT_EQ(decoded(c.value, c.keywordMode), c.expected) << c.value;
    }
    TextBuffer out;
    initText(&out, nullptr);
    // A null value must add nothing, which leaves the new buffer at length 0.
    decodeParamText(nullptr, &out, true);
    EXPECT_EQ(out.length, 0);
    freeText(&out);
}

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Tabs and other controls vanish, but CR and LF become two-character escapes. Each byte outside a
// valid UTF-8 sequence is replaced by one U+FFFD (EF BF BD), so the three bytes of an encoded
// surrogate give three of them. Literals such as "a\x80" "b" are split because a hex escape would
// otherwise swallow the "b" as another digit.
const EscapeCase escapeCases[] = {
    {"the edge case", "a\t\"\\\r\n", "a\\\"\\\\\\r\\n"},
    {"empty", "", ""},
    {"solidus and DEL as they are", "/\x7F", "/\x7F"},
    {"UTF-8 unchanged", "番組[字]", "番組[字]"},
    {"controls dropped", std::string("\x01\x1F" "x", 3), "x"},
    {"stray continuation byte", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
    {"cut sequence at the end", "a\xE3\x81", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"four bytes", "\xF0\x9F\x93\xBA", "\xF0\x9F\x93\xBA"},
    {"stops at a zero byte", std::string("a\0b", 3), "a"},
};

TEST(ParamText, EscapeJson) {
    for (const EscapeCase& c : escapeCases) {
        EXPECT_EQ(escaped(c.input), c.expected) << c.name;
    }
}

TEST(ParamText, EscapeOfOnlyDroppedBytesLeavesAnEmptyBuffer) {
    TextBuffer buffer;
    // Both bytes are dropped, so the text shrinks to nothing but must still read as a terminated
    // empty string.
    initText(&buffer, "\t\t");
    escapeJsonText(&buffer);
    EXPECT_EQ(buffer.length, 0);
    EXPECT_STREQ(textOf(&buffer), "");
    freeText(&buffer);
    initText(&buffer, nullptr);
    escapeJsonText(&buffer);
    // Escaping a buffer that has no block must not allocate one, so there is nothing to free here.
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(ParamText, AppendEscapedHonoursTheLength) {
    TextBuffer out;
    initText(&out, "x");
    // The length 2 covers the quotation mark and the "a". The output grows by three characters
    // behind the existing "x", and "bc" is not read.
    appendJsonEscaped(&out, "\"abc", 2);
    EXPECT_STREQ(textOf(&out), "x\\\"a");
    freeText(&out);
}

}  // namespace
