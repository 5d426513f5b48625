// Text buffer, pointer list, query lookup and bounded formatting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/format.h"
#include "foundation/hex.h"
#include "foundation/query.h"
#include "foundation/text_buffer.h"

namespace {

// Exercises the small building blocks: the growing text buffer, the list of owned elements, lookup
// in a query string, bounded formatting and hex conversion. The buffer tests look at length,
// capacity and block address as well as text, because growth and reuse of the block are part of
// what is promised. Most buffers start from this helper without any block, and a test frees those
// that came to own one.
TextBuffer emptyBuffer() {
    TextBuffer buffer;
    initText(&buffer, nullptr);
    return buffer;
}

TEST(TextBuffer, EmptyBufferReadsAsEmptyText) {
    TextBuffer buffer = emptyBuffer();
    ASSERT_NE(textOf(&buffer), nullptr);
    EXPECT_STREQ(textOf(&buffer), "");
    // Reading the text must not allocate: the empty string returned for a buffer without a block
    // is not stored in it.
    EXPECT_EQ(buffer.data, nullptr);
    initText(&buffer, "");
    ASSERT_NE(buffer.data, nullptr);  // a one-byte block holding the terminator
    EXPECT_EQ(buffer.length, 0);
    EXPECT_EQ(buffer.capacity, 0);
    freeText(&buffer);
}

TEST(TextBuffer, GrowthIsExactAndShorterTextKeepsTheBlock) {
    TextBuffer buffer = emptyBuffer();
    appendText(&buffer, "hello");
    EXPECT_EQ(buffer.length, 5);
    EXPECT_EQ(buffer.capacity, 5);
    appendText(&buffer, ", world");
    // Capacity counts text bytes without the terminator and grows to just what is needed: 5 for
    // "hello" plus 7 for ", world" makes 12.
    EXPECT_EQ(buffer.capacity, 12);
    EXPECT_STREQ(textOf(&buffer), "hello, world");
    char* block = buffer.data;
    setText(&buffer, "hi");
    // Shorter text is written into the same block and the capacity stays at 12, so the next append
    // also fits without moving.
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.length, 2);
    EXPECT_EQ(buffer.capacity, 12);
    appendText(&buffer, "!!");  // fits in place
    EXPECT_EQ(buffer.data, block);
    EXPECT_STREQ(textOf(&buffer), "hi!!");
    setText(&buffer, nullptr);  // null leaves it unchanged
    EXPECT_STREQ(textOf(&buffer), "hi!!");
    freeText(&buffer);
}

TEST(TextBuffer, AppendsKeepBytesAndBuildUtf8) {
    TextBuffer buffer = emptyBuffer();
    const char bytes[3] = {'a', 0, 'b'};
    appendBytes(&buffer, bytes, 3);
    // The length counts all three bytes, while reading as a C string stops at the zero in the
    // middle.
    EXPECT_EQ(buffer.length, 3);
    EXPECT_STREQ(textOf(&buffer), "a");
    // A null source adds nothing, even with a length of 4.
    appendBytes(&buffer, nullptr, 4);
    EXPECT_EQ(buffer.length, 3);
    setText(&buffer, "");
    // This call writes two bytes, EF and then the one given. With the 0x81 appended next they form
    // one complete character.
    appendEfByte(&buffer, 0xBC);
    appendChar(&buffer, 0x81);
    EXPECT_STREQ(textOf(&buffer), "\xEF\xBC\x81");  // U+FF01
    setText(&buffer, "/api/eventList");
    appendQueryPart(&buffer, "sid=1");
    // A null part adds nothing, not even a question mark.
    appendQueryPart(&buffer, nullptr);
    EXPECT_STREQ(textOf(&buffer), "/api/eventList?sid=1");
    freeText(&buffer);
}

TEST(TextBuffer, CopyIsExactAndReusesALargerBlock) {
    TextBuffer source = emptyBuffer();
    TextBuffer destination = emptyBuffer();
    appendBytes(&source, "x\0y", 3);
    copyText(&destination, &source);
    EXPECT_EQ(destination.length, 3);
    // Four bytes are compared to cover the three of the text and the terminator behind them.
    EXPECT_EQ(memcmp(destination.data, "x\0y", 4), 0);
    char* block = destination.data;
    setText(&source, "z");
    // Setting "z" left the source with length 1 but capacity 3, which the destination's block can
    // hold.
    copyText(&destination, &source);  // source capacity 3 fits the block
    EXPECT_EQ(destination.data, block);
    EXPECT_STREQ(textOf(&destination), "z");
    TextBuffer none = emptyBuffer();
    // A source without a block empties the destination. It never owned memory, so it is not freed
    // below.
    copyText(&destination, &none);
    EXPECT_STREQ(textOf(&destination), "");
    EXPECT_EQ(destination.length, 0);
    freeText(&source);
    freeText(&destination);
}

