#pragma once
// The requests of a rule that are on their way now, read off debcache's
// metrics listener. The access log writes each request's line only once the
// request is done, so this is how a test sees the requests that have
// reached the proxy and not yet ended (a herd's clients waiting for its
// leader's answer, a hit that holds its file).

#include <cstddef>
#include <string>
#include <string_view>

namespace debcache {

// debcache_requests_in_flight of the rule listening on 127.0.0.1:rulePort,
// in mode ("hit", "miss", "pass"), scraped from 127.0.0.1:metricsPort; 0
// when the scrape fails.
size_t RequestsInFlight(int metricsPort, int rulePort, std::string_view mode);

}  // namespace debcache
