#pragma once
// The header lines of one upstream request, made from the client's header
// map: what is forwarded as it came, what is never sent, and what the
// upstream client adds of its own.

#include <string>

#include "proxy/header.hpp"
#include "proxy/upstream/curl_handles.hpp"
#include "proxy/url.hpp"

namespace debcache {

// One request of a redirect chain.
struct Hop {
    URL url;
    bool dropSensitive = false;  // once the chain left the first host's domain
    std::string referer;
};

// The lines for hop from the client's header map in. addedGzip tells
// whether Accept-Encoding: gzip is ours (so the answer is ours to decode).
Slist BuildHeaders(const Hop& hop, const Header& in, bool& addedGzip);

}  // namespace debcache
