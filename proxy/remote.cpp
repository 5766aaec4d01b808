/*
 * Splits a rule's remote into scheme and host. Text without "://" becomes an http host unchecked;
 * otherwise the scheme is tested before the host, and the first fault found becomes an error
 * naming the remote.
 */
#include "proxy/remote.hpp"

#include <algorithm>

namespace debcache {

namespace {

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<Remote> ParseRemote(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return Remote{"http", std::string(text)};

    const std::string where = "remote " + std::string(text);
    std::string_view schemeText = text.substr(0, sep);
    // all_of holds for an empty range, so "://host" needs a test of its own.
    if (schemeText.empty() || !std::all_of(schemeText.begin(), schemeText.end(), isSchemeChar))
        return Fail(where + ": missing protocol scheme");
    std::string scheme;
    for (char c : schemeText) scheme += lower(c);
    if (scheme != "http" && scheme != "https")
        return Fail(where + ": unsupported protocol scheme \"" + scheme + "\"");

    std::string_view host = text.substr(sep + 3);
    // Only one slash goes: "a//" after the scheme leaves "a/", which the next test refuses.
    if (host.ends_with('/')) host.remove_suffix(1);
    if (host.find_first_of("/?#") != std::string_view::npos)
        return Fail(where + ": only a host and port may follow the scheme");
    if (host.find('@') != std::string_view::npos) return Fail(where + ": user information is not supported");
    // A port alone, as in ":80", names no host.
    if (host.empty() || host.starts_with(':')) return Fail(where + ": missing host");
    return Remote{std::move(scheme), std::string(host)};
}

}  // namespace debcache
