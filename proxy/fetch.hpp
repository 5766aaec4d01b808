#pragma once
// Fetch: one request's road. ServeHTTP builds it once, with everything the
// road needs to know of the request (its key, its path, its cache file, its
// herd key, its mode, whether its answer may be stored); each step is a
// member, and the road ends in a RequestOutcome that the access log and the
// metrics read.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "proxy/cache/herd.hpp"
#include "proxy/cache/index_copies.hpp"
#include "proxy/cache/open_files.hpp"
#include "proxy/error.hpp"
#include "proxy/request_outcome.hpp"
#include "proxy/route.hpp"

namespace debcache {

class CacheFileWriter;
class Proxy;
class ResponseWriter;
class RuleMetrics;
class UpstreamResponse;
struct Request;

// The names of one cache entry: what the store's tail needs, and what a
// herd's filler keeps after the request that led it is gone.
struct CacheEntry {
    std::string key;   // the cache key of the route's host and the decoded path
    std::string path;  // the decoded request path
    std::string file;  // the cache file of the key
};

// A shared transfer of an index that passes through: its body is never
// stored, and goes into the index's last good copy when copies is set.
struct PassingIndex {
    IndexCopies* copies = nullptr;
    IndexCopyHead head;
};

// A fetch that failed before anything was relayed: the text of the 500
// answer its client gets, and the error logged with its class. abandon: no
// status line can carry the answer, and the connection just ends.
struct FetchFailure {
    FetchFailure(FailureCause cause, Error logged, std::string answer)
        : answer(std::move(answer)), cause(cause), logged(std::move(logged)) {}
    std::string answer;
    FailureCause cause;
    Error logged;
    bool abandon = false;
    // The body that was to be stored, and why it was not.
    std::optional<NotStoredReason> notStored;
};

class Fetch {
public:
    // route: the remote of the request, which outlives the Fetch.
    Fetch(Proxy& proxy, const Route& route, ResponseWriter& w, const Request& r);
    ~Fetch();
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    // The road, top to bottom; ends once the answer is written.
    boost::asio::awaitable<void> Run();
    const RequestOutcome& outcome() const { return outcome_; }

private:
    // A miss or pass-through of its own: one upstream request for it alone.
    boost::asio::awaitable<void> fetchAlone();
    // The request up to the upstream head and the status of the cache
    // file. largeReads: the body goes to a fill, which takes it as it comes.
    boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, FetchFailure>> requestUpstream(
        bool largeReads);
    // Relays an answer that is no herd's, storing it when it may be.
    boost::asio::awaitable<void> relay(UpstreamResponse& up);
    // A miss that leads or joins the herd of its herd key.
    boost::asio::awaitable<void> fetchShared();
    // The leader's fetch on the loop that runs its upstream side: asks the
    // remote and, once the head is in, starts the fill that the leader
    // follows (its filler on that loop), or fails before any of it.
    boost::asio::awaitable<std::optional<FetchFailure>> leadFill(std::shared_ptr<Fill> fill, Herds::Lead lead);
    // The leader of a pass-through's shared transfer: the body straight to
    // its own client, and into the fill's window for those that follow;
    // when its client goes, on to the followers alone.
    boost::asio::awaitable<void> relayShared(Fill& fill, Wakeup& me, Herds::Seat& seat);
    // One client of a herd: the file to the client as it grows.
    boost::asio::awaitable<void> follow(Fill& fill, Wakeup& me);
    // The leader of a piped fill: the bytes to the client as they come.
    boost::asio::awaitable<void> followPipe(Fill& fill, Wakeup& me);
    // Whether the request's index path keeps a last good copy.
    bool keepsCopies() const;
    // A status of a mirror that is down or overloaded, which a copy answers.
    static bool failingStatus(int status);
    // What a copy keeps of the answer with header h, received now.
    static IndexCopyHead copyHeadOf(const Header& h);
    // The copy of the request's index path, when there is one young enough
    // to answer for a remote that failed.
    std::optional<IndexCopy> usableCopy();
    // Answers from copy for a remote that failed with cause: 200 (or 304
    // when the copy satisfies the request's conditions), marked stale.
    boost::asio::awaitable<void> answerFromCopy(IndexCopy& copy, const std::string& cause);
    // Answers a hit from its opened file.
    boost::asio::awaitable<void> fetchFromCache();

    // The failure before any status: a 500 with the cause as its body.
    boost::asio::awaitable<void> failBefore(const FetchFailure& f);
    // A relay that stops part-way: the client must see a cut-off body,
    // never one that looks complete.
    void cut(FailureCause cause, const Error& e);
    // A failure after the status line is out, logged as "failed to copy".
    void copyFailed(FailureCause cause, const Error& e);
    // The status line, with its status kept for the outcome.
    void writeHeader(int status);

    Proxy& proxy_;
    const Route& route_;
    ResponseWriter& w_;
    const Request& r_;
    RuleMetrics* metrics_;
    CacheEntry entry_;
    // A miss whose answer the key names (the target has no query).
    bool store_ = false;
    // A miss with a query: its 200 goes to its client only.
    bool query_ = false;
    // What lies under the key that the cache did not make, and so must not
    // replace: why the answer is not stored.
    std::optional<std::string> foreign_;
    std::optional<std::string> herdKey_;
    // The cache file's path is a directory, which no file can replace.
    bool fileIsDir_ = false;
    // A hit's opened file.
    std::optional<Result<OpenFiles::File>> hit_;
    // The copy that a pass-through's 200 answer is written into.
    std::unique_ptr<IndexCopyWriter> copy_;
    // The copy that answers for a shared transfer's failing status, and
    // that status, as the access line tells it.
    std::optional<IndexCopy> staleCopy_;
    std::string staleCause_;
    // A pass-through's shared transfer, once its head is in: its place in
    // the herds, the answer, and what its body feeds.
    struct SharedPass {
        Herds::Lead lead;
        std::unique_ptr<UpstreamResponse> up;
        PassingIndex passing;
    };
    std::optional<SharedPass> sharedPass_;
    RequestOutcome outcome_;
};

}  // namespace debcache
