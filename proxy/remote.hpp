#pragma once
// A rule's remote, read once: the scheme and host that every upstream URL
// of the rule carries. The rule keeps the remote's text as written for its
// lines on standard output; this is what the text means.

#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

struct Remote {
    std::string scheme = "http";  // "http" or "https"
    std::string host;             // as a URL carries it: "name", "name:port", "[v6]:port"
};

// Reads HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT] (the scheme
// in any case, one trailing "/" allowed). A bare host is taken as it is,
// so a host that no URL can carry fails where the request is built. Any
// other scheme, and a path, query or userinfo, is an error that names the
// remote.
Result<Remote> ParseRemote(std::string_view text);

}  // namespace debcache
