#pragma once
// Durations as settings give them and as messages write them: "60s",
// "500ms", "2m", "1m30s".

#include <chrono>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

// A positive duration: whole numbers, each with its unit (ms, s, m or h),
// one after another ("1m30s"); a number alone is seconds; at most about
// 146 years. Errors read
// "invalid duration \"TEXT\"" or "duration must be positive".
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// "60s", "1500ms": in seconds when they write it whole, as the server's
// notes write pauses.
std::string DurationString(std::chrono::milliseconds d);

}  // namespace debcache
