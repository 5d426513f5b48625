// The one reading of numbers in text, and the query parameters and file
// values that go through it: values beyond 32 bits are held at the limits,
// never wrapped, so they mean the same on every system.
#include <gtest/gtest.h>

#include <climits>

#include "foundation/number.h"
#include "foundation/query.h"

namespace {

struct NumberCase {
    const char* text;
    int32_t length;  // -1: to the zero byte
    int base;
    int32_t value;
    int32_t consumed;
    int32_t digits;
};

const NumberCase numberCases[] = {
    {"", -1, 10, 0, 0, 0},
    {"abc", -1, 10, 0, 0, 0},
    {"-", -1, 10, 0, 0, 0},
    {"- 5", -1, 10, 0, 0, 0},
    {"+-5", -1, 10, 0, 0, 0},
    {"42", -1, 10, 42, 2, 2},
    {" \t\n\v\f\r+42x", -1, 10, 42, 9, 2},
    {"-0", -1, 10, 0, 2, 1},
    {"007&num=3", -1, 10, 7, 3, 3},
    {"2147483647", -1, 10, INT_MAX, 10, 10},
    {"2147483648", -1, 10, INT_MAX, 10, 10},
    {"-2147483648", -1, 10, INT_MIN, 11, 10},
    {"-2147483649", -1, 10, INT_MIN, 11, 10},
    {"4294967296", -1, 10, INT_MAX, 10, 10},  // wraps to 0 with a 32-bit atoi
    {"4294967297", -1, 10, INT_MAX, 10, 10},
    {"-4294967297", -1, 10, INT_MIN, 11, 10},
    {"18446744073709551617", -1, 10, INT_MAX, 20, 20},
    {"000000000000000000000000000012", -1, 10, 12, 30, 30},
    // A bounded read stops at its length, even inside digits.
    {"12345", 3, 10, 123, 3, 3},
    {"  ", 1, 10, 0, 0, 0},
    {"-7", 1, 10, 0, 0, 0},
    // Hexadecimal: either case, an optional "0x".
    {"7fE0", -1, 16, 0x7FE0, 4, 4},
    {"0x7FE0,", -1, 16, 0x7FE0, 6, 4},
    {"0x", -1, 16, 0, 1, 1},
    {"0xg", -1, 16, 0, 1, 1},
    {"-1", -1, 16, -1, 2, 1},
    {"FFFFFFFFF", -1, 16, INT_MAX, 9, 9},
    {"0x12", 2, 16, 0, 1, 1},  // the digit after "0x" lies outside the length
};

TEST(Number, ReadsAndHoldsAtTheLimits) {
    for (const NumberCase& c : numberCases) {
        NumberRead read = readNumber(c.text, c.length, c.base);
        EXPECT_EQ(read.value, c.value) << c.text << " base " << c.base;
        EXPECT_EQ(read.consumed, c.consumed) << c.text << " base " << c.base;
        EXPECT_EQ(read.digits, c.digits) << c.text << " base " << c.base;
    }
    EXPECT_EQ(readInt(nullptr), 0);
    EXPECT_EQ(readInt(" -12x"), -12);
    EXPECT_EQ(clampToInt32(4294967297LL), INT_MAX);
    EXPECT_EQ(clampToInt32(-4294967297LL), INT_MIN);
    EXPECT_EQ(clampToInt32(-5), -5);
}

TEST(Number, QueryParametersBeyond32Bits) {
    const struct {
        const char* query;
        const char* key;
        int fallback;
        int expected;
    } cases[] = {
        // Each of these read as an absence marker or as "every reservation"
        // when the value wrapped.
        {"num=4294967296&sid=1024&eid=7", "num=", 0, INT_MAX},
        {"sid=4295098367", "sid=", 65535, INT_MAX},
        {"priority=-4294967297", "priority=", -1, INT_MIN},
        {"eid=7&num=-4294967296", "num=", 0, INT_MIN},
        {"num=", "num=", 0, 0},
        {"num=x", "num=", -1, 0},
        {"other=1", "num=", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryInt(c.query, c.key, c.fallback), c.expected) << c.query;
    }
}

}  // namespace
