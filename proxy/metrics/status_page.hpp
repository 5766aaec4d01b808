#pragma once
// The status page: what the metrics say, as HTML for a person. It is whole
// as served: figures, the chart (inline SVG) and the style are in it, no
// script runs, and the page reloads itself every few seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace debcache {

class Metrics;

std::string RenderStatusPage(const Metrics& metrics, std::chrono::system_clock::time_point now);

// The pieces of the page that a person reads, for the tests of their own.
// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
std::string BytesText(uint64_t bytes);
// A span of time in words: "just now", "5 seconds", "3 minutes", "2 hours 5 minutes", "4 days 3 hours".
std::string DurationText(std::chrono::seconds d);
// Text as HTML that shows it as it is. The page stays valid UTF-8 and
// HTML whatever the text holds: a byte that begins no character shows as
// U+FFFD, a control character as its picture (U+2400 on).
std::string HtmlEscape(std::string_view text);
// The same in maxBytes at most, cut between two characters with "…".
std::string HtmlEscape(std::string_view text, size_t maxBytes);

inline constexpr int statusRefreshSeconds = 5;
// What a failure's path and cause take on the page at most, each: with a
// rule's chart and its kept failures, one rule's part stays far below
// 64 KiB whatever clients ask for.
inline constexpr size_t shownBytes = 400;

}  // namespace debcache
