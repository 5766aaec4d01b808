#pragma once
// How a fuzz target reports a broken property: one line saying what broke,
// the bytes involved escaped for a terminal, then abort(), which libFuzzer
// takes for a crash and keeps the input as an artifact.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace debcache::fuzzing {

// Printable ASCII as is, every other byte (and "\") as \xNN; at most limit
// bytes, then "...".
inline std::string Escaped(std::string_view bytes, size_t limit = 2048) {
    std::string out;
    for (unsigned char c : bytes.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

using Shown = std::pair<std::string_view, std::string_view>;  // label, bytes

[[noreturn]] inline void Broken(std::string_view what, std::initializer_list<Shown> shown = {}) {
    std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
    for (const auto& [label, bytes] : shown)
        std::fprintf(stderr, "  %.*s: %s\n", static_cast<int>(label.size()), label.data(), Escaped(bytes).c_str());
    std::abort();
}

}  // namespace debcache::fuzzing
