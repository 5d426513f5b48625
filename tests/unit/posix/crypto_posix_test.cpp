// MD5, random bytes and the protected form of the stored password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.h"

namespace {

// A failed hash comes back as the word "failed", which can equal none of the 32-digit digests, so
// the caller's comparison reports it without a separate check.
std::string md5HexOf(const std::string& text) {
    uint8_t digest[16];
    if (!cryptoMd5(text.data(), text.size(), digest)) return "failed";
    // 32 digits and the end mark. Each snprintf writes two digits and a terminator that the next
    // pair overwrites; the last, at i = 15, fills positions 30 to 32.
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(CryptoMd5, KnownVectors) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5HexOf(c.text), c.digest) << c.text;
}

TEST(CryptoRandom, FillsAndDiffers) {
    uint8_t first[32] = {0}, second[32] = {0};
    ASSERT_TRUE(cryptoRandom(first, sizeof first));
    ASSERT_TRUE(cryptoRandom(second, sizeof second));
    // Two honest 32-byte draws are equal with a chance of 1 in 2^256, so equality means the bytes
    // are not random.
    EXPECT_NE(memcmp(first, second, sizeof first), 0);
    // Larger than one internal chunk.
    std::string big(1000, '\0');
    ASSERT_TRUE(cryptoRandom(&big[0], big.size()));
    EXPECT_NE(big.find_first_not_of('\0'), std::string::npos);
}

// Each test works in a fresh folder of its own.
class ProtectedSecret : public ::testing::Test {
protected:
    std::filesystem::path previous;
    std::filesystem::path folder;
    // The default base name is relative, so the key file lands in the working directory; moving
    // into a new folder gives each test a start without a key.
    void SetUp() override {
        previous = std::filesystem::current_path();
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char name[] = "/tmp/zl-crypto-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        std::filesystem::current_path(folder);
    }
    // The working directory belongs to the whole process, so it is put back before the folder
    // under it is removed.
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
    }
    static std::string protect(const char* secret, const char* base = "Zentrolink.ini") {
        TextBuffer out;
        initText(&out, nullptr);
        // The text is copied into the string before freeText releases the buffer.
        std::string result = cryptoProtect(secret, base, &out) ? textOf(&out) : "failed";
        freeText(&out);
        return result;
    }
    static std::string unprotect(const std::string& stored, const char* base = "Zentrolink.ini") {
        TextBuffer out;
        initText(&out, nullptr);
        std::string result = cryptoUnprotect(stored.c_str(), base, &out) ? textOf(&out) : "refused";
        // A refusal must also leave the output empty, so no partly opened secret reaches a caller
        // that ignores the result.
        if (result == "refused") {
            EXPECT_EQ(out.length, 0);
        }
        freeText(&out);
        return result;
    }
};

TEST_F(ProtectedSecret, RoundTripsWithoutShowingTheSecret) {
    const char* secrets[] = {"s3cret", "", "with spaces and \xE3\x83\x91", "x"};
    for (const char* secret : secrets) {
        std::string stored = protect(secret);
        ASSERT_NE(stored, "failed");
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(stored.rfind("aesgcm:", 0), 0u);
        // An empty string is found in every text, so the search would fail for it without meaning
        // anything.
        if (secret[0]) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        EXPECT_EQ(unprotect(stored), secret);
    }
    // A fresh IV each time: the same secret never gives the same text.
    EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(ProtectedSecret, KeyFileIsPrivateAndReused) {
    std::string stored = protect("pw");
    struct stat info;
    ASSERT_EQ(stat("Zentrolink.ini.key", &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    // The key stays: something sealed earlier still opens after a later save.
    protect("other");
    EXPECT_EQ(unprotect(stored), "pw");
    // A separate settings file has its own key.
    EXPECT_EQ(unprotect(stored, "Zentrolink-2.ini"), "refused");
}

TEST_F(ProtectedSecret, KeyReadableByOthersIsNotTrustedAndIsReplaced) {
    std::string stored = protect("pw");
    ASSERT_EQ(chmod("Zentrolink.ini.key", 0644), 0);
    // The key bytes are unchanged here; the wider mode alone causes the refusal.
    EXPECT_EQ(unprotect(stored), "refused");
    std::string again = protect("pw");
    struct stat info;
    ASSERT_EQ(stat("Zentrolink.ini.key", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(unprotect(again), "pw");
    EXPECT_EQ(unprotect(stored), "refused");  // new key
}

TEST_F(ProtectedSecret, AnythingElseIsRefused) {
    std::string stored = protect("password");
    std::string tampered = stored;
    char& digit = tampered[tampered.size() - 40];
    // The digit always changes yet stays valid hex: '0' becomes '1', anything else '0'. The text
    // still decodes, so authentication has to catch it.
    digit = digit == '0' ? '1' : '0';
    const std::string cases[] = {
        "password",                             // plain text
        "",                                     // empty
        "aesgcm:",                              // nothing sealed
        "aesgcm:00",                            // shorter than IV and tag
        stored.substr(0, stored.size() - 1),    // odd number of digits
        stored.substr(0, stored.size() - 2),    // cut
        "aesgcm:" + std::string(60, 'z'),       // not hex
        tampered,                               // authentication fails
        "AESGCM:" + stored.substr(7),           // prefix is exact
    };
    for (const std::string& c : cases) EXPECT_EQ(unprotect(c), "refused") << c;
    // Without a key file nothing can be opened.
    std::filesystem::remove("Zentrolink.ini.key");
    // The stored text is the untouched one, so the missing key is the only reason left to refuse.
    EXPECT_EQ(unprotect(stored), "refused");
}

TEST_F(ProtectedSecret, ProtectFailsWhenNoKeyCanBeWritten) {
    // The key file sits beside the base name, and this folder does not exist, so the key cannot be
    // created and protecting must fail.
    EXPECT_EQ(protect("pw", "no-such-folder/Zentrolink.ini"), "failed");
}

}  // namespace
