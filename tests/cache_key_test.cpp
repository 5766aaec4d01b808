/*
 * Pins how a path turns into a cache key and a key into a file name under cache/. Sample paths
 * show the escaping by example, then a sweep holds each single byte to the same rule.
 */
#include "proxy/cache/cache_key.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace debcache {
namespace {

struct Case {
    std::string name;
    std::string in;
    std::string want;
};

TEST(CacheKey, EscapesPaths) {
    const std::vector<Case> cases = {
        {"package path", "/debian/pool/main/a/a b_1.0+x:y~z.deb",
         "%2Fdebian%2Fpool%2Fmain%2Fa%2Fa%20b_1.0+x:y~z.deb"},
        {"separators", "/a;b,c?d", "%2Fa%3Bb%2Cc%3Fd"},
        {"root", "/", "%2F"},
        {"utf-8 bytes one by one", "\xC3\xA4", "%C3%A4"},
        {"kept punctuation", "/a+b=c", "%2Fa+b=c"},
        {"percent is escaped", "/a%b", "%2Fa%25b"},
        {"space never plus", " ", "%20"},
        {"empty", "", ""},
        {"nul and controls", std::string("\0\n\x7f", 3), "%00%0A%7F"},
        {"dots", "/../.", "%2F..%2F."},
    };
    for (const auto& c : cases) EXPECT_EQ(CacheKey(c.in), c.want) << c.name;
}

// Checks every byte against the set of kept bytes, so one wrong entry in the
// table (a kept ',' or a lower-case digit) cannot hide.
TEST(CacheKey, EveryByte) {
    const std::string kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+:=@";
    for (int b = 0; b < 256; ++b) {
        std::string in(1, static_cast<char>(b));
        std::string want = in;
        // NUL is not found either, since the literal's terminator is not part of kept, so byte 0
        // must become %00.
        if (kept.find(static_cast<char>(b)) == std::string::npos) {
            // Room for "%", two digits and the terminator: b stops at 255, so 44 (a comma) gives
            // "%2C".
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", b);
            want = buf;
        }
        EXPECT_EQ(CacheKey(in), want) << "byte " << b;
    }
}

// Every "/" is already %2F in a key, so a nested path becomes one file directly in cache/, with no
// subdirectories.
TEST(CacheKey, CacheFile) {
    EXPECT_EQ(CacheFile(CacheKey("/dists/stable/Release")), "cache/%2Fdists%2Fstable%2FRelease");
    EXPECT_EQ(CacheFile("k"), "cache/k");
    EXPECT_EQ(CacheFile(""), "cache");
}

}  // namespace
}  // namespace debcache
