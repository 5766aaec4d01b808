/*
 * Builds one HTML string from the metrics and keeps no state between calls. RenderStatusPage
 * writes the head and the cache's figures, then for each rule takes its totals once and has tiles,
 * chart and failures append their parts to the same string, so the order of the calls is the order
 * on the page. Request paths, failure texts and rule addresses pass through HtmlEscape, which
 * works on escapeOne, one character at a time. Ids and class names go in as they are and must stay
 * plain text from the code.
 */
#include "proxy/metrics/status_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "proxy/metrics/metrics.hpp"
#include "proxy/metrics/short_text.hpp"

namespace debcache {
namespace {

using Clock = std::chrono::system_clock;

std::string plural(uint64_t n, std::string_view unit) {
    std::string s = std::to_string(n);
    s += ' ';
    s += unit;
    if (n != 1) s += 's';
    return s;
}

// A whole of 0 has no share and shows a dash, which also avoids dividing by zero. 3 of 8 gives
// "37.5 %".
std::string percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buf;
}

// A time later than now, as after the clock was set back, gives a negative span and reads "just
// now" too. The limit of 2 also keeps DurationText's own "just now" from being followed by "ago".
std::string ago(Clock::time_point then, Clock::time_point now) {
    auto d = std::chrono::duration_cast<std::chrono::seconds>(now - then);
    if (d.count() < 2) return "just now";
    return DurationText(d) + " ago";
}

// The time of day of t on this machine, "14:05".
std::string clockText(Clock::time_point t) {
    // localtime_r fills a tm of the caller's own, where localtime would use one shared by all
    // threads.
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

// Put into the page unescaped. The class names here must match those written by the functions
// below, and overflow-wrap lets a long path without spaces break inside its cell.
constexpr const char* style = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:2em auto;max-width:60em;padding:0 1em;color:#222;background:#fafafa}
h1{font-size:1.6em;margin-bottom:.2em}
h2{font-size:1.2em;margin:0 0 .6em}
.lead{color:#555;margin-top:0}
section.rule{background:#fff;border:1px solid #ddd;border-radius:6px;padding:1em 1.2em;margin:1.2em 0}
.tiles{display:flex;flex-wrap:wrap;gap:.6em;margin-bottom:1em}
.tile{flex:1 1 0;min-width:7.5em;border:1px solid #e3e3e3;border-radius:4px;padding:.4em .6em}
.tile .v{display:block;font-size:1.4em;font-weight:600}
.tile .k{color:#666;font-size:.85em}
.hit{color:#2e7d32}.miss{color:#e65100}.pass{color:#1565c0}.bad{color:#b71c1c}
table{border-collapse:collapse;width:100%;font-size:.9em}
th,td{text-align:left;padding:.2em .5em;border-bottom:1px solid #eee;vertical-align:top}
td.path,td.cause{overflow-wrap:anywhere;font-family:ui-monospace,monospace}
.legend span{margin-right:1em}
.none{color:#777}
)";

// The key and the value are escaped when written, the id and cls are not. An empty cls leaves the
// value in the default colour.
struct Tile {
    std::string id, key, value, cls;
};

void tiles(std::string& out, const std::vector<Tile>& ts) {
    out += "<div class=\"tiles\">";
    for (const auto& t : ts) {
        out += "<div class=\"tile\"><span class=\"v";
        if (!t.cls.empty()) out += " " + t.cls;
        out += "\" id=\"" + t.id + "\">" + HtmlEscape(t.value) + "</span><span class=\"k\">" + HtmlEscape(t.key) +
               "</span></div>";
    }
    out += "</div>";
}

// The last hour as stacked bars, one a minute, the minute under way last.
void chart(std::string& out, const std::string& id, const std::vector<MinuteCounts>& got) {
    // One slot more than the kept minutes, for the minute still running.
    constexpr size_t slots = Metrics::historyMinutes + 1;
    constexpr int width = 732, height = 140, top = 14, bottom = 22;
    constexpr double barWidth = static_cast<double>(width) / slots;
    // A null slot is a minute without a record, as after a recent start. The pointers lead into
    // got, which must not change while the chart is drawn.
    std::vector<const MinuteCounts*> bars(slots, nullptr);
    const size_t from = got.size() > slots ? got.size() - slots : 0;
    // Aligned to the right, so the newest record takes the last slot. With 61 slots and 3 records
    // they land in slots 58, 59 and 60. Records beyond the slots are skipped from the oldest end,
    // which keeps the index from going below 0.
    for (size_t i = from; i < got.size(); ++i) bars[slots - (got.size() - i)] = &got[i];
    // Starts at 1, not 0, since the scale divides by it and every minute may be idle.
    uint64_t peak = 1;
    for (const auto* b : bars)
        if (b) peak = std::max<uint64_t>(peak, b->requests[0] + b->requests[1] + b->requests[2]);
    // The tallest bar fills the 140 - 14 - 22 = 104 units between the margins. With a peak of 52
    // requests, each request is 2 units high.
    const double scale = static_cast<double>(height - top - bottom) / static_cast<double>(peak);

    out += "<svg id=\"" + id + "\" class=\"chart\" role=\"img\" viewBox=\"0 0 " + std::to_string(width) + " " +
           std::to_string(height) + "\" width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\">";
    out += "<title>Requests per minute over the last hour: hits, misses and passes</title>";
    const int base = height - bottom;
    out += "<line x1=\"0\" y1=\"" + std::to_string(base) + "\" x2=\"" + std::to_string(width) + "\" y2=\"" +
           std::to_string(base) + "\" stroke=\"#bbb\"/>";
    out += "<text x=\"2\" y=\"11\" font-size=\"11\" fill=\"#666\">" + std::to_string(peak) + " a minute</text>";
    // Indexed by the mode's value, as requests is, and not by the place in order below. The
    // stacking can change without touching the colours.
    static constexpr const char* colours[requestModes] = {"#43a047", "#fb8c00", "#1e88e5"};
    // Stacked from the bottom: hits, then misses, then passes.
    static constexpr RequestMode order[requestModes] = {RequestMode::Hit, RequestMode::Miss, RequestMode::Pass};
    char num[64];
    for (size_t i = 0; i < slots; ++i) {
        const MinuteCounts* b = bars[i];
        if (!b) continue;
        const uint64_t total = b->requests[0] + b->requests[1] + b->requests[2];
        // One unit in from the slot's left edge. With the bar 2 units narrower than its slot,
        // neighbours stay apart.
        const double x = static_cast<double>(i) * barWidth + 1;
        // The exact counts go along as data attributes and in the tooltip, because the heights are
        // scaled and rounded.
        out += "<g class=\"minute\" data-hits=\"" + std::to_string(b->requests[0]) + "\" data-misses=\"" +
               std::to_string(b->requests[1]) + "\" data-passes=\"" + std::to_string(b->requests[2]) + "\"><title>" +
               (i + 1 == slots ? std::string("this minute") : clockText(b->start)) + ": " +
               plural(b->requests[0], "hit") + ", " + plural(b->requests[1], "miss") + ", " +
               plural(b->requests[2], "pass") + "</title>";
        // An idle minute keeps its group and counts but gets no bars. The group must be closed
        // here, since the loop goes on before its usual end.
        if (total == 0) {
            out += "</g>";
            continue;
        }
        // SVG's y grows downwards and a rect is placed by its top edge, so y is moved up by the
        // height before each part is drawn. At 2 units a request, 10 hits span 98 to 118, and 5
        // misses on top of them 88 to 98.
        double y = base;
        for (RequestMode m : order) {
            const uint64_t n = b->requests[static_cast<size_t>(m)];
            if (n == 0) continue;
            const double h = static_cast<double>(n) * scale;
            y -= h;
            std::snprintf(num, sizeof num, "x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"", x, y, barWidth - 2, h);
            out += std::string("<rect ") + num + " fill=\"" + colours[static_cast<size_t>(m)] + "\"/>";
        }
        out += "</g>";
    }
    out += "<text x=\"0\" y=\"" + std::to_string(height - 6) + "\" font-size=\"11\" fill=\"#666\">60 minutes ago</text>";
    out += "<text x=\"" + std::to_string(width / 2) + "\" y=\"" + std::to_string(height - 6) +
           "\" font-size=\"11\" fill=\"#666\" text-anchor=\"middle\">30 minutes ago</text>";
    out += "<text x=\"" + std::to_string(width) + "\" y=\"" + std::to_string(height - 6) +
           "\" font-size=\"11\" fill=\"#666\" text-anchor=\"end\">now</text>";
    out += "</svg>";
    out += "<p class=\"legend\"><span class=\"hit\">■ hits</span><span class=\"miss\">■ misses</span><span "
           "class=\"pass\">■ passes</span></p>";
}

// Keeps the order of the notes it is given. Both forms, the table and the line for no failures,
// carry the same id, so the element can be found either way.
void failures(std::string& out, const std::string& id, const std::vector<FailureNote>& notes, Clock::time_point now) {
    out += "<h3>Recent failures</h3>";
    if (notes.empty()) {
        out += "<p class=\"none\" id=\"" + id + "\">None since start.</p>";
        return;
    }
    out += "<table id=\"" + id + "\"><thead><tr><th>when</th><th>mode</th><th>path</th><th>cause</th></tr></thead><tbody>";
    for (const auto& n : notes) {
        // The bound counts bytes after escaping, because escaping makes text longer: 100 quotation
        // marks become 600 bytes. The labels come from fixed sets and need none.
        out += "<tr class=\"failure\" data-cause=\"" + std::string(Label(n.cause)) + "\"><td>" + ago(n.when, now) +
               "</td><td>" + std::string(Label(n.mode)) + "</td><td class=\"path\">" +
               HtmlEscape(n.path, shownBytes) + "</td><td class=\"cause\">" + HtmlEscape(n.text, shownBytes) +
               "</td></tr>";
    }
    out += "</tbody></table>";
}

}  // namespace

std::string BytesText(uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    // Stops at the last unit, so a value too large for it grows in PiB instead of reading past the
    // table.
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Fewer decimals as the number grows, for about three digits: 20480 bytes show as "20.0 KiB",
    // 150 MiB as "150 MiB".
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : (v < 100 ? "%.1f %s" : "%.0f %s"), v, units[u]);
    return buf;
}

std::string DurationText(std::chrono::seconds d) {
    const int64_t s = d.count();
    if (s < 1) return "just now";
    if (s < 60) return plural(static_cast<uint64_t>(s), "second");
    // Each is the whole span in that unit, not a remainder, hence the modulo below. 7500 seconds
    // are 125 minutes and 2 hours, and 125 % 60 leaves "2 hours 5 minutes". Smaller units are
    // dropped, not rounded, and a remainder of 0 is left out.
    const int64_t m = s / 60, h = s / 3600, days = s / 86400;
    if (s < 3600) return plural(static_cast<uint64_t>(m), "minute");
    if (s < 86400) {
        std::string t = plural(static_cast<uint64_t>(h), "hour");
        if (m % 60) t += " " + plural(static_cast<uint64_t>(m % 60), "minute");
        return t;
    }
    std::string t = plural(static_cast<uint64_t>(days), "day");
    if (h % 24) t += " " + plural(static_cast<uint64_t>(h % 24), "hour");
    return t;
}

namespace {

// After the sentence on what the cache holds: its use against the cap, and
// what eviction took, by why, for each bound that is set (the reasons of
// the metrics).
std::string boundsText(const Metrics::BoundsReading& b) {
    // With no bound set the caller's sentence simply ends. Otherwise the text starts with its own
    // comma or semicolon, as it is joined straight onto the cache's size.
    if (!b.bounded) return "";
    std::string t;
    // A cap of 0 means none is set, and the check also guards the division. The percentage is cut,
    // not rounded: 199 of 200 shows 99 %.
    if (b.cap > 0)
        t += ", <span id=\"cache-used\">" + BytesText(b.used) + "</span> of its cap of <span id=\"cache-max\">" +
             BytesText(b.cap) + "</span> (" + std::to_string(b.used * 100 / b.cap) + " %) in use";
    std::string evicted;
    auto add = [&](const char* id, uint64_t files, uint64_t bytes, const char* why) {
        evicted += std::string(evicted.empty() ? "" : ", ") + "<span id=\"evicted-" + id + "\">" +
                   std::to_string(files) + (files == 1 ? " file" : " files") + "</span> (" + BytesText(bytes) +
                   ") " + why;
    };
    // A bound that is set is listed even when it has evicted nothing yet, so a reader sees "0
    // files" rather than no mention.
    if (b.cap > 0) add("cache-max", b.evictedForCap, b.evictedBytesForCap, "for the cap");
    if (b.minFree > 0) add("min-free", b.evictedForFloor, b.evictedBytesForFloor, "for the free-space floor");
    if (b.keepSuperseded) add("superseded", b.evictedSuperseded, b.evictedBytesSuperseded, "as superseded");
    return evicted.empty() ? t : t + "; evicted: " + evicted;
}

// The HTML of the character at the front of text, into out; returns the
// bytes of text it took.
size_t escapeOne(std::string_view text, std::string& out) {
    // The text must not be empty. Unsigned, because a byte from 0x80 on could be negative as a
    // plain char and pass for a control character below.
    const unsigned char c = static_cast<unsigned char>(text[0]);
    switch (c) {
        case '&': out += "&amp;"; return 1;
        case '<': out += "&lt;"; return 1;
        case '>': out += "&gt;"; return 1;
        case '"': out += "&quot;"; return 1;
        case '\'': out += "&#39;"; return 1;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); return 1;
        default: break;
    }
    // Control characters are no text in HTML: shown as their pictures
    // (U+2400 on), which a person reads as what was sent.
    if (c < 0x20 || c == 0x7F) {
        // Pictures follow the controls' own order, except that DEL has its own at U+2421. Escape,
        // 0x1B, becomes U+241B, written as the three UTF-8 bytes E2 90 9B.
        const unsigned picture = c == 0x7F ? 0x2421 : 0x2400 + c;
        out += static_cast<char>(0xE0 | (picture >> 12));
        out += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (picture & 0x3F));
        return 1;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
        return 1;
    }
    // A byte that begins no character, or one HTML keeps out of text (the
    // C1 controls), shows as U+FFFD; the page stays valid UTF-8.
    const size_t n = Utf8SequenceLength(text);
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. Testing n first matters: only a
    // valid sequence guarantees that text[1] exists.
    if (n == 0 || (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)) {
        out += "\uFFFD";
        // An invalid byte is skipped alone, so that reading resumes at the very next one. E2 82
        // followed by "A" gives two U+FFFD and then the A. Taking at least one byte is also what
        // ends the callers' loops.
        return n == 0 ? 1 : n;
    }
    out.append(text.substr(0, n));
    return n;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) at += escapeOne(text.substr(at), out);
    return out;
}

std::string HtmlEscape(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    // The longest front that leaves room for the ellipsis, should the rest
    // not fit.
    size_t fits = 0;
    for (size_t at = 0; at < text.size();) {
        at += escapeOne(text.substr(at), out);
        // Noted only after a whole character or entity, so a cut never splits "&lt;". For
        // "abcd<efgh" in 10 bytes, fits stays at 4, since "abcd&lt;" and the ellipsis need 11. The
        // g then brings out to 11, and "abcd…" is returned.
        if (out.size() + ellipsis.size() <= maxBytes) fits = out.size();
        // Leaves at the first overflow, so a very long text costs no more than its bound.
        if (out.size() > maxBytes) {
            out.resize(fits);
            out += ellipsis;
            return out;
        }
    }
    return out;
}

std::string RenderStatusPage(const Metrics& metrics, Clock::time_point now) {
    std::string out;
    out.reserve(32 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(statusRefreshSeconds) + "\">";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    out += "<title>debcache status</title><style>";
    out += style;
    out += "</style></head><body>";
    out += "<h1>debcache</h1>";

    const auto cache = metrics.Cache();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - metrics.startTime());
    out += "<p class=\"lead\">Version " + HtmlEscape(DEBCACHE_VERSION) + ", up <span id=\"uptime\">" +
           DurationText(up) + "</span>. The cache holds <span id=\"cache-files\">" + std::to_string(cache.files) +
           "</span> " + (cache.files == 1 ? "file" : "files") + " in <span id=\"cache-size\">" +
           BytesText(cache.bytes) + "</span>" + (cache.counted ? "" : " (still counting)") +
           boundsText(metrics.Bounds()) + ". This page reloads every " + std::to_string(statusRefreshSeconds) +
           " seconds.</p>";

    // The index serves both this list and History, so the two must number the rules alike.
    const auto rules = metrics.Rules();
    for (size_t i = 0; i < rules.size(); ++i) {
        const RuleMetrics& r = *rules[i];
        // Read once, so that the tiles of a rule are worked out from the same figures.
        const RuleTotals t = r.Totals();
        // Ids count from 1: the first rule's hits are in "rule-1-hits".
        const std::string id = "rule-" + std::to_string(i + 1);
        const uint64_t hits = t.requests[0], misses = t.requests[1], passes = t.requests[2];
        const uint64_t fromCache = t.sentBytes[static_cast<size_t>(RequestMode::Hit)];
        uint64_t failed = 0;
        for (auto n : t.failed) failed += n;

        out += "<section class=\"rule\" id=\"" + id + "\"><h2>" + HtmlEscape(r.local()) + " → " +
               HtmlEscape(r.remote()) + "</h2>";
        // Passes count as requests but stay out of the ratio: 30 hits, 10 misses and 60 passes
        // give 75.0 %.
        tiles(out, {
                       {id + "-requests", "requests", std::to_string(hits + misses + passes), ""},
                       {id + "-hits", "hits", std::to_string(hits), "hit"},
                       {id + "-misses", "misses", std::to_string(misses), "miss"},
                       {id + "-passes", "passes (indexes)", std::to_string(passes), "pass"},
                       {id + "-hit-ratio", "hit ratio (of hits and misses)", percent(hits, hits + misses), ""},
                   });
        // The saved share sets the bytes sent for hits against those plus the bytes fetched: 3 GiB
        // and 1 GiB give 75.0 %.
        tiles(out, {
                       {id + "-from-cache", "served from the cache", BytesText(fromCache), "hit"},
                       {id + "-fetched", "fetched from the mirror", BytesText(t.upstreamBytes), "miss"},
                       {id + "-saved", "of the traffic the mirror was spared",
                        percent(fromCache, fromCache + t.upstreamBytes), ""},
                       {id + "-failed", "failed requests", std::to_string(failed), failed ? "bad" : ""},
                       {id + "-open", "open connections", std::to_string(t.openConnections), ""},
                   });
        chart(out, id + "-chart", metrics.History(i));
        failures(out, id + "-failures", r.RecentFailures(), now);
        out += "</section>";
    }
    out += "<p class=\"lead\">The same figures for Prometheus: <a href=\"/metrics\">/metrics</a>.</p>";
    out += "</body></html>\n";
    return out;
}

}  // namespace debcache
