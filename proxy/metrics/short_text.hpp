#pragma once
// Outside input (a request's path, the cause of its failure) kept for a
// person to read: cut to a bound, so that what clients ask for can make
// neither the kept notes nor the page that shows them grow.

#include <cstddef>
#include <string>
#include <string_view>

namespace debcache {

// The length of a valid UTF-8 sequence at the front of s, or 0 when s starts
// with a byte that begins none (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a sequence cut short).
size_t Utf8SequenceLength(std::string_view s);

// text when it fits in maxBytes; otherwise its front, cut between two
// characters and followed by "…", in maxBytes at most.
std::string ShortText(std::string_view text, size_t maxBytes);

inline constexpr std::string_view ellipsis = "\u2026";

}  // namespace debcache