struct Row {
    char* text;
    int number;
};

// Frees only the string a row owns, not the row itself. A row whose text is still null is fine,
// since free accepts null.
void releaseRow(void* element) {
    free(static_cast<Row*>(element)->text);
}

TEST(PointerList, AppendGrowsByOneWithZeroedElements) {
    PointerList list = {nullptr, 0};
    for (int i = 0; i < 2; ++i) {
        Row* row = static_cast<Row*>(appendElement(&list, sizeof(Row)));
        ASSERT_NE(row, nullptr);
        row->text = strdup("owned");
        row->number = i + 1;
    }
    Row* third = static_cast<Row*>(appendElement(&list, sizeof(Row)));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(list.count, 3);
    // Zeroed memory is what lets the third row, which is never filled in, pass through releaseRow.
    EXPECT_EQ(third->text, nullptr);
    EXPECT_EQ(third->number, 0);
    // Each row's string came from strdup, so the callback has to run for every row before the list
    // is emptied.
    freeList(&list, releaseRow);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.items, nullptr);
}

struct QueryCase {
    const char* query;
    const char* key;
    int fallback;
    int expected;
};

// A key counts only at the start of the query or after "&", and only its first occurrence is
// examined. So "xgenre=4&genre=3" gives the fallback although a proper key follows. The fallback
// stands for a missing key only: a key that is present with no number gives 0.
TEST(Query, IntegerLookupFollowsTheFirstOccurrence) {
    const QueryCase cases[] = {
        {"genre=3", "genre=", -1, 3},
        {"xgenre=3", "genre=", -1, -1},
        {"genre=3&xgenre=4", "genre=", -1, 3},
        {"xgenre=4&genre=3", "genre=", -1, -1},  // only the first occurrence counts
        {"a=1&sid=12&b=2", "sid=", 0xffff, 12},
        {"sid=", "sid=", 0xffff, 0},              // present but empty
        {"sid=&x=1", "sid=", 0xffff, 0},
        {"sid=abc", "sid=", 0xffff, 0},
        {"", "sid=", 0xffff, 0xffff},
        {"SID=5", "sid=", 7, 7},                  // case-sensitive
        {"sid= -42x", "sid=", 0, -42},            // atoi skips spaces, takes a sign
    };
    for (const QueryCase& c : cases) {
        EXPECT_EQ(queryInt(c.query, c.key, c.fallback), c.expected) << c.query;
    }
}

TEST(Query, TextRunsToTheEndUndecoded) {
    // The result runs past the next "&" and keeps its percent escapes, so cutting and decoding are
    // left to the caller.
    EXPECT_STREQ(queryParam("sid=1&key=%E3%81%82&x=2", "key="), "%E3%81%82&x=2");
    EXPECT_EQ(queryParam("akey=1", "key="), nullptr);
    EXPECT_EQ(queryParam(nullptr, "key="), nullptr);
}

TEST(Format, CutsAtSizeLessOne) {
    std::string longText(300, 'a');
    char out[256];
    int written = formatText(out, sizeof out, "%s", longText.c_str());
    // Of 300 characters 255 fit, because the last byte of the 256 is kept for the terminator. The
    // return value is what was written, not the 300 that snprintf would report.
    EXPECT_EQ(written, 255);
    EXPECT_EQ(strlen(out), 255u);
    char hex[4];
    formatText(hex, sizeof hex, "%02X", 0xAB);
    EXPECT_STREQ(hex, "AB");
    // Days count from 0 and months from 1.
    EXPECT_STREQ(dayName(0), "Sun");
    EXPECT_STREQ(monthName(12), "Dec");
}

TEST(Hex, BothCasesAndTheWayBack) {
    const uint8_t bytes[3] = {0x00, 0xAB, 0x5F};
    TextBuffer text = emptyBuffer();
    appendHex(&text, bytes, 3, true);
    EXPECT_STREQ(textOf(&text), "00AB5F");
    setText(&text, "");
    appendHex(&text, bytes, 3, false);
    EXPECT_STREQ(textOf(&text), "00ab5f");
    uint8_t back[3] = {0, 0, 0};
    // Upper and lower case may be mixed in one text, and the result is the number of bytes, not
    // digits.
    EXPECT_EQ(decodeHex("00Ab5f", back, 3), 3);
    EXPECT_EQ(memcmp(back, bytes, 3), 0);
    EXPECT_EQ(decodeHex("", back, 3), 0);
    EXPECT_EQ(decodeHex("abc", back, 3), -1);       // odd length
    EXPECT_EQ(decodeHex("0g", back, 3), -1);        // not a digit
    // Eight digits need four bytes and there is room for three.
    EXPECT_EQ(decodeHex("00112233", back, 3), -1);  // longer than the room
    freeText(&text);
}

}  // namespace
