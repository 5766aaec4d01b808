/*
 * Parses one "local=...,remote=..." text into a rule and appends it to the list, so repeated calls
 * of Set accumulate rules. The text is split at commas, then at '=', and both halves are trimmed.
 * The rule is stored after all checks pass, so a failure leaves the list unchanged.
 */
#include "cli/rules.hpp"

#include <cstddef>

#include "cli/quote.hpp"

namespace debcache {
namespace {

bool isWhiteSpace(char32_t r) {
    return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
           r == 0x3000;
}

// Trims white space at both ends. Walks forward only, since UTF-8 cannot be
// decoded reliably from the end of a text that may hold invalid bytes.
std::string_view trimSpace(std::string_view text) {
    // end follows the last non-space character seen, so inner spaces survive. An invalid byte
    // counts as content.
    std::size_t begin = 0, end = 0, pos = 0;
    bool seenContent = false;
    while (pos < text.size()) {
        DecodedRune d = DecodeRune(text.substr(pos));
        bool space = d.valid && isWhiteSpace(d.rune);
        if (!space) {
            if (!seenContent) begin = pos;
            seenContent = true;
            end = pos + d.width;
        }
        pos += d.width;
    }
    if (!seenContent) return {};
    return text.substr(begin, end - begin);
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one. The parts are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

Result<> rules::Set(std::string_view value) {
    rule r;
    for (std::string_view element : split(value, ',')) {
        std::vector<std::string_view> kv = split(element, '=');
        // Demands exactly one '=', so a value containing another one is refused, as is the empty
        // element after a trailing comma.
        if (kv.size() != 2) return Fail("rule is malformed");
        std::string_view key = trimSpace(kv[0]);
        std::string_view val = trimSpace(kv[1]);
        if (key == "local") {
            // A repeated key overwrites the earlier value.
            r.Local = val;
        } else if (key == "remote") {
            r.Remote = val;
        } else {
            return Fail("rule has unknown key: '" + std::string(key) + "'");
        }
    }
    // Values were trimmed, so one made of spaces counts as absent.
    if (r.Local.empty() || r.Remote.empty()) return Fail("rule lacks mendatory keys: 'local' and/or 'remote'");
    list.push_back(std::move(r));
    return {};
}

// Being empty, it makes the usage text omit the default note.
std::string rules::String() const { return {}; }

const std::vector<rule>& rules::items() const { return list; }

}  // namespace debcache
