#include "proxy/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <sys/stat.h>

#include "proxy/cache/cache_index.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_learner.hpp"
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
    p->cache = LoadCacheIndex(dir.c_str(), budget.bounded() ? &files : nullptr);
    if (budget.bounded()) {
        budget.Adopt(std::move(files));
        // An evicted key leaves the index before its file goes.
        budget.AddIndex([proxy = p.get()](const std::string& key) {
            std::lock_guard lock(proxy->cacheLock);
            proxy->cache.erase(key);
        });
    }
    // What indexes taught before, read off the request's path.
    IndexLearner::Shared().Start();
    return p;
}

bool Proxy::isCached(const std::string& key) {
    std::lock_guard lock(cacheLock);
    return cache.contains(key);
}

void Proxy::addToCache(const std::string& key) {
    std::lock_guard lock(cacheLock);
    cache.insert(key);
}

void Proxy::ConnectionOpened() {
    if (metrics) metrics->ConnectionOpened();
}

void Proxy::ConnectionClosed() {
    if (metrics) metrics->ConnectionClosed();
}

boost::asio::awaitable<void> Proxy::Run(std::string local, std::string remoteHost) {
    remote = std::move(remoteHost);
    origin = ParseRemote(remote);
    auto err = co_await Serve(local, *this);
    Panic(err.text);
}

void Proxy::StartRun(std::string local, std::string remoteHost) {
    EventLoop& loop = EventLoops::Get().next();
    boost::asio::co_spawn(loop.ioc, Run(std::move(local), std::move(remoteHost)), boost::asio::detached);
}

}  // namespace debcache
