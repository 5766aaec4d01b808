#pragma once
// The counters of one rule. Each event loop counts in a row of its own, so
// the request's road never shares a cache line or an atomic read-modify-write
// with another loop; a scrape sums the rows.

#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/request_outcome.hpp"

namespace debcache {

// Answers by the class of their status: 1xx to 5xx, and other (600 to 999).
inline constexpr size_t statusClasses = 6;
size_t StatusClassOf(int status);
std::string_view StatusClassLabel(size_t statusClass);

std::string_view Label(RequestMode m);
std::string_view Label(FailureCause c);
std::string_view Label(NotStoredReason r);

// A count written by one thread and read by any: its writer adds with a
// plain load and store (no locked instruction), readers load it. A row that
// several threads share (callers outside the event loops) adds atomically.
class LoopCounter {
public:
    void add(uint64_t n, bool shared) {
        if (shared)
            v_.fetch_add(n, std::memory_order_relaxed);
        else
            v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_{0};
};

// A rule's counters summed over the loops.
struct RuleTotals {
    std::array<uint64_t, requestModes> requests{};
    std::array<uint64_t, requestModes> inFlight{};  // started and not yet ended
    std::array<uint64_t, requestModes> sentBytes{};
    uint64_t upstreamBytes = 0;
    std::array<uint64_t, statusClasses> answers{};
    std::array<uint64_t, failureCauses> failed{};
    uint64_t herdJoins = 0;
    std::array<uint64_t, notStoredReasons> notStored{};
    uint64_t connections = 0;  // accepted since start
    uint64_t openConnections = 0;
    uint64_t storedFiles = 0;  // bodies put in the cache
    uint64_t storedBytes = 0;
    uint64_t replacedFiles = 0;  // stored files that took the place of an older one
    uint64_t replacedBytes = 0;  // the older ones' bytes
    // Indexes fetched for the learner that no client asked for, by whether
    // they came whole as their Release lists them.
    uint64_t refetched = 0;
    uint64_t refetchesFailed = 0;
    uint64_t droppedIndexes = 0;  // indexes that passed but were not read
};

// One failed request, as the status page lists it.
struct FailureNote {
    std::chrono::system_clock::time_point when;
    RequestMode mode = RequestMode::Miss;
    FailureCause cause = FailureCause::Other;
    std::string path;  // as the client asked for it, cut short: outside input
    std::string text;  // the access log's text of the failure, cut short
};

class RuleMetrics {
public:
    // loops: how many event loops may count.
    RuleMetrics(std::string local, std::string remote, size_t loops);

    // The rule's local address as written, and its remote.
    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

    // A request started its road.
    void Started(RequestMode mode);
    // A request for path ended, with sentBytes of body sent to its client:
    // its mode, its status, its failure, its store, all from its outcome.
    void Count(const RequestOutcome& outcome, std::string_view path, uint64_t sentBytes);
    // What became of a body meant for the cache (a herd's fill, once for
    // all its clients; a request's own store comes with its outcome), and
    // of the copy of an index for the learner.
    void Count(const StoreResult& store);
    // Body bytes received from the remote for one answer.
    void Upstream(uint64_t bytes);
    void ConnectionOpened();
    void ConnectionClosed();
    // An index that a Release named was fetched for the learner (fetched:
    // it came whole, with the Release's digest), or failed to be.
    void Refetched(bool fetched);

    RuleTotals Totals() const;
    // The latest failures, newest first.
    std::vector<FailureNote> RecentFailures() const;

    static constexpr size_t keptFailures = 20;
    // Bytes kept of a failure's path and of its cause, each (see ShortText):
    // a client's path may be a MiB long.
    static constexpr size_t keptBytes = 300;

private:
    struct alignas(64) Row {
        std::array<LoopCounter, requestModes> requests;
        std::array<LoopCounter, requestModes> started;
        std::array<LoopCounter, requestModes> sentBytes;
        LoopCounter upstreamBytes;
        std::array<LoopCounter, statusClasses> answers;
        std::array<LoopCounter, failureCauses> failed;
        LoopCounter herdJoins;
        std::array<LoopCounter, notStoredReasons> notStored;
        LoopCounter opened;
        LoopCounter closed;
        LoopCounter storedFiles;
        LoopCounter storedBytes;
        LoopCounter replacedFiles;
        LoopCounter replacedBytes;
        LoopCounter refetched;
        LoopCounter refetchesFailed;
        LoopCounter droppedIndexes;
    };
    struct Mine {
        Row& row;
        bool shared;
    };
    // The calling thread's row: its loop's, or the one shared by the rest.
    Mine mine();
    void failed(RequestMode mode, FailureCause cause, std::string_view path, std::string_view text);

    std::string local_;
    std::string remote_;
    size_t rows_;  // one per loop, then the shared one
    std::unique_ptr<Row[]> row_;

    // Guards failures_. Taken on failures only, never on a request that works.
    mutable std::mutex failuresLock_;
    std::deque<FailureNote> failures_;
};

}  // namespace debcache
