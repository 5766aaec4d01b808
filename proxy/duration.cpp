#include "proxy/duration.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace debcache {
namespace {

struct Unit {
    std::string_view name;
    int64_t ms;
};
// "ms" before "m", so that the longer name is tried first.
constexpr Unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
// About 146 years: added to any time of a steady clock, a duration this
// long still fits in its nanoseconds.
constexpr int64_t maxMs = std::numeric_limits<int64_t>::max() / 2 / 1'000'000;

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
    auto invalid = [&] {
        std::string t = "invalid duration \"";
        t.append(text).append("\"");
        return Fail(std::move(t));
    };
    if (text.empty()) return invalid();
    int64_t total = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        if (ec != std::errc() || n < 0) return invalid();
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
        int64_t scale = 0;
        if (rest.empty() && total == 0 && end == text.data() + text.size()) {
            scale = 1000;  // a number alone: seconds
        } else {
            for (const Unit& u : units) {
                if (rest.starts_with(u.name)) {
                    scale = u.ms;
                    rest.remove_prefix(u.name.size());
                    break;
                }
            }
        }
        if (scale == 0) return invalid();
        if (n > (maxMs - total) / scale) return invalid();
        total += n * scale;
    }
    if (total <= 0) return Fail("duration must be positive");
    return std::chrono::milliseconds(total);
}

std::string DurationString(std::chrono::milliseconds d) {
    const int64_t ms = d.count();
    if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

}  // namespace debcache
