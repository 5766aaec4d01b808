#pragma once
// The metrics listener: GET /metrics for Prometheus, GET / for a person.
// Its requests are answered here alone: they reach no remote and leave no
// access-log line.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "proxy/http/http_server.hpp"

namespace debcache {

class Metrics;

class MetricsServer final : public Handler {
public:
    explicit MetricsServer(const Metrics& metrics) : metrics_(metrics) {}
    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& r) override;

private:
    const Metrics& metrics_;
};

// Serves the process's metrics on addr ("host:port") from the event loops,
// and closes a minute of their history at each full minute. A listener that
// cannot be opened, or fails for good, ends the process with
// "panic: DEBCACHE_METRICS: ..." and status 2.
void StartMetricsListener(std::string addr);

}  // namespace debcache
