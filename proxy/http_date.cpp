#include "proxy/http_date.hpp"

#include <cstdio>
#include <cstring>
#include <string>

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

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    // strptime reads month and day names in the process locale; these are
    // matched by hand, and only digits go through sscanf.
    const std::string t(text);
    char wday[16] = {}, mon[4] = {};
    int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
    auto monthOf = [&](const char* m) {
        for (int i = 0; i < 12; ++i)
            if (std::strcmp(m, monthNames[i]) == 0) return i;
        return -1;
    };
    if (std::sscanf(t.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour, &min, &sec,
                    &used) == 7 && static_cast<size_t>(used) == t.size()) {
    } else if (std::sscanf(t.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour, &min,
                           &sec, &used) == 7 && static_cast<size_t>(used) == t.size()) {
        // Two-digit years: the century that puts the date within 50 years.
        year += year < 70 ? 2000 : 1900;
    } else if (std::sscanf(t.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour, &min, &sec, &year,
                           &used) == 7 && static_cast<size_t>(used) == t.size()) {
    } else {
        return std::nullopt;
    }
    const int month = monthOf(mon);
    if (month < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60 ||
        year < 1970) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return ::timegm(&tm);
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
