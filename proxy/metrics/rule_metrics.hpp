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

namespace debcache {

// How a request was served.
enum class RequestMode : uint8_t { Hit, Miss, Pass };
inline constexpr size_t requestModes = 3;

// Why a request failed, by class.
enum class FailureCause : uint8_t {
    RemoteUnreachable,  // no answer from the remote: name, connection, protocol
    RemoteStatus,       // the remote answered with a status other than 200
    RemoteCut,          // the remote's body broke off
    BadBody,            // the remote's body is not what its by-hash name says
    ClientGone,         // the client went away before it had the whole answer
    Disk,               // a cache file could not be opened, created, read or written
    Other,
};
inline constexpr size_t failureCauses = 7;

// Why a miss answered 200 was not stored. The road reports each with one
// call to NotStored; the checks on what a body may be add their own reasons
// here.
enum class NotStoredReason : uint8_t {
    RemoteCut,        // the remote's body broke off
    ClientsGone,      // the client, or every client of a shared download, went away
    Disk,             // the file could not be created, written or put in place
    ContentEncoding,  // the remote sent the body encoded
    DigestMismatch,   // the body is not the one its by-hash name or the repository's index says
    Query,            // the request had a query, so the path does not name the body
    TransferCoding,   // the remote sent the body in transfer codings besides chunked
};
inline constexpr size_t notStoredReasons = 7;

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
    std::array<uint64_t, requestModes> sentBytes{};
    uint64_t upstreamBytes = 0;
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

    // A request ended, whatever its result; sentBytes of body went to the client.
    void Served(RequestMode mode, uint64_t sentBytes);
    // A request ended with a failure (after Served).
    void Failed(RequestMode mode, FailureCause cause, std::string_view path, std::string_view text);
    // Body bytes received from the remote for one answer.
    void Upstream(uint64_t bytes);
    // A miss joined the download of another.
    void JoinedHerd();
    void NotStored(NotStoredReason reason);
    // A body of bytes went into the cache under its key, in place of a file
    // of replaced bytes when the key had one (a stale file fetched anew).
    void Stored(uint64_t bytes, std::optional<uint64_t> replaced);
    // An index passed through complete, but the learner will not read it:
    // its queue for the rule's remote was full, or no copy could be kept.
    void IndexDropped();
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
        std::array<LoopCounter, requestModes> sentBytes;
        LoopCounter upstreamBytes;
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

    std::string local_;
    std::string remote_;
    size_t rows_;  // one per loop, then the shared one
    std::unique_ptr<Row[]> row_;

    // Guards failures_. Taken on failures only, never on a request that works.
    mutable std::mutex failuresLock_;
    std::deque<FailureNote> failures_;
};

}  // namespace debcache
