#pragma once
// Proxy: the object behind one rule. It holds the remote host requests are
// forwarded to, the shared upstream client, and the cache index with its lock.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "proxy/cache/herd.hpp"
#include "proxy/cache/open_files.hpp"
#include "proxy/error.hpp"
#include "proxy/http/http_server.hpp"
#include "proxy/remote.hpp"

namespace debcache {

class CacheFileWriter;
class Client;
class RuleMetrics;
class UpstreamResponse;

// A fetch that failed before anything was relayed: the text of the 500
// answer its client gets, and the error logged. abandon: no status line can
// carry the answer, and the connection just ends.
struct FetchFailure {
    std::string answer;
    Error logged;
    bool abandon = false;
};

class Proxy final : public Handler {
public:
    // Host (and optional :port) of the remote repository, exactly as the rule
    // gives it. Empty until Run starts; only read afterwards.
    std::string remote;
    // What remote means: the scheme and host of every upstream URL, or why
    // it cannot be used (each forwarded request then fails with it). Set
    // with remote.
    Result<Remote> origin;
    // The upstream client, shared by every Proxy of the process.
    Client* cli = nullptr;
    // The cache index: keys whose files are known to be complete in cache/.
    std::unordered_set<std::string> cache;
    // Guards cache, and nothing else.
    std::mutex cacheLock;
    // The misses being fetched and stored that a later miss of the same key
    // joins.
    Herds herds;
    // The rule's counters, when the metrics listener is on; nullptr otherwise.
    RuleMetrics* metrics = nullptr;

    // Records remote and serves HTTP on local until the process ends. A
    // listener that cannot be opened, or fails for good, ends the process
    // with "panic: ..." and status 2.
    boost::asio::awaitable<void> Run(std::string local, std::string remote);
    // Starts Run as a concurrent task on the event loops and returns at once.
    void StartRun(std::string local, std::string remote);

    // Handles one request: picks pass-through, hit or miss, writes the
    // access-log line around the work.
    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& r) override;
    void ConnectionOpened() override;
    void ConnectionClosed() override;

    // Index operations; each holds cacheLock for its duration only.
    bool isCached(const std::string& key);
    void addToCache(const std::string& key);

private:
    boost::asio::awaitable<Result<>> fetchFromRemote(ResponseWriter& w, const Request& r, bool store);
    // A miss or pass-through of its own: one upstream request for it alone.
    boost::asio::awaitable<Result<>> fetchAlone(ResponseWriter& w, const Request& r, bool store);
    // The request up to the upstream head and the status of the cache
    // file. largeReads: the body goes to a fill, which takes it as it comes.
    boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, FetchFailure>> requestUpstream(
        const Request& r, const std::string& file, bool& isDir, bool largeReads);
    // The same for a client's own relay: a failure has sent its 500.
    boost::asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> startFetch(ResponseWriter& w, const Request& r,
                                                                                const std::string& file, bool& isDir);
    // Relays an answer that is no herd's, storing it under key when store
    // is true and the answer may be stored.
    boost::asio::awaitable<Result<>> relayOwn(ResponseWriter& w, UpstreamResponse& up, bool store,
                                              const std::string& file, bool isDir, const std::string& key,
                                              std::string_view path);
    // Relays the answer, storing it in cacheFile (if any) under key, once
    // the body proved to be what path's name and the indexes say.
    boost::asio::awaitable<Result<>> relay(ResponseWriter& w, UpstreamResponse& up, CacheFileWriter* cacheFile,
                                           const std::string& key, std::string_view path);
    // A miss that leads or joins the herd of hkey.
    boost::asio::awaitable<Result<>> fetchShared(ResponseWriter& w, const Request& r, const std::string& hkey);
    // The leader's fetch on the loop that runs its upstream side: asks the
    // remote and, once the head is in, starts the fill that the leader
    // follows (its filler on that loop), or fails before any of it.
    boost::asio::awaitable<std::expected<void, FetchFailure>> leadFill(const Request& r, std::shared_ptr<Fill> fill,
                                                                       const std::string& hkey);
    // The shared transfer: the upstream body into the cache file.
    boost::asio::awaitable<void> fillFrom(std::string hkey, std::string key, std::string path,
                                          std::shared_ptr<Fill> fill, std::unique_ptr<UpstreamResponse> up,
                                          CacheFileWriter* writer);
    // The transfer of an answer that is not stored: its body through the
    // fill's memory to the leader.
    boost::asio::awaitable<void> pipeFrom(std::shared_ptr<Fill> fill, std::unique_ptr<UpstreamResponse> up);
    // One client of a herd: the file to the client as it grows.
    boost::asio::awaitable<Result<>> follow(ResponseWriter& w, Fill& fill, Wakeup& me, const std::string& file);
    // The leader of a piped fill: the bytes to the client as they come.
    boost::asio::awaitable<Result<>> followPipe(ResponseWriter& w, Fill& fill, Wakeup& me);
    // The cache file of an indexed key, for a hit; nullopt when the request
    // is a miss after all: the file is gone, or stale against the newest
    // index for path. Any other failure to open it is the hit's to report.
    std::optional<Result<OpenFiles::File>> openHit(const std::string& key, std::string_view path);
    // Answers a hit of key from its opened file.
    boost::asio::awaitable<Result<>> fetchFromCache(ResponseWriter& w, const std::string& key,
                                                    Result<OpenFiles::File> opened);
};

// Prepares the cache directory ("cache" in the working directory), loads the
// index from its entries and returns a proxy whose remote is still empty.
Result<std::unique_ptr<Proxy>> NewProxy();

}  // namespace debcache
