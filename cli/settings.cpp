/*
 * Turns environment variables into limits for the store budget and for request heads. Each value
 * goes through readSetting, which hands the raw text to a parser and ends in Panic with the
 * variable's name if the parser refuses it. The size and age parsers share one scheme: split off
 * the leading digits, map the unit to a scale, multiply with an overflow check. An unset or empty
 * variable leaves the existing default alone.
 */
#include "cli/settings.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "cli/quote.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/duration.hpp"
#include "proxy/http/head_budget.hpp"
#include "proxy/output.hpp"

namespace debcache {
namespace {

// The leading digits of text as a number, and what follows them.
Result<std::pair<uint64_t, std::string_view>> leadingNumber(std::string_view text) {
    size_t i = 0;
    uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a digit 5
        // still fits and gives the 64-bit maximum, while a digit 6 is refused.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Fail("out of range");
        n = n * 10 + digit;
    }
    if (i == 0) return Fail("no number");
    return std::pair{n, text.substr(i)};
}

// value × scale, unless it passes what 64 bits hold.
Result<uint64_t> scaled(uint64_t value, uint64_t scale) {
    // Dividing the limit avoids the overflow being tested for; scale must not be zero. For T,
    // 16777215 passes and 16777216 is refused.
    if (value > std::numeric_limits<uint64_t>::max() / scale) return Fail("out of range");
    return value * scale;
}

template <class Parse>
auto readSetting(const char* name, Parse parse) -> std::optional<typename decltype(parse(""))::value_type> {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return std::nullopt;
    auto got = parse(raw);
    if (!got) Panic(std::string(name) + ": " + got.error().text);
    return *got;
}

}  // namespace

// Units are powers of 1024 whatever the suffix: "4k", "4KB" and "4KiB" all give 4096. "4B" is
// refused, because B may only follow a scale letter.
Result<uint64_t> ParseSize(std::string_view text) {
    auto bad = [&] { return Fail("invalid size " + Quote(text)); };
    auto num = leadingNumber(text);
    if (!num) return bad();
    auto [value, unit] = *num;
    uint64_t scale = 1;
    if (!unit.empty()) {
        switch (unit.front()) {
            case 'K': case 'k': scale = 1ull << 10; break;
            case 'M': case 'm': scale = 1ull << 20; break;
            case 'G': case 'g': scale = 1ull << 30; break;
            case 'T': case 't': scale = 1ull << 40; break;
            default: return bad();
        }
        unit.remove_prefix(1);
        if (unit != "" && unit != "iB" && unit != "B") return bad();
    }
    auto bytes = scaled(value, scale);
    if (!bytes) return bad();
    if (*bytes == 0) return Fail("size must be positive");
    return *bytes;
}

// Fills one of two forms: "5%" gives {0, 5} and "1G" gives {1073741824, -1}, where -1 marks that
// no percentage was set. "0%" is accepted, though a plain "0" fails in ParseSize.
Result<StoreBudget::Floor> ParseFloor(std::string_view text) {
    if (text.ends_with('%')) {
        auto num = leadingNumber(text.substr(0, text.size() - 1));
        if (!num || !num->second.empty() || num->first > 99) return Fail("invalid percentage " + Quote(text) + " (0% to 99%)");
        return StoreBudget::Floor{0, static_cast<int>(num->first)};
    }
    auto bytes = ParseSize(text);
    if (!bytes) return std::unexpected(bytes.error());
    return StoreBudget::Floor{*bytes, -1};
}

void ReadStoreSettings() {
    // The time to keep superseded files first: the budget's thread, which
    // the first of these starts, reads it from its start.
    if (auto keep = readSetting("DEBCACHE_KEEP_SUPERSEDED", ParseAge)) StoreBudget::Shared().SetKeepSuperseded(*keep);
    if (auto max = readSetting("DEBCACHE_CACHE_MAX", ParseSize)) StoreBudget::Shared().SetCap(*max);
    if (auto floor = readSetting("DEBCACHE_MIN_FREE", ParseFloor)) StoreBudget::Shared().SetMinFree(*floor);
}

// A unit is required: "7d" gives 604800 seconds, a bare "90" is refused.
Result<std::chrono::seconds> ParseAge(std::string_view text) {
    auto bad = [&] { return Fail("invalid duration " + Quote(text)); };
    auto num = leadingNumber(text);
    if (!num) return bad();
    auto [value, unit] = *num;
    uint64_t scale = 0;
    if (unit == "s") scale = 1;
    else if (unit == "m") scale = 60;
    else if (unit == "h") scale = 3600;
    else if (unit == "d") scale = 86400;
    else return bad();
    auto seconds = scaled(value, scale);
    // Comes to 36600 days, so "36600d" is the longest age accepted; the bound also keeps the cast
    // to the signed count in range.
    constexpr uint64_t maxAge = 100ull * 366 * 86400;
    if (!seconds || *seconds > maxAge) return bad();
    if (*seconds == 0) return Fail("duration must be positive");
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

// Starts from the default limits and replaces only what is set, then installs both in one call.
void ReadHeadSettings() {
    HeadLimits limits;
    if (auto budget = readSetting("DEBCACHE_HEAD_BUDGET", ParseSize)) limits.budget = *budget;
    if (auto timeout = readSetting("DEBCACHE_HEAD_TIMEOUT", ParseDuration)) limits.timeout = *timeout;
    SetHeadLimits(limits);
}

}  // namespace debcache
