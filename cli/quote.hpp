#pragma once
// Quoting of option values for error reports, and the UTF-8 decoding that the
// command line shares: a value is shown so that every byte of it can be read
// back from the message, whatever the terminal makes of control characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace debcache {

// One step of UTF-8 decoding. A byte that does not start a well-formed
// sequence (stray continuation byte, overlong form, surrogate, beyond
// U+10FFFF, cut short) decodes as invalid with width 1, so that decoding can
// go on at the next byte.
struct DecodedRune {
    char32_t rune = 0;
    std::size_t width = 0;  // 0 only for empty input
    bool valid = false;
};

DecodedRune DecodeRune(std::string_view text);

// True for U+0020 and for code points in the letter, mark, number,
// punctuation and symbol categories.
bool IsPrintable(char32_t rune);

// The text in double quotes, with '"' and '\' escaped, printable characters
// kept and everything else written as an escape (\n, \x7f, \u00a0, ...).
std::string Quote(std::string_view text);

}  // namespace debcache
