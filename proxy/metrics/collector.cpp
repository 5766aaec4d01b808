/*
 * Turns the proxy's counters into Prometheus families and then into the text a scraper reads.
 * Collect makes the families empty, appends one sample per rule and label value, adds the figures
 * for the cache, the log and the process, and gathers everything in one vector, which MetricsText
 * serializes. Nothing is kept between calls: each one reads the sources again and builds its
 * result from scratch. Metric and label names are an outside interface, since dashboards and
 * alerts refer to them by their text.
 */
#include "proxy/metrics/collector.hpp"

#include <prometheus/text_serializer.h>
#include <sstream>

#include "proxy/metrics/metrics.hpp"
#include "proxy/metrics/process_stats.hpp"
#include "proxy/output.hpp"

namespace debcache {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The list of samples starts empty. A family whose source yields nothing, such as a per-rule one
// when there are no rules, is still returned, just without samples.
MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// A ClientMetric has a separate slot for each metric type, and the serializer reads the one that
// f.type names. The value must therefore go into the matching slot, or the sample would read 0.
// Whatever is not a Counter is written as a gauge, so a histogram or summary family can't be
// filled through here.
void add(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// These two labels tell one rule's series from another's within a family. Two samples with the
// same name and the same labels would be duplicates to Prometheus.
std::vector<ClientMetric::Label> ruleLabels(const RuleMetrics& r) {
    return {{"rule", r.local()}, {"remote", r.remote()}};
}

// Takes the labels by value and extends the copy, so the caller's base set can be used again for
// the next sample. From {rule, remote}, adding mode "hit" gives {rule, remote, mode}, and the
// following call starts from {rule, remote} again.
std::vector<ClientMetric::Label> with(std::vector<ClientMetric::Label> labels, std::string name, std::string_view value) {
    labels.push_back({std::move(name), std::string(value)});
    return labels;
}

}  // namespace

// The per-rule families are made before the loop over the rules because the text format wants each
// metric name once, with its samples together. The loop then appends to them rule by rule; a
// family made inside it would repeat its name for every rule.
std::vector<MetricFamily> MetricsCollector::Collect() const {
    auto requests = family("debcache_requests_total", "Requests by mode (hit, miss, pass), whatever their result.",
                           MetricType::Counter);
    auto inFlight = family("debcache_requests_in_flight", "Requests on their way now, by mode.", MetricType::Gauge);
    auto sent = family("debcache_sent_bytes_total", "Body bytes sent to clients, by mode.", MetricType::Counter);
    auto upstream = family("debcache_upstream_bytes_total", "Body bytes received from the remote.", MetricType::Counter);
    auto answers = family("debcache_answers_total",
                          "Answers by the class of the status the client got (1xx to 5xx, other); a relayed 304 "
                          "or 404 is an answer, not a failure.",
                          MetricType::Counter);
    auto failed = family("debcache_failed_requests_total",
                         "Requests that failed, by cause: remote_unreachable, remote_status, remote_cut, bad_body, "
                         "client_gone, disk, other.",
                         MetricType::Counter);
    auto herd = family("debcache_herd_joined_requests_total",
                       "Misses that joined the download of another request for the same path.", MetricType::Counter);
    auto notStored = family("debcache_bodies_not_stored_total",
                            "Misses answered 200 whose body was not stored in the cache, by reason.",
                            MetricType::Counter);
    auto stored = family("debcache_bodies_stored_total", "Bodies stored in the cache.", MetricType::Counter);
    auto storedBytes = family("debcache_stored_bytes_total", "Bytes of the bodies stored in the cache.",
                              MetricType::Counter);
    auto dropped = family("debcache_indexes_dropped_total",
                          "Indexes that passed through complete but were not read for what they list: the queue "
                          "for the rule's remote was full, or no copy could be kept.",
                          MetricType::Counter);
    auto open = family("debcache_open_connections", "Client connections open now.", MetricType::Gauge);
    auto conns = family("debcache_connections_total", "Client connections accepted.", MetricType::Counter);
    auto refetches = family("debcache_index_refetches_total",
                            "Indexes that a Release named fetched for the table of known files though no client "
                            "asked, by result: fetched (whole, as the Release lists it), failed.",
                            MetricType::Counter);

    for (RuleMetrics* r : metrics_.Rules()) {
        // One copy of the totals serves all of this rule's samples, so the counters are not asked
        // for again between one family and the next.
        const RuleTotals t = r->Totals();
        const auto labels = ruleLabels(*r);
        // The index is both the array position and the enum value, so the enumerators must run
        // from 0 without gaps up to the count. Combinations still at zero are written too: a
        // series then exists before its first event, and a rate over it sees the step from 0 to 1.
        for (size_t m = 0; m < requestModes; ++m) {
            const auto mode = Label(static_cast<RequestMode>(m));
            add(requests, with(labels, "mode", mode), static_cast<double>(t.requests[m]));
            add(inFlight, with(labels, "mode", mode), static_cast<double>(t.inFlight[m]));
            add(sent, with(labels, "mode", mode), static_cast<double>(t.sentBytes[m]));
        }
        // Prometheus samples are doubles, which hold whole numbers exactly up to 2^53. A byte
        // count stays exact up to about 9 * 10^15, roughly 9 petabytes, and is rounded beyond
        // that.
        add(upstream, labels, static_cast<double>(t.upstreamBytes));
        for (size_t c = 0; c < statusClasses; ++c)
            add(answers, with(labels, "status", StatusClassLabel(c)), static_cast<double>(t.answers[c]));
        for (size_t c = 0; c < failureCauses; ++c)
            add(failed, with(labels, "cause", Label(static_cast<FailureCause>(c))), static_cast<double>(t.failed[c]));
        add(herd, labels, static_cast<double>(t.herdJoins));
        for (size_t n = 0; n < notStoredReasons; ++n)
            add(notStored, with(labels, "reason", Label(static_cast<NotStoredReason>(n))),
                static_cast<double>(t.notStored[n]));
        add(stored, labels, static_cast<double>(t.storedFiles));
        add(storedBytes, labels, static_cast<double>(t.storedBytes));
        add(dropped, labels, static_cast<double>(t.droppedIndexes));
        add(open, labels, static_cast<double>(t.openConnections));
        add(conns, labels, static_cast<double>(t.connections));
        add(refetches, with(labels, "result", "fetched"), static_cast<double>(t.refetched));
        add(refetches, with(labels, "result", "failed"), static_cast<double>(t.refetchesFailed));
    }

    // Files, bytes and the counted flag come from a single call. The directory is shared by the
    // rules, so these samples carry no rule label.
    const auto cache = metrics_.Cache();
    auto cacheFiles = family("debcache_cache_files", "Files in the cache directory.", MetricType::Gauge);
    add(cacheFiles, {}, static_cast<double>(cache.files));
    auto cacheBytes = family("debcache_cache_bytes", "Bytes of the files in the cache directory.", MetricType::Gauge);
    add(cacheBytes, {}, static_cast<double>(cache.bytes));
    auto cacheCounted = family("debcache_cache_counted",
                               "1 once the files that the cache directory held at start are counted, else 0.",
                               MetricType::Gauge);
    add(cacheCounted, {}, cache.counted ? 1 : 0);
    // Under a cap or a floor only.
    std::vector<MetricFamily> boundFamilies;
    const auto bounds = metrics_.Bounds();
    if (bounds.cap > 0) {
        auto cap = family("debcache_cache_max_bytes", "The cap on the bytes in the cache directory (DEBCACHE_CACHE_MAX).",
                          MetricType::Gauge);
        add(cap, {}, static_cast<double>(bounds.cap));
        boundFamilies.push_back(std::move(cap));
    }
    // Each reason appears only while its own limit is set. With cap 0, a minFree above 0 and
    // keepSuperseded unset, both families hold the single sample min_free, and
    // debcache_cache_max_bytes is absent altogether.
    if (bounds.bounded) {
        auto evictions = family("debcache_evictions_total", "Cache files evicted, by reason.", MetricType::Counter);
        auto evicted = family("debcache_evicted_bytes_total", "Bytes of the cache files evicted, by reason.",
                              MetricType::Counter);
        if (bounds.cap > 0) {
            add(evictions, {{"reason", "cache_max"}}, static_cast<double>(bounds.evictedForCap));
            add(evicted, {{"reason", "cache_max"}}, static_cast<double>(bounds.evictedBytesForCap));
        }
        if (bounds.minFree > 0) {
            add(evictions, {{"reason", "min_free"}}, static_cast<double>(bounds.evictedForFloor));
            add(evicted, {{"reason", "min_free"}}, static_cast<double>(bounds.evictedBytesForFloor));
        }
        if (bounds.keepSuperseded) {
            add(evictions, {{"reason", "superseded"}}, static_cast<double>(bounds.evictedSuperseded));
            add(evicted, {{"reason", "superseded"}}, static_cast<double>(bounds.evictedBytesSuperseded));
        }
        boundFamilies.push_back(std::move(evictions));
        boundFamilies.push_back(std::move(evicted));
    }

    auto logDropped = family("debcache_log_lines_dropped_total",
                             "Lines for standard output (the access log) that never reached it: written while its "
                             "reader did not keep up and the queue was full, or after the reader had gone.",
                             MetricType::Counter);
    add(logDropped, {}, static_cast<double>(StdoutLinesDropped()));

    // The process_ names carry no debcache prefix because they are the customary ones of
    // Prometheus client libraries, which ready-made dashboards look for.
    const ProcessStats p = ReadProcessStats();
    auto cpu = family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter);
    add(cpu, {}, p.cpuSeconds);
    auto rss = family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
    add(rss, {}, static_cast<double>(p.residentBytes));
    auto vsz = family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
    add(vsz, {}, static_cast<double>(p.virtualBytes));
    auto fds = family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
    add(fds, {}, static_cast<double>(p.openFds));
    auto maxFds = family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
    add(maxFds, {}, static_cast<double>(p.maxFds));
    auto started = family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          MetricType::Gauge);
    add(started, {}, p.startTime);

    // The information sits in the label, and the constant 1 lets a query multiply another series
    // by this one to attach the version to it.
    auto build = family("debcache_build_info", "The version of debcache that runs; always 1.", MetricType::Gauge);
    add(build, {{"version", DEBCACHE_VERSION}}, 1);

    // A new family has to be listed here as well as made and filled, or it never reaches the
    // scraper. The families are moved from, so no sample can be added to them below this point.
    std::vector<MetricFamily> all{std::move(requests),   std::move(inFlight),   std::move(sent),       std::move(upstream),
            std::move(answers),    std::move(failed),     std::move(herd),       std::move(notStored),
            std::move(stored),     std::move(storedBytes), std::move(dropped),   std::move(open),
            std::move(conns),      std::move(refetches),  std::move(cacheFiles), std::move(cacheBytes),
            std::move(cacheCounted), std::move(logDropped), std::move(cpu),      std::move(rss),
            std::move(vsz),        std::move(fds),        std::move(maxFds),     std::move(started),
            std::move(build)};
    // These come last because their number varies: none without limits, up to three with a cap.
    for (auto& f : boundFamilies) all.push_back(std::move(f));
    return all;
}

std::string MetricsText(const Metrics& metrics) {
    std::ostringstream out;
    // The temporary collector lives until the end of this statement, and Collect returns its
    // families by value, so the serializer works on data of its own.
    prometheus::TextSerializer().Serialize(out, MetricsCollector(metrics).Collect());
    return out.str();
}

}  // namespace debcache
