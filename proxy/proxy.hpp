#pragma once
// Proxy: the object behind one rule. It holds the remote host requests are
// forwarded to, the shared upstream client, and the cache index.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/cache/herd.hpp"
#include "proxy/cache/key_index.hpp"
#include "proxy/error.hpp"
#include "proxy/http/http_server.hpp"
#include "proxy/remote.hpp"
#include "proxy/remote_list.hpp"
#include "proxy/route.hpp"

namespace debcache {

class Client;
class IndexCopies;
class RuleMetrics;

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
    // A hit reads it without a lock.
    KeyIndex cache;
    // The misses being fetched and stored that a later miss of the same key
    // joins.
    Herds herds;
    // The last good copies of index paths, shared by every rule, and how
    // old one may be to answer a request that the remote fails; nullptr
    // when DEBCACHE_STALE_IF_ERROR is unset.
    IndexCopies* copies = nullptr;
    std::chrono::seconds staleLimit{0};
    // The rule's counters, when the metrics listener is on; nullptr otherwise.
    // A rule remote=* counts here its connections and the requests it
    // refuses, and what it serves under each entry's counters.
    RuleMetrics* metrics = nullptr;
    // For a rule remote=*, set before Run: the remotes it may serve, and
    // the counters of each entry, by its index (when the metrics are on).
    const RemoteList* remotes = nullptr;
    std::vector<RuleMetrics*> remoteMetrics;
    // A plain rule's route, the one of all its requests. Set by Run.
    Route route;

    // The route of a request that names host (the target's authority, else
    // the Host line): the plain rule's, or for remote=* the one of the
    // entry that admits it. tunnel: for a CONNECT. The error, one line,
    // says why the host is refused.
    Result<Route> RouteFor(std::string_view host, bool tunnel = false) const;

    // The host that a request names and the entry of remotes that admits
    // it, or why none does.
    struct Admitted {
        RequestHost host;
        const ListedRemote* entry;
    };
    Result<Admitted> admit(std::string_view host, bool tunnel) const;

    // Records remote and serves HTTP on local until the process ends. A
    // listener that cannot be opened, or fails for good, ends the process
    // with "panic: ..." and status 2.
    boost::asio::awaitable<void> Run(std::string local, std::string remote);
    // Starts Run as a concurrent task on the event loops and returns at once.
    void StartRun(std::string local, std::string remote);

    // Handles one request: builds its Fetch, runs it, and writes its
    // access-log line whole from its outcome.
    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& r) override;
    // A CONNECT: for remote=*, a tunnel to a listed host, else 403; a plain
    // rule answers it as any request.
    boost::asio::awaitable<bool> ServeCONNECT(ResponseWriter& w, const Request& r, TunnelClient client) override;
    void ConnectionOpened() override;
    void ConnectionClosed() override;

    // A request whose host the rule may not serve: 403 with why, one line.
    boost::asio::awaitable<void> refuse(ResponseWriter& w, const Request& r, const Error& why);
    // The access-log line: its start (the mode's words), host and path,
    // and how the request ended.
    static void writeAccessLine(std::string_view prefix, std::string_view host, std::string_view path, std::string_view end);

    // Index operations.
    bool isCached(const std::string& key) const { return cache.Contains(key); }
    void addToCache(const std::string& key) { cache.Insert(key); }

};

// Prepares the cache directory ("cache" in the working directory), loads the
// index from its entries and returns a proxy whose remote is still empty.
Result<std::unique_ptr<Proxy>> NewProxy();

}  // namespace debcache
