/*
 * Tests a streaming gzip decoder against data compressed with zlib. The calling order under test
 * is: feed a piece, call decode while hasPendingInput() is true, feed the next piece, and call
 * finish once the input is over to learn whether it stopped at a valid place. Helper functions
 * make repeatable bodies and compress them, and decodeAll runs that loop, collecting the output
 * and the first error. Tests that care about the state between two calls drive the decoder by hand
 * instead.
 */
#include "proxy/upstream/gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace debcache {
namespace {

// Compresses input, repeated `times` times, as one gzip member. Repetition lets
// the huge test body be compressed without holding it whole.
std::string gzipOf(std::string_view input, std::size_t times = 1) {
    // Zeroing sets the allocator fields to null, which tells zlib to use its own; deflateInit2
    // reads them.
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapper.
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buf[64 * 1024];
    for (std::size_t i = 0; i < times; ++i) {
        bool last = i + 1 == times;
        // Each pass points back to the start of the same input. The cast is needed because next_in
        // is not const by default; deflate only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        int ret;
        // Passes before the last use Z_NO_FLUSH and end once the input is used up and the output
        // buffer was not filled, since a full buffer may mean more is waiting. The last pass
        // repeats Z_FINISH until zlib reports the end of the stream, so all repetitions land in
        // one member.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            ret = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (last ? ret != Z_STREAM_END : (z.avail_in > 0 || z.avail_out == 0));
    }
    // With no repetitions the loop never ran, so the stream is finished here to give a valid
    // member with an empty body. That fits easily into buf, so one call must reach the end.
    if (times == 0) {
        z.avail_in = 0;
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.append(buf, sizeof buf - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

// Text that compresses somewhat, like a package index: words from a small
// vocabulary with random numbers in between.
std::string sampleBody(std::size_t size, unsigned seed = 1) {
    static const char* words[] = {"Package: ", "Version: ", "Depends: ", "libc6", " (>= ", ")\n", "amd64", "\n"};
    // The standard fixes the output of mt19937 for a given seed, so every run tests the same text.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        s += words[rng() % std::size(words)];
        s += std::to_string(rng() % 100000);
    }
    // The loop can overshoot by part of a word or number; this cuts back to the exact size.
    s.resize(size);
    return s;
}

// Random bytes: deflate stores them, exercising stored blocks.
std::string randomBytes(std::size_t size, unsigned seed = 2) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// When decoding fails, out still holds what was produced before the error, which the truncation
// test relies on.
struct Decoded {
    std::string out;
    std::optional<std::string> error;  // from decode or finish
};

// Drives a decoder the way the upstream client does: feed a piece, drain it
// through a fixed window, repeat, then finish.
Decoded decodeAll(std::string_view gz, std::size_t feedSize, std::size_t window) {
    GzipDecoder d;
    Decoded r;
    std::vector<char> buf(window);
    // substr shortens the last piece: 10 bytes with feedSize 4 are fed as 4, 4 and 2. feedSize
    // must not be 0, or pos would never advance. Empty input skips the loop and goes straight to
    // finish.
    for (std::size_t pos = 0; pos < gz.size(); pos += feedSize) {
        d.feed(gz.substr(pos, feedSize));
        while (d.hasPendingInput()) {
            auto n = d.decode(buf.data(), buf.size());
            if (!n) {
                r.error = n.error().text;
                return r;
            }
            EXPECT_LE(*n, window);
            // Zero bytes is normal when a piece held only header or trailer bytes, but then
            // nothing may be left pending. Zero with input still pending means no progress, and
            // the loop could run forever.
            if (*n == 0 && d.hasPendingInput()) {
                ADD_FAILURE() << "decode returned 0 but still reports pending input";
                return r;
            }
            r.out.append(buf.data(), *n);
        }
    }
    // Reached only if no decode call failed, so an earlier error is never overwritten.
    if (auto f = d.finish(); !f) r.error = f.error().text;
    return r;
}

TEST(GzipDecoder, RoundTrips) {
    struct Case {
        std::string name;
        std::string body;
        std::size_t feedSize;
        std::size_t window;
    };
    // The last two columns are feedSize and window. Sizes of 1 force the decoder to stop and
    // resume at every byte of input and output.
    const Case cases[] = {
        {"one byte", "x", 1, 1},
        {"short text, one piece", "hello, world\n", 1 << 20, 4096},
        {"text byte by byte into one byte", sampleBody(20000), 1, 1},
        {"text into a tiny window", sampleBody(100000), 4096, 7},
        {"random bytes", randomBytes(200000), 1000, 32 * 1024},
        {"random bytes into a tiny window", randomBytes(50000), 65536, 3},
        {"5 MiB in 16 KiB pieces into 32 KiB", sampleBody(5 << 20) + randomBytes(1 << 20), 16 * 1024, 32 * 1024},
    };
    for (const Case& c : cases) {
        Decoded got = decodeAll(gzipOf(c.body), c.feedSize, c.window);
        EXPECT_EQ(got.error, std::nullopt) << c.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
        // body.
        EXPECT_TRUE(got.out == c.body) << c.name << ": got " << got.out.size() << " bytes, want " << c.body.size();
    }
}

TEST(GzipDecoder, HighlyCompressibleBodyDecodesWindowByWindow) {
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kTimes = 64;  // 64 MiB of zeros
    // No call may return more than this, so 64 MiB takes at least 67108864 / 32768 = 2048 calls,
    // the lower bound checked at the end.
    constexpr std::size_t kWindow = 32 * 1024;
    const std::string gz = gzipOf(std::string(kChunk, '\0'), kTimes);
    // Guards the premise of the test: the 64 MiB must really shrink to under 1 MiB.
    ASSERT_LT(gz.size(), 1u << 20);

    GzipDecoder d;
    std::vector<char> buf(kWindow);
    std::size_t total = 0, decodes = 0;
    bool allZero = true;
    for (std::size_t pos = 0; pos < gz.size(); pos += 16 * 1024) {
        d.feed(std::string_view(gz).substr(pos, 16 * 1024));
        while (d.hasPendingInput()) {
            auto n = d.decode(buf.data(), buf.size());
            ASSERT_TRUE(n.has_value()) << n.error().text;
            ASSERT_LE(*n, kWindow);
            // Looks only at the first *n bytes; the rest of buf is left from earlier calls.
            allZero = allZero && std::all_of(buf.begin(), buf.begin() + *n, [](char c) { return c == 0; });
            total += *n;
            ++decodes;
        }
    }
    EXPECT_TRUE(d.finish().has_value());
    EXPECT_EQ(total, kChunk * kTimes);
    EXPECT_TRUE(allZero);
    // Each small piece of input expands to many windows, each handed out
    // separately rather than gathered first.
    EXPECT_GE(decodes, kChunk * kTimes / kWindow);
}

// A few bytes of matches expand to far more than a small window; while the
// decoder still holds such output it must say so, or a caller waiting on
// hasPendingInput() would stall until more input arrived.
TEST(GzipDecoder, ReportsOutputHeldBackByFullWindow) {
    const std::string body(100000, 'a');
    const std::string gz = gzipOf(body);
    GzipDecoder d;
    d.feed(std::string_view(gz).substr(0, gz.size() - 8));  // all but the trailer
    std::string out;
    char buf[16];
    // With a 16-byte window the 100000 bytes need at least 6250 calls, all without new input. The
    // loop must also end by itself although the trailer has not arrived.
    while (d.hasPendingInput()) {
        auto n = d.decode(buf, sizeof buf);
        ASSERT_TRUE(n.has_value()) << n.error().text;
        out.append(buf, *n);
    }
    EXPECT_EQ(out.size(), body.size());
    // The last 8 bytes are the checksum and the length. They are checked without producing output,
    // so decode returns 0, and only then may finish succeed.
    d.feed(std::string_view(gz).substr(gz.size() - 8));
    while (d.hasPendingInput()) {
        auto n = d.decode(buf, sizeof buf);
        ASSERT_TRUE(n.has_value()) << n.error().text;
        EXPECT_EQ(*n, 0u);
    }
    EXPECT_TRUE(d.finish().has_value());
}

TEST(GzipDecoder, ConcatenatedMembers) {
    struct Case {
        std::string name;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"two members", {"hello ", "world"}},
        {"empty member between", {"a", "", "b"}},
        {"three larger members", {sampleBody(70000, 3), randomBytes(40000), sampleBody(1000, 4)}},
    };
    for (const Case& c : cases) {
        std::string gz, want;
        for (const std::string& p : c.parts) {
            // Empty parts go through the zero-repetition path of gzipOf and still add a complete
            // member.
            gz += p.empty() ? gzipOf("", 0) : gzipOf(p);
            want += p;
        }
        // Feeding everything at once puts several members into one piece, so the decoder must
        // start the next member in the middle of it. Feeding single bytes splits every header and
        // trailer.
        for (std::size_t feedSize : {std::size_t{1}, std::size_t{1000}, gz.size()}) {
            Decoded got = decodeAll(gz, feedSize, 512);
            EXPECT_EQ(got.error, std::nullopt) << c.name << " fed " << feedSize;
            EXPECT_TRUE(got.out == want) << c.name << " fed " << feedSize;
        }
    }
}

TEST(GzipDecoder, TruncatedStreamIsUnexpectedEof) {
    const std::string body = sampleBody(30000);
    const std::string gz = gzipOf(body);
    const std::string second = gz + gz;
    struct Case {
        std::string name;
        std::string input;
    };
    // The header takes 10 bytes and the trailer 8, so these cuts leave 5 header bytes, or 5 or 0
    // trailer bytes. Even one byte after a complete member counts as the start of another, which
    // is then incomplete.
    const Case cases[] = {
        {"inside the header", gz.substr(0, 5)},
        {"inside the data", gz.substr(0, gz.size() / 2)},
        {"inside the trailer", gz.substr(0, gz.size() - 3)},
        {"trailer missing", gz.substr(0, gz.size() - 8)},
        {"first byte of a second member", gz + "\x1f"},
        {"inside a second member", second.substr(0, gz.size() + 20)},
    };
    for (const Case& c : cases) {
        Decoded got = decodeAll(c.input, 4096, 4096);
        EXPECT_EQ(got.error, "unexpected EOF") << c.name;
        // Whatever came out before the cut must be the start of body. With a second member the
        // output can be longer than body, so only the first body.size() bytes are compared.
        EXPECT_TRUE(body.starts_with(got.out.substr(0, std::min(got.out.size(), body.size())))) << c.name;
    }
}

TEST(GzipDecoder, DamagedInputIsAnError) {
    const std::string body = sampleBody(10000);
    const std::string gz = gzipOf(body);
    // Flips the lowest bit of one byte counted from the end: 8 hits the first checksum byte, 4 the
    // first length byte. Both give the same message.
    auto flipped = [&gz](std::size_t fromEnd) {
        std::string s = gz;
        s[s.size() - fromEnd] ^= 0x01;
        return s;
    };
    // Header, then a deflate block of the reserved type 3.
    const std::string badBlock = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\x07";
    struct Case {
        std::string name;
        std::string input;
        std::string want;
    };
    // Literals that contain NUL bytes pass their length, or the string would end at the first one.
    // In badBlock the byte 07 is binary 111: the low bit marks the final block and the other two
    // give type 3. After a complete member only another member may follow, so zero padding is
    // refused too.
    const Case cases[] = {
        {"garbage", "this is not gzip at all", "gzip: invalid header"},
        {"zlib instead of gzip", std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9), "gzip: invalid header"},
        {"unknown method", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10), "gzip: invalid header"},
        {"corrupted crc", flipped(8), "gzip: invalid checksum"},
        {"corrupted length", flipped(4), "gzip: invalid checksum"},
        {"invalid block", badBlock, "flate: corrupt input"},
        {"trailing garbage after a member", gz + "garbage", "gzip: invalid header"},
        {"trailing zeros after a member", gz + std::string(4, '\0'), "gzip: invalid header"},
    };
    for (const Case& c : cases) {
        // The message must not depend on how the input was split.
        for (std::size_t feedSize : {std::size_t{1}, c.input.size()}) {
            Decoded got = decodeAll(c.input, feedSize, 1024);
            EXPECT_EQ(got.error, c.want) << c.name << " fed " << feedSize;
        }
    }
}

