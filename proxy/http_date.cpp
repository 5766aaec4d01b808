#include "proxy/http_date.hpp"

#include <cstdio>

namespace debcache {

namespace {

// Spelled out here rather than taken from strftime, whose %a and %b follow
// the process locale; HTTP dates are English by definition.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every response carries a Date header, so each event-loop thread keeps the
// text of the current second and formats again only when the second turns.
struct DateCache {
    std::time_t second = -1;
    std::string text;
};

thread_local DateCache dateCache;

}  // namespace

std::string FormatHttpDate(std::time_t t) {
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[tm.tm_wday], tm.tm_mday,
                          monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string_view HttpDateNow() {
    std::time_t now = std::time(nullptr);
    if (now != dateCache.second) {
        dateCache.text = FormatHttpDate(now);
        dateCache.second = now;
    }
    return dateCache.text;
}

std::string LocalTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) return {};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace debcache
