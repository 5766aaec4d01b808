/*
 * Fetches the metrics page once and scans it line by line for the first sample that carries both
 * the rule's and the mode's label, whose number it returns; finding none gives 0, just as a failed
 * fetch does.
 */
#include "support/in_flight.hpp"

#include "support/raw_client.hpp"

namespace debcache {

size_t RequestsInFlight(int metricsPort, int rulePort, std::string_view mode) {
    auto got = HttpGet(metricsPort, "/metrics");
    if (!got || got->status != 200) return 0;
    // The closing quote is part of the search text, so port 314 does not match a label for port
    // 3142.
    const std::string rule = "rule=\"127.0.0.1:" + std::to_string(rulePort) + "\"";
    const std::string wanted = "mode=\"" + std::string(mode) + "\"";
    constexpr std::string_view family = "debcache_requests_in_flight{";
    const std::string& text = got->body;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with(family) || line.find(rule) == std::string_view::npos ||
            line.find(wanted) == std::string_view::npos)
            continue;
        size_t sp = line.rfind(' ');
        if (sp == std::string_view::npos) return 0;
        return static_cast<size_t>(std::stod(std::string(line.substr(sp + 1))));
    }
    return 0;
}

}  // namespace debcache
