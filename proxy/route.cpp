/*
 * Checks a redirect's host with the parse and match used for requests; an https hop counts as a
 * tunnel, so a missing port means 443.
 */
#include "proxy/route.hpp"

#include "proxy/remote_list.hpp"
#include "proxy/url.hpp"

namespace debcache {

std::optional<std::string> Route::RefusedHop(const URL& next) const {
    if (!list) return std::nullopt;
    const bool tls = next.scheme == "https";
    auto host = ReadRequestHost(next.host, tls ? 443 : 80);
    if (host && list->Find(*host, tls)) return std::nullopt;
    return "host " + next.host + " is not in DEBCACHE_REMOTES";
}

}  // namespace debcache
