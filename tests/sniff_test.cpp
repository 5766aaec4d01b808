/*
 * Checks content sniffing, status phrases and HTTP dates by comparing results with exact strings.
 * Sniffing is driven by one table whose rows hold raw bytes and the expected type; small builders
 * make the inputs that are awkward to write as literals. The clock-dependent functions cannot be
 * compared with a constant, so one is bracketed by two clock reads and the other is checked for
 * its shape alone.
 */
#include "proxy/http/sniff.hpp"
#include "proxy/http/status_text.hpp"
#include "proxy/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace debcache {
namespace {

using namespace std::literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// The braces build the string from a list of four chars, so the result has four bytes even when
// some are zero: 516, which is 0x204, gives 00 00 02 04.
std::string bigEndian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An "ftyp" box whose size field says declaredSize; brands are laid out from
// offset 8 (major, version, then compatible ones).
std::string ftypBox(std::uint32_t declaredSize, std::string_view brands) {
    // The declared size is written as given and not computed from brands, so a row can make the
    // two disagree. Size 16 with 12 bytes of brands gives 4 + 4 + 12 = 20 bytes, of which the last
    // four lie outside the box.
    return bigEndian(declaredSize) + "ftyp" + std::string(brands);
}

// The head of a real .deb: the ar magic, the debian-binary member, then a
// compressed member whose bytes include NULs well inside the first 512.
std::string debHead() {
    // The magic takes 8 bytes, each member header 60 and the "2.0\n" member 4, so the xz data
    // starts at offset 8 + 60 + 4 + 60 = 132 and its first NUL is at 137.
    std::string s = "!<arch>\n";
    s += "debian-binary   1700000000  0     0     100644  4         `\n";
    s += "2.0\n";
    s += "control.tar.xz  1700000000  0     0     100644  1234      `\n";
    // The literal is split after \xFD because a hex escape takes in all hex digits that follow,
    // and the '7' would join it. The sv suffix keeps the NULs, where a plain literal would be
    // appended only up to the first.
    s += "\xFD" "7zXZ\x00\x00\x04\xE6\xD6\xB4\x46\x02\x00\x21\x01\x16\x00\x00\x00"sv;
    return s;
}

// data is a std::string so that it can hold NULs; name is printed when a row fails.
struct SniffCase {
    std::string name;
    std::string data;
    std::string_view want;
};

// Rows with NULs use the s or sv suffix, since a plain literal would end at the first one. Several
// rows sit on either side of a limit: "LP" counts at offset 34 but not at 33, and a brand at
// offset 16 is ignored when the box size is 16, because the box covers offsets 0 to 15. Data that
// just misses a signature falls through to the text decision, so "\xFF\xFE\x00" is binary for its
// NUL while "\xFE\xFF" is text.
TEST(DetectContentType, Table) {
    // The last row builds 8 + 4 + 504 = 516 bytes, exactly the declared box size. The box is
    // complete in the data, yet it must not match, because only 512 bytes are looked at and 516 is
    // more than that.
    const SniffCase cases[] = {
        {"empty", "", text},

        // Markup: leading white space, case folding, and the terminator byte.
        {"html upper", "<HTML><body>hi</body></HTML>", html},
        {"doctype lower", "<!doctype html>\n<html>", html},
        {"leading white space", " \t\r\n\x0C<html>", html},
        {"tag then space", "<a href=\"x\">x</a>", html},
        {"comment", "<!-- generated -->", html},
        {"short tags", "<p>", html},
        {"h1 digit exact", "<h1>Index of /debian</h1>", html},
        {"tag prefix of word", "<abbr>x</abbr>", text},
        {"tag at end of data", "<html", text},
        {"tag then newline", "<html\n>", text},
        {"vertical tab is not white space", "\x0B<html>", binary},
        {"markup wins over binary", "<html>\x00\x01"s, html},

        {"xml", "<?xml version=\"1.0\"?><r/>", xml},
        {"xml after white space", "\n  <?xml version=\"1.0\"?>", xml},
        {"xml is case-sensitive", "<?XML version=\"1.0\"?>", text},

        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

        // Byte-order marks want four bytes of data before they count.
        {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", text},
        {"utf-16le too short", "\xFF\xFE\x00"s, binary},
        {"utf-16be too short", "\xFE\xFF", text},

        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"not an icon", "\x00\x00\x03\x00"s, binary},
        {"bmp", "BM", "image/bmp"},
        {"gif87a", "GIF87a", "image/gif"},
        {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
        {"gif unknown version", "GIF88a", text},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"png truncated", "\x89PNG\r\n\x1A"s, binary},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"aiff", "FORM\x00\x00\x10\x00" "AIFF"s, "audio/aiff"},
        {"mp3", "ID3\x04\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"ogg without version byte", "OggS", text},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"riff alone", "RIFF", text},

        // ISO media: box size bounds, the skipped version word, brand scan.
        {"mp4 major brand", ftypBox(16, "mp42\x00\x00\x00\x00mp41"sv), "video/mp4"},
        {"mp4 compatible brand", ftypBox(24, "isom\x00\x00\x02\x00iso2mp41"sv), "video/mp4"},
        {"mp4 only in version word", ftypBox(16, "isommp41iso2"sv), binary},
        {"mp4 brand at box end", ftypBox(16, "isom\x00\x00\x00\x00mp41"sv), binary},
        {"mp4 box larger than data", ftypBox(32, "mp42\x00\x00\x00\x00mp41"sv), binary},
        {"mp4 box size not multiple of 4", ftypBox(18, "mp42\x00\x00\x00\x00mp41\x00\x00"sv), binary},
        {"mp4 not ftyp", bigEndian(16) + "moov" + "mp42\x00\x00\x00\x00"s, binary},

        {"webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
        {"eot", std::string(34, '\x00') + "LP", "application/vnd.ms-fontobject"},
        {"eot too short", std::string(33, '\x00') + "LP", binary},
        {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        {"otf", "OTTO\x00\x0A"s, "font/otf"},
        {"collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s, "application/x-gzip"},
        {"gzip other method", "\x1F\x8B\x07\x00"s, binary},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm", "\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},

        // What a package proxy actually serves.
        {"deb", debHead(), binary},
        {"xz", "\xFD" "7zXZ\x00\x00\x04\xE6\xD6\xB4\x46"s, binary},
        {"error text", "open cache/%2Fx: no such file or directory", text},
        {"release file", "Origin: Debian\nLabel: Debian\nSuite: stable\n", text},

        // The text decision: which control bytes count as binary.
        {"escape allowed", "\x1B[1mbold\x1B[0m\r\n\t\x0C", text},
        {"delete and high bytes allowed", "caf\xC3\xA9\x7F", text},
        {"nul", "a\x00"s, binary},
        {"backspace", "a\x08", binary},
        {"vertical tab", "a\x0B", binary},
        {"shift out", "a\x0E", binary},
        {"substitute", "a\x1A", binary},
        {"file separator", "a\x1C", binary},
        {"unit separator", "a\x1F", binary},

        // Only the first 512 bytes are looked at.
        {"binary at byte 511", std::string(511, 'a') + '\x00', binary},
        {"binary at byte 512", std::string(512, 'a') + '\x00', text},
        {"markup beyond window", std::string(512, ' ') + "<html>", text},
        {"mp4 box reaching past window", ftypBox(516, "mp42") + std::string(504, '\x00'), binary},
    };
    for (const SniffCase& c : cases) {
        // An EXPECT lets the loop go on after a mismatch, so one run reports each failing row by
        // its name.
        EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
    }
}

// The last four rows are codes without a phrase of their own; the text for them is built from the
// number.
TEST(StatusText, Phrases) {
    struct Case {
        int code;
        std::string want;
    };
    const Case cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {203, "Non-Authoritative Information"},
        {206, "Partial Content"},
        {226, "IM Used"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {407, "Proxy Authentication Required"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {416, "Requested Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {451, "Unavailable For Legal Reasons"},
        {502, "Bad Gateway"},
        {504, "Gateway Timeout"},
        {511, "Network Authentication Required"},
        {299, "status code 299"},
        {306, "status code 306"},
        {509, "status code 509"},
        {0, "status code 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusText(c.code), c.want) << c.code;
    }
}

// The flag selects HTTP/1.1 or HTTP/1.0. For a code without a phrase the number appears twice,
// once as the code and once inside the substitute text.
TEST(StatusText, StatusLine) {
    EXPECT_EQ(StatusLine(true, 404), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(StatusLine(false, 200), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(StatusLine(true, 299), "HTTP/1.1 299 status code 299\r\n");
}

// The fixed times cover a day below ten, which is padded to two digits, the epoch itself, and the
// leap day of 2000, a century year that has one because it divides by 400.
TEST(HttpDate, FormatFixedTimes) {
    EXPECT_EQ(FormatHttpDate(1797727860), "Sun, 20 Dec 2026 00:51:00 GMT");
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The cached text must be the current second, not a stale one: it has to
// equal the formatting of a time read just before or just after the call.
TEST(HttpDate, NowMatchesClock) {
    for (int i = 0; i < 3; ++i) {
        std::time_t before = std::time(nullptr);
        std::string now(HttpDateNow());
        std::time_t after = std::time(nullptr);
        // If the second changes between the two clock reads, the text may belong to either, so a
        // match with one of them is enough.
        EXPECT_TRUE(now == FormatHttpDate(before) || now == FormatHttpDate(after)) << now;
    }
}

// Local time depends on the zone of the machine, so the test checks the layout and not the value.
// The date takes 10 characters, the time 8, and the two spaces make 20.
TEST(HttpDate, LocalTimestampShape) {
    std::string stamp = LocalTimestamp();
    // This is an ASSERT because the loop below indexes stamp at all 20 positions of shape; a
    // shorter stamp would be read past its end.
    ASSERT_EQ(stamp.size(), 20u) << stamp;
    const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        } else {
            EXPECT_EQ(stamp[i], shape[i]) << stamp;
        }
    }
}

}  // namespace
}  // namespace debcache
