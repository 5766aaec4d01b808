#include "proxy/metrics/metrics_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "proxy/event_loops.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/metrics/collector.hpp"
#include "proxy/metrics/metrics.hpp"
#include "proxy/metrics/status_page.hpp"
#include "proxy/output.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// The length is taken before the body is moved away, and the headers are set before WriteHeader
// sends for them.
asio::awaitable<void> answer(ResponseWriter& w, int status, const char* type, std::string body) {
    w.header().Set("Content-Type", type);
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    co_await w.WriteLast(std::move(body));
}

// addr is taken by value so that the coroutine keeps the string after StartMetricsListener has
// returned.
asio::awaitable<void> serve(std::string addr, MetricsServer& server) {
    Error err = co_await Serve(addr, server);
    Panic("DEBCACHE_METRICS: " + err.text);
}

// What render makes, made on a thread of its own: a page or a scrape (which
// reads /proc as well) never holds up the clients of the loop that serves
// it, and scrapers that come at once wait for one another there.
asio::awaitable<std::string> renderOffLoop(std::function<std::string()> render) {
    // Never destroyed: a render may be under way while the process ends.
    static asio::thread_pool* renderer = new asio::thread_pool(1);
    co_return co_await asio::co_spawn(
        renderer->get_executor(), [render = std::move(render)]() -> asio::awaitable<std::string> { co_return render(); },
        asio::use_awaitable);
}

// At each full minute of the clock, the minute that ended joins the history.
asio::awaitable<void> closeMinutes(Metrics& metrics) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        using namespace std::chrono;
        const auto now = system_clock::now();
        // Lies ahead of now even on a full minute: 12:03:20 waits 40 seconds, 12:03:00 waits 60.
        // Reckoning it anew in each round keeps delays from adding up.
        const auto next = floor<minutes>(now) + minutes(1);
        timer.expires_after(duration_cast<steady_clock::duration>(next - now));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        metrics.CloseMinute(system_clock::now());
    }
}

}  // namespace

asio::awaitable<void> MetricsServer::ServeHTTP(ResponseWriter& w, const Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().Set("Allow", "GET, HEAD");
        co_return co_await answer(w, 405, "text/plain; charset=utf-8", "405 Method Not Allowed\n");
    }
    const Metrics& metrics = metrics_;
    if (r.url.path == "/metrics")
        co_return co_await answer(w, 200, metricsContentType,
                                  co_await renderOffLoop([&metrics] { return MetricsText(metrics); }));
    if (r.url.path == "/")
        co_return co_await answer(w, 200, "text/html; charset=utf-8", co_await renderOffLoop([&metrics] {
                                      return RenderStatusPage(metrics, std::chrono::system_clock::now());
                                  }));
    co_await answer(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
}

void StartMetricsListener(std::string addr) {
    Metrics& metrics = Metrics::Get();
    // Serves until the process ends.
    static MetricsServer* server = new MetricsServer(metrics);
    EventLoop& loop = EventLoops::Get().next();
    asio::co_spawn(loop.ioc, serve(std::move(addr), *server), asio::detached);
    asio::co_spawn(loop.ioc, closeMinutes(metrics), asio::detached);
}

}  // namespace debcache
