#pragma once
// The metrics in Prometheus' data model: a collectable that sums every
// loop's counters when it is collected, and the text exposition of it.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <string>
#include <vector>

namespace debcache {

class Metrics;

class MetricsCollector final : public prometheus::Collectable {
public:
    explicit MetricsCollector(const Metrics& metrics) : metrics_(metrics) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    const Metrics& metrics_;
};

// Every family as Prometheus' text format 0.0.4.
std::string MetricsText(const Metrics& metrics);

// The Content-Type of that text.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace debcache
