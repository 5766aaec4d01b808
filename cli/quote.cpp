/*
 * Turns arbitrary bytes into a quoted, readable form. Quote takes one step of DecodeRune at a
 * time, asks IsPrintable whether the character may stand as it is, and otherwise writes an escape.
 * Each step on non-empty text consumes at least one byte, so the loop ends even on malformed
 * input.
 */
#include "cli/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace debcache {
namespace {

struct runeRange {
    char32_t lo;
    char32_t hi;
};

// Must be sorted and free of overlaps, because the lookup is a binary search that tests a single
// range.
constexpr runeRange printableRanges[] = {
#include "cli/printable_table.inc"
};

constexpr char hexDigits[] = "0123456789abcdef";

// Writes the highest digit first and keeps leading zeros: 0xa0 with four digits becomes "00a0".
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xf]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
    if (text.empty()) return {};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    // Carries the raw byte as its rune, which Quote needs to print it.
    const DecodedRune invalid{b0, 1, false};
    std::size_t width;
    char32_t rune;
    // The bounds for the second byte rule out overlong forms, surrogates and
    // code points past U+10FFFF in one check.
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 are left out since they could only start overlong forms.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        width = 2;
        rune = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        width = 3;
        rune = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        width = 4;
        rune = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return invalid;
    }
    if (text.size() < width) return invalid;
    if (byte(1) < lo || byte(1) > hi) return invalid;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t i = 1; i < width; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return invalid;
        rune = (rune << 6) | (byte(i) & 0x3f);
    }
    return {rune, width, true};
}

bool IsPrintable(char32_t rune) {
    // Finds the first range starting after the rune, so only the one before it can contain the
    // rune.
    auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), rune,
                               [](char32_t r, const runeRange& range) { return r < range.lo; });
    if (it == std::begin(printableRanges)) return false;
    return rune <= std::prev(it)->hi;
}

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        DecodedRune d = DecodeRune(text);
        std::string_view raw = text.substr(0, d.width);
        text.remove_prefix(d.width);
        if (!d.valid) {
            out.append("\\x");
            appendHex(out, d.rune, 2);
            continue;
        }
        char32_t r = d.rune;
        // Comes before the printable test, which would otherwise let these two through without a
        // backslash.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
            continue;
        }
        if (IsPrintable(r)) {
            out.append(raw);
            continue;
        }
        switch (r) {
        case '\a': out.append("\\a"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\v': out.append("\\v"); continue;
        default: break;
        }
        if (r < 0x20 || r == 0x7f) {
            out.append("\\x");
            appendHex(out, r, 2);
        } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
        } else {
            out.append("\\U");
            appendHex(out, r, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace debcache
