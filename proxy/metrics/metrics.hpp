#pragma once
// The process's metrics: the counters of every rule, what cache/ holds, and
// the last hour of requests minute by minute. Made when the metrics
// listener is asked for; without it no rule counts anything.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxy/metrics/rule_metrics.hpp"

namespace debcache {

// Requests of one minute, by mode.
struct MinuteCounts {
    std::chrono::system_clock::time_point start;
    std::array<uint64_t, requestModes> requests{};
};

class Metrics {
public:
    static Metrics& Get();

    // A rule's counters, kept until the process ends.
    RuleMetrics* AddRule(std::string local, std::string remote);
    // Every rule, in the order added.
    std::vector<RuleMetrics*> Rules() const;

    // Counts the files in dir and their bytes, in a thread of its own, at
    // once and then every rescanEvery (files removed by hand while running
    // drop out then); the bodies the rules store are added as they report
    // them.
    void StartCacheScan(std::string dir);
    struct CacheReading {
        uint64_t files = 0;
        uint64_t bytes = 0;
        bool counted = false;  // the first scan is complete
    };
    CacheReading Cache() const;

    // The cache's bounds, when it has a cap: the cap, what it holds now
    // (the files and the stores under way), and what eviction took.
    struct BoundsReading {
        bool bounded = false;  // a cap, a floor or a time to keep superseded files is set
        uint64_t cap = 0;      // 0: no cap
        uint64_t used = 0;
        uint64_t minFree = 0;  // 0: no floor
        uint64_t evictedForCap = 0, evictedBytesForCap = 0;
        uint64_t evictedForFloor = 0, evictedBytesForFloor = 0;
        bool keepSuperseded = false;  // DEBCACHE_KEEP_SUPERSEDED is set
        uint64_t evictedSuperseded = 0, evictedBytesSuperseded = 0;
    };
    // Who reads them: the store, which this room may not see.
    void SetBounds(std::function<BoundsReading()> read) { bounds_ = std::move(read); }
    BoundsReading Bounds() const { return bounds_ ? bounds_() : BoundsReading{}; }
    static constexpr std::chrono::minutes rescanEvery{10};

    // Closes the minute that ends now: what each rule served since the
    // last call becomes the newest minute of its history.
    void CloseMinute(std::chrono::system_clock::time_point now);
    // The last hour of rule i, oldest first, and the minute under way.
    std::vector<MinuteCounts> History(size_t rule) const;

    static constexpr size_t historyMinutes = 60;

    std::chrono::system_clock::time_point startTime() const { return start_; }

private:
    Metrics();

    const std::chrono::system_clock::time_point start_;
    std::function<BoundsReading()> bounds_;  // set before the listener starts

    // Guards rules_ (the RuleMetrics themselves are never destroyed).
    mutable std::mutex rulesLock_;
    std::vector<std::unique_ptr<RuleMetrics>> rules_;

    // What the scans found, and the bodies stored by then.
    struct Scanned {
        uint64_t files = 0, bytes = 0;
        uint64_t storedFiles = 0, storedBytes = 0;  // the rules' totals when the scan began
        bool counted = false;
    };
    // Guards scanned_.
    mutable std::mutex scanLock_;
    Scanned scanned_;
    // What the rules' stores changed in cache/ so far (files, bytes), summed.
    std::pair<uint64_t, uint64_t> storedSoFar() const;

    struct RuleHistory {
        std::vector<MinuteCounts> minutes;  // oldest first, at most historyMinutes
        std::array<uint64_t, requestModes> atClose{};  // totals when the last minute closed
        std::chrono::system_clock::time_point closed;
    };
    // Guards history_.
    mutable std::mutex historyLock_;
    std::vector<RuleHistory> history_;  // by rule index
};

}  // namespace debcache
