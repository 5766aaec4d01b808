#include "proxy/metrics/short_text.hpp"

namespace debcache {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    // The second byte's range rules out overlong forms, surrogates and code
    // points past U+10FFFF (RFC 3629, 4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (!continuation(b(i))) return 0;
    return n;
}

std::string ShortText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    if (maxBytes < ellipsis.size()) return {};
    size_t cut = maxBytes - ellipsis.size();
    // Never inside a character: when the bytes from cut on continue a valid
    // sequence that began before it, cut where that began. Invalid bytes
    // are no character, and may be cut anywhere.
    size_t lead = cut;
    while (lead > 0 && cut - lead < 3 && continuation(static_cast<unsigned char>(text[lead]))) --lead;
    if (lead < cut) {
        const size_t len = Utf8SequenceLength(text.substr(lead));
        if (len > 0 && lead + len > cut) cut = lead;
    }
    std::string out(text.substr(0, cut));
    out += ellipsis;
    return out;
}

}  // namespace debcache