TEST(GzipDecoder, ErrorsAreFinal) {
    GzipDecoder d;
    d.feed("not gzip");
    char buf[64];
    auto first = d.decode(buf, sizeof buf);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "gzip: invalid header");
    // A failed decoder reports nothing pending, so a drain loop ends instead of calling decode
    // again and again.
    EXPECT_FALSE(d.hasPendingInput());

    // Valid input afterwards does not revive the stream.
    d.feed(gzipOf("fine"));
    auto again = d.decode(buf, sizeof buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "gzip: invalid header");
    // finish repeats the first error and does not replace it with "unexpected EOF".
    auto end = d.finish();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text, "gzip: invalid header");
}

// No input at all counts as an empty body and not as a truncated stream, so finish succeeds
// without having seen a header. Calling decode with nothing pending is allowed and returns 0.
TEST(GzipDecoder, EmptyBodyIsEmpty) {
    GzipDecoder untouched;
    EXPECT_FALSE(untouched.hasPendingInput());
    EXPECT_TRUE(untouched.finish().has_value());

    GzipDecoder fedNothing;
    fedNothing.feed("");
    char buf[16];
    auto n = fedNothing.decode(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(fedNothing.hasPendingInput());
    EXPECT_TRUE(fedNothing.finish().has_value());
}

TEST(GzipDecoder, MovedDecoderContinuesTheStream) {
    const std::string body = sampleBody(50000);
    const std::string gz = gzipOf(body);
    std::string out;
    char buf[1000];

    GzipDecoder first;
    first.feed(std::string_view(gz).substr(0, gz.size() / 2));
    // One call gives at most 1000 of the 50000 bytes, and the decoder is then moved without being
    // drained first, so input or output it still holds has to move with it.
    auto n = first.decode(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    out.append(buf, *n);

    GzipDecoder second(std::move(first));
    // A failed ASSERT inside the lambda leaves only the lambda. The test goes on, and the final
    // comparison of out shows the loss.
    auto drain = [&](GzipDecoder& d) {
        while (d.hasPendingInput()) {
            auto m = d.decode(buf, sizeof buf);
            ASSERT_TRUE(m.has_value()) << m.error().text;
            out.append(buf, *m);
        }
    };
    drain(second);
    GzipDecoder third;
    // Covers move assignment, after move construction above. The target then takes the second half
    // as if it had seen the first, and out gathers the bytes from all three decoders.
    third = std::move(second);
    third.feed(std::string_view(gz).substr(gz.size() / 2));
    drain(third);
    EXPECT_TRUE(third.finish().has_value());
    EXPECT_TRUE(out == body);
}

}  // namespace
}  // namespace debcache
