#include "proxy/index_refetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/event_loops.hpp"
#include "proxy/http_date.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/output.hpp"
#include "proxy/proxy.hpp"
#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/index_spool.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/upstream/client.hpp"
#include "proxy/url.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// How many more graces a fetch waits for a client's copy of its index that
// the learner has yet to read: a minute in all.
constexpr int maxWaits = 12;

// Fetches one index that a Release named, into the learner.
asio::awaitable<Result<>> refetch(Proxy& proxy, const Route& route, const IndexRefetch& r) {
    if (!route.origin) co_return Wrap("failed to create a new request", route.origin.error());
    auto url = Parse(route.origin->scheme + "://" + route.origin->host + EscapePath(r.path));
    if (!url) co_return Wrap("failed to create a new request", url.error());
    // No header of a client's: the upstream client's own User-Agent says
    // who asks.
    const HopCheck listed = [&route](const URL& next) { return route.RefusedHop(next); };
    auto resp = co_await proxy.cli->Get(*url, Header{}, false, &listed);
    if (!resp) co_return Wrap("failed to GET", resp.error());
    UpstreamResponse& up = **resp;
    struct CountUpstream {
        RuleMetrics* metrics;
        UpstreamResponse& up;
        ~CountUpstream() {
            if (metrics) metrics->Upstream(up.bodyBytes());
        }
    } countUpstream{route.metrics, up};
    const std::string where = "GET " + url->Redacted();
    if (up.status() != 200) co_return Fail(where + ": status " + std::to_string(up.status()));

    NullWriter none;
    auto spool = IndexSpool::For(r.remote, r.path, 200, up.header(), none);
    // Being read from a client's answer right now, or read already.
    if (!spool) co_return Result<>{};
    uint64_t size = 0;
    for (;;) {
        auto pieces = co_await up.Read();
        if (!pieces) co_return Wrap(where, pieces.error());
        if (pieces->empty()) break;
        for (auto p : *pieces) size += p.size();
        if (size > r.size)
            co_return Fail(where + ": body longer than the " + std::to_string(r.size) + " bytes the Release says");
        if (auto written = spool->WriteV(*pieces); !written) co_return Wrap(where, written.error());
    }
    if (size != r.size)
        co_return Fail(where + ": size of body is " + std::to_string(size) + ", Release says " +
                       std::to_string(r.size));
    if (auto handed = spool->Complete(r.sha256); !handed) co_return Wrap(where, handed.error());
    co_return Result<>{};
}

asio::awaitable<void> refetchAll(Proxy& proxy, Route route, std::vector<IndexRefetch> plan,
                                 std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = [&]() -> asio::awaitable<void> {
        timer.expires_after(grace);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    co_await wait();
    for (const IndexRefetch& r : plan) {
        struct Done {
            const IndexRefetch& r;
            ~Done() { RefetchPlanner::Shared().Done(r); }
        } done{r};
        // A client's copy of the index on its way to the learner (a slow
        // download, a queue behind a large index) teaches it soon.
        const std::string dir = r.identity.substr(0, r.identity.rfind('/') + 1);
        for (int i = 0; i < maxWaits && IndexLearner::Shared().Pending(r.remote, dir); ++i) co_await wait();
        // A client fetched it meanwhile.
        if (!RefetchPlanner::Wanted(r, KnownFiles::Shared())) continue;
        auto fetched = co_await refetch(proxy, route, r);
        if (route.metrics) route.metrics->Refetched(fetched.has_value());
        if (!fetched) WriteStderr(LocalTimestamp() + "failed to refetch index: " + fetched.error().text + "\n");
    }
}

}  // namespace

std::unique_ptr<ReleaseTap> ReleaseTap::For(std::string_view path, int status, const Header& header, Sink& next) {
    if (status != 200 || !IsReleasePath(path)) return nullptr;
    // A body in the encoding a client asked for is not the Release's text.
    if (HasContentCoding(header)) return nullptr;
    return std::unique_ptr<ReleaseTap>(new ReleaseTap(std::string(path), next));
}

Result<> ReleaseTap::Write(std::string_view data) {
    auto r = next_.Write(data);
    if (r) read(std::span(&data, 1));
    return r;
}

Result<> ReleaseTap::WriteV(std::span<const std::string_view> pieces) {
    auto r = next_.WriteV(pieces);
    if (r) read(pieces);
    return r;
}

void ReleaseTap::read(std::span<const std::string_view> pieces) {
    for (auto p : pieces)
        if (!failed_ && !reader_.Feed(p)) failed_ = true;
}

void ReleaseTap::Complete(Proxy& proxy, const Route& route) {
    if (failed_) return;
    failed_ = true;  // once
    auto listing = reader_.Finish();
    if (!listing) return;
    auto plan = RefetchPlanner::Shared().Plan(route.remote, path_, *listing, KnownFiles::Shared());
    if (!plan.empty()) StartRefetches(proxy, route, std::move(plan), grace);
}

void StartRefetches(Proxy& proxy, Route route, std::vector<IndexRefetch> plan, std::chrono::milliseconds grace) {
    EventLoop* loop = EventLoops::current();
    if (!loop) {
        for (const auto& r : plan) RefetchPlanner::Shared().Done(r);
        return;
    }
    asio::co_spawn(loop->ioc, refetchAll(proxy, std::move(route), std::move(plan), grace), asio::detached);
}

}  // namespace debcache
