#pragma once
// Route: the remote that one request goes to, with everything the road
// names it by. A plain rule has one route for all its requests; a rule
// remote=* makes one per request from the host the request names and the
// entry of its list that admits it.

#include <optional>
#include <string>

#include "proxy/error.hpp"
#include "proxy/remote.hpp"

namespace debcache {

class RemoteList;
class RuleMetrics;
struct URL;

struct Route {
    // The remote as the access log and the trust name it: a plain rule's
    // remote as written; for remote=* the host as the client named it
    // (lower case, a port other than 80 kept), behind "https://" when the
    // entry fetches it over TLS, just as a plain rule with that remote
    // would write it.
    std::string remote;
    // The scheme and host of every upstream URL, or why there is none.
    Result<Remote> origin;
    // What the cache keys begin with: empty for a plain rule, whose keys
    // are those of the path alone; for remote=* the host (as in remote,
    // without a scheme), so that one path on two hosts is two files.
    std::string keyHost;
    // The counters of the rule, or of the entry, when the metrics are on.
    RuleMetrics* metrics = nullptr;
    // Where redirects may lead: nullptr for anywhere (a plain rule), else
    // only to hosts on this list.
    const RemoteList* list = nullptr;

    // Why a redirect may not lead to next, or nullopt when it may: on
    // list, matched as a request's host would be.
    std::optional<std::string> RefusedHop(const URL& next) const;
};

}  // namespace debcache
