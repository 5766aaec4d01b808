/*
 * Counts what one rule's requests, stores and connections did, in rows of counters that are summed
 * only when somebody reads them. A counting method first asks mine() for the calling thread's row
 * and adds there, passing on whether that row is shared. Totals() walks the rows without a lock,
 * so its figures are not one instant's snapshot, and the order in which it reads them matters.
 * Recent failures are kept apart, in a short list under a mutex. The labels turn the enums and
 * status classes into text.
 */
#include "proxy/metrics/rule_metrics.hpp"

#include "proxy/event_loops.hpp"
#include "proxy/metrics/short_text.hpp"

namespace debcache {

// The switch has no default, so a compiler can warn when a new mode lacks a label; the return
// after it only catches values outside the enum.
std::string_view Label(RequestMode m) {
    switch (m) {
        case RequestMode::Hit: return "hit";
        case RequestMode::Miss: return "miss";
        case RequestMode::Pass: return "pass";
    }
    return "pass";
}

std::string_view Label(FailureCause c) {
    switch (c) {
        case FailureCause::RemoteUnreachable: return "remote_unreachable";
        case FailureCause::RemoteStatus: return "remote_status";
        case FailureCause::RemoteCut: return "remote_cut";
        case FailureCause::BadBody: return "bad_body";
        case FailureCause::ClientGone: return "client_gone";
        case FailureCause::Disk: return "disk";
        case FailureCause::Other: return "other";
    }
    return "other";
}

std::string_view Label(NotStoredReason r) {
    switch (r) {
        case NotStoredReason::RemoteCut: return "remote_cut";
        case NotStoredReason::ClientsGone: return "clients_gone";
        case NotStoredReason::Disk: return "disk";
        case NotStoredReason::ContentEncoding: return "content_encoding";
        case NotStoredReason::DigestMismatch: return "digest_mismatch";
        case NotStoredReason::Query: return "query";
        case NotStoredReason::TransferCoding: return "transfer_coding";
        case NotStoredReason::Private: return "private";
    }
    return "disk";
}

// The index of a status's class: 404 gives 404 / 100 - 1 = 3, which is "4xx" in the table below.
// Anything outside 100 to 599 falls into the last class, "other", so the result is always a valid
// index.
size_t StatusClassOf(int status) {
    if (status >= 100 && status < 600) return static_cast<size_t>(status / 100 - 1);
    return statusClasses - 1;
}

std::string_view StatusClassLabel(size_t statusClass) {
    // The order must match the indexes StatusClassOf returns.
    static constexpr std::string_view labels[statusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
    return labels[statusClass < statusClasses ? statusClass : statusClasses - 1];
}

// One row per loop and one more for other threads. Members are initialised in the order they are
// declared, so rows_ must be declared before row_, whose size it gives.
RuleMetrics::RuleMetrics(std::string local, std::string remote, size_t loops)
    : local_(std::move(local)), remote_(std::move(remote)), rows_(loops + 1), row_(new Row[rows_]) {}

RuleMetrics::Mine RuleMetrics::mine() {
    EventLoop* loop = EventLoops::current();
    // With 4 loops there are 5 rows: loops 0 to 3 get their own, and row 4 serves threads that run
    // no loop, or a loop with a higher index.
    if (loop && loop->index + 1 < rows_) return {row_[loop->index], false};
    return {row_[rows_ - 1], true};
}

void RuleMetrics::Started(RequestMode mode) {
    auto [row, shared] = mine();
    row.started[static_cast<size_t>(mode)].add(1, shared);
}

// Each request must have gone through Started with the same mode, since Totals takes the requests
// under way as starts less the ones counted here.
void RuleMetrics::Count(const RequestOutcome& outcome, std::string_view path, uint64_t sentBytes) {
    auto [row, shared] = mine();
    const auto m = static_cast<size_t>(outcome.mode);
    row.requests[m].add(1, shared);
    if (sentBytes) row.sentBytes[m].add(sentBytes, shared);
    // A connection that ended without a status line got no answer.
    if (outcome.status != 0) row.answers[StatusClassOf(outcome.status)].add(1, shared);
    if (outcome.joinedHerd) row.herdJoins.add(1, shared);
    if (outcome.failure) failed(outcome.mode, *outcome.failure, path, outcome.LogEnd());
    Count(outcome.store);
}

void RuleMetrics::Count(const StoreResult& store) {
    auto [row, shared] = mine();
    if (store.stored) {
        row.storedFiles.add(1, shared);
        row.storedBytes.add(store.bytes, shared);
        // Replacing a body of 100 bytes by one of 120 adds 1 file and 120 bytes stored, 1 file and
        // 100 bytes replaced: a net change of no file and 20 bytes.
        if (store.replaced) {
            row.replacedFiles.add(1, shared);
            row.replacedBytes.add(*store.replaced, shared);
        }
    } else if (store.notStored) {
        row.notStored[static_cast<size_t>(*store.notStored)].add(1, shared);
    }
    if (store.indexDropped) row.droppedIndexes.add(1, shared);
}

void RuleMetrics::failed(RequestMode mode, FailureCause cause, std::string_view path, std::string_view text) {
    auto [row, shared] = mine();
    row.failed[static_cast<size_t>(cause)].add(1, shared);
    // Built before the lock is taken, so that the lock covers only the change to the list.
    FailureNote note{std::chrono::system_clock::now(), mode, cause, ShortText(path, keptBytes),
                     ShortText(text, keptBytes)};
    std::lock_guard lock(failuresLock_);
    failures_.push_front(std::move(note));
    if (failures_.size() > keptFailures) failures_.pop_back();
}

void RuleMetrics::Upstream(uint64_t bytes) {
    if (bytes == 0) return;
    auto [row, shared] = mine();
    row.upstreamBytes.add(bytes, shared);
}

void RuleMetrics::ConnectionOpened() {
    auto [row, shared] = mine();
    row.opened.add(1, shared);
}

// May run on another thread than the opening did, so only sums over all rows give a meaningful
// difference.
void RuleMetrics::ConnectionClosed() {
    auto [row, shared] = mine();
    row.closed.add(1, shared);
}

void RuleMetrics::Refetched(bool fetched) {
    auto [row, shared] = mine();
    (fetched ? row.refetched : row.refetchesFailed).add(1, shared);
}

RuleTotals RuleMetrics::Totals() const {
    RuleTotals t;
    // Closings first: a connection seen closed was opened before, so the
    // openings read afterwards count it too, and the difference never
    // goes below the truth while loops go on counting.
    uint64_t closed = 0;
    for (size_t i = 0; i < rows_; ++i) closed += row_[i].closed.get();
    for (size_t i = 0; i < rows_; ++i) {
        const Row& r = row_[i];
        for (size_t m = 0; m < requestModes; ++m) {
            t.requests[m] += r.requests[m].get();
            t.sentBytes[m] += r.sentBytes[m].get();
        }
        t.upstreamBytes += r.upstreamBytes.get();
        for (size_t c = 0; c < statusClasses; ++c) t.answers[c] += r.answers[c].get();
        for (size_t c = 0; c < failureCauses; ++c) t.failed[c] += r.failed[c].get();
        t.herdJoins += r.herdJoins.get();
        for (size_t n = 0; n < notStoredReasons; ++n) t.notStored[n] += r.notStored[n].get();
        t.connections += r.opened.get();
        t.storedFiles += r.storedFiles.get();
        t.storedBytes += r.storedBytes.get();
        t.replacedFiles += r.replacedFiles.get();
        t.replacedBytes += r.replacedBytes.get();
        t.refetched += r.refetched.get();
        t.refetchesFailed += r.refetchesFailed.get();
        t.droppedIndexes += r.droppedIndexes.get();
    }
    t.openConnections = t.connections > closed ? t.connections - closed : 0;
    // Starts after the ends, for the same reason as the connections.
    for (size_t m = 0; m < requestModes; ++m) {
        uint64_t started = 0;
        for (size_t i = 0; i < rows_; ++i) started += row_[i].started[m].get();
        // With 7 started and 5 finished, 2 are in flight. The test keeps the unsigned difference
        // from wrapping around.
        t.inFlight[m] = started > t.requests[m] ? started - t.requests[m] : 0;
    }
    return t;
}

// Newest first, as a copy the caller can read without the lock.
std::vector<FailureNote> RuleMetrics::RecentFailures() const {
    std::lock_guard lock(failuresLock_);
    return {failures_.begin(), failures_.end()};
}

}  // namespace debcache
