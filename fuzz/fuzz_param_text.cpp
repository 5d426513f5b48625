// needs: src/api/param_text.h
// The parameter text normaliser and the JSON escaping: any bytes as a query
// value (decoded, normalised, escaped as an answer field would be), and as
// guide text handed over with its length and no terminator, so that a read
// past the given bytes is caught. The escaped text always parses as a JSON
// string, and gives back valid UTF-8 input unchanged.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/param_text.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

// Length of the well-formed UTF-8 sequence at `at`, or 0 (written here
// from the standard's table, not taken from the unit under test).
static size_t sequenceLength(const std::string& text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

static bool validUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = sequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Reads `escaped` as the inside of a JSON string; false when a JSON parser
// would refuse it. `out` gets the text it stands for.
static bool readJsonString(const std::string& escaped, std::string* out) {
    if (!validUtf8(escaped)) return false;
    for (size_t i = 0; i < escaped.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(escaped[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= escaped.size()) return false;
        switch (escaped[i]) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u':
                if (i + 4 >= escaped.size()) return false;
                for (int k = 1; k <= 4; ++k) {
                    if (!isxdigit(static_cast<unsigned char>(escaped[i + k]))) return false;
                }
                i += 4;
                out->push_back('?');  // not produced by the escaping; only its form is checked
                break;
            default: return false;
        }
    }
    return true;
}

// The escaped form of `text` must parse; for valid UTF-8 without control
// bytes other than CR and LF it must read back as the text itself.
static void requireEscapedParses(const std::string& text) {
    TextBuffer buffer;
    initText(&buffer, nullptr);
    appendBytes(&buffer, text.data(), static_cast<int32_t>(text.size()));
    escapeJsonText(&buffer);
    std::string escaped(textOf(&buffer), static_cast<size_t>(buffer.length));
    REQUIRE(strlen(textOf(&buffer)) == static_cast<size_t>(buffer.length));
    std::string back;
    REQUIRE(readJsonString(escaped, &back));
    std::string upToZero = text.substr(0, strlen(text.c_str()));
    bool plain = validUtf8(upToZero);
    for (char c : upToZero) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\r' && byte != '\n') plain = false;
    }
    if (plain) REQUIRE(back == upToZero);
    freeText(&buffer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool keywordMode = data[0] & 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    // As a query value: the terminated text the query lookup hands over.
    std::string value(bytes, length);
    TextBuffer decoded;
    initText(&decoded, nullptr);
    decodeParamText(value.c_str(), &decoded, keywordMode);
    // Each input byte gives at most three output bytes.
    REQUIRE(static_cast<size_t>(decoded.length) <= 3 * length);
    requireEscapedParses(std::string(textOf(&decoded), static_cast<size_t>(decoded.length)));
    freeText(&decoded);

    // As guide text of a known length, in a block of exactly that size.
    char* exact = static_cast<char*>(malloc(length ? length : 1));
    memcpy(exact, bytes, length);
    TextBuffer normalised;
    initText(&normalised, nullptr);
    normaliseText(exact, static_cast<int32_t>(length), &normalised, keywordMode);
    // A sound mark merged into bytes that are no UTF-8 (0xFF before it) may
    // carry into a zero byte; from valid text it never does.
    if (validUtf8(value.substr(0, strlen(value.c_str())))) {
        REQUIRE(strlen(textOf(&normalised)) == static_cast<size_t>(normalised.length));
    }
    TextBuffer escaped;
    initText(&escaped, nullptr);
    appendJsonEscaped(&escaped, exact, static_cast<int32_t>(length));
    std::string viaAppend(textOf(&escaped), static_cast<size_t>(escaped.length));
    std::string back;
    REQUIRE(readJsonString(viaAppend, &back));
    freeText(&escaped);
    freeText(&normalised);
    free(exact);

    requireEscapedParses(value);
    return 0;
}
