#include "proxy/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>

#include "proxy/cache/cache_index.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/superseded_files.hpp"
#include "proxy/event_loops.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/output.hpp"
#include "proxy/upstream/client.hpp"

namespace debcache {

Result<std::unique_ptr<Proxy>> NewProxy() {
    auto p = std::make_unique<Proxy>();
    p->cli = &Client::Shared();

    const std::string dir(CacheDir);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail("failed to stat cache directory: stat " + dir + ": " + ErrnoText(errno));
        if (::mkdir(dir.c_str(), 0755) != 0)
            return Fail("failed to create cache directory: mkdir " + dir + ": " + ErrnoText(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        return Fail("non-directory '" + dir + "' exists");
    }
    StoreBudget& budget = StoreBudget::Shared();
    std::vector<ScannedFile> files;
    LoadCacheIndex(dir.c_str(), p->cache, budget.bounded() ? &files : nullptr);
    if (budget.bounded()) {
        budget.Adopt(std::move(files));
        // An evicted key leaves the index before its file goes.
        budget.AddIndex([proxy = p.get()](const std::string& key) { proxy->cache.Erase(key); });
        // The store sees what the indexes superseded through the road: it
        // may not see trust.
        static std::once_flag wired;
        std::call_once(wired, [&budget] {
            budget.SetSupersededList([] {
                std::vector<std::pair<std::string, int64_t>> keys;
                for (auto& e : SupersededFiles::Shared().List()) {
                    // A rule for a list of remotes keys by host and path
                    // (its remotes are "https://"-or-not and the host), every
                    // other rule by the path alone: both keys name the
                    // remote's file, and the store skips keys it lacks.
                    std::string_view host = e.remote;
                    if (host.starts_with("https://")) host.remove_prefix(8);
                    keys.emplace_back(CacheKey(host) + CacheKey(e.path), e.since);
                    keys.emplace_back(CacheKey(e.path), e.since);
                }
                return keys;
            });
            SupersededFiles::Shared().OnChange([&budget] { budget.SupersededChanged(); });
        });
    }
    // What indexes taught before, read off the request's path.
    IndexLearner::Shared().Start();
    return p;
}

void Proxy::ConnectionOpened() {
    if (metrics) metrics->ConnectionOpened();
}

void Proxy::ConnectionClosed() {
    if (metrics) metrics->ConnectionClosed();
}

Result<Proxy::Admitted> Proxy::admit(std::string_view hostText, bool tunnel) const {
    if (hostText.empty()) return Fail("the request names no host");
    auto host = ReadRequestHost(hostText, tunnel ? 443 : 80);
    const ListedRemote* entry = host && remotes ? remotes->Find(*host, tunnel) : nullptr;
    if (!entry) return Fail("host " + std::string(hostText) + " is not in DEBCACHE_REMOTES");
    return Admitted{std::move(*host), entry};
}

Result<Route> Proxy::RouteFor(std::string_view hostText, bool tunnel) const {
    if (!remotes) return route;
    auto admitted = admit(hostText, tunnel);
    if (!admitted) return std::unexpected(admitted.error());
    const RequestHost* host = &admitted->host;
    const ListedRemote* entry = admitted->entry;
    Route r;
    // Port 80 is the name's own: "mirror:80" and "mirror" are one host.
    r.keyHost = HostKey(host->name, host->port);
    r.remote = (entry->https ? "https://" : "") + r.keyHost;
    // An https entry without a port is fetched on https's own.
    r.origin = Remote{entry->https ? "https" : "http",
                      entry->port ? host->name + ":" + std::to_string(host->port) : r.keyHost};
    r.metrics = entry->index < remoteMetrics.size() ? remoteMetrics[entry->index] : nullptr;
    r.list = remotes;
    return r;
}

boost::asio::awaitable<void> Proxy::Run(std::string local, std::string remoteHost) {
    remote = std::move(remoteHost);
    origin = ParseRemote(remote);
    route = Route{remote, origin, {}, metrics, nullptr};
    auto err = co_await Serve(local, *this);
    Panic(err.text);
}

void Proxy::StartRun(std::string local, std::string remoteHost) {
    EventLoop& loop = EventLoops::Get().next();
    // Run takes its strings by value, so they outlive this call; the proxy itself must outlive the
    // task.
    boost::asio::co_spawn(loop.ioc, Run(std::move(local), std::move(remoteHost)), boost::asio::detached);
}

}  // namespace debcache
