// Request dispatch: the request's Fetch runs its road, and its outcome
// makes the access-log line, written whole once the request is done, so
// that the lines of requests in flight at once never cross.

#include "proxy/fetch.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/output.hpp"
#include "proxy/proxy.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// The decoded path may hold line feeds and other control bytes; written as
// %XX they cannot split one request's line or forge another.
void appendLogSafe(std::string& out, std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

asio::awaitable<void> Proxy::ServeHTTP(ResponseWriter& w, const Request& r) {
    // A plain rule's requests share its route; remote=* makes one for each.
    const Route* route = &this->route;
    Result<Route> routed;
    if (remotes) {
        routed = RouteFor(r.host);
        if (!routed) co_return co_await refuse(w, r, routed.error());
        route = &*routed;
    }
    Fetch fetch(*this, *route, w, r);
    RuleMetrics* counters = route->metrics;
    if (counters) counters->Started(fetch.outcome().mode);
    co_await fetch.Run();
    const RequestOutcome& outcome = fetch.outcome();
    if (counters) counters->Count(outcome, r.url.path, w.bodyBytes());

    std::string_view prefix;
    switch (outcome.mode) {
        case RequestMode::Pass: prefix = "GET (no cache): "; break;
        case RequestMode::Hit: prefix = "GET (cache hit): "; break;
        case RequestMode::Miss: prefix = "GET (cache miss): "; break;
    }
    writeAccessLine(prefix, route->remote, r.url.path, outcome.LogEnd());
}

asio::awaitable<void> Proxy::refuse(ResponseWriter& w, const Request& r, const Error& why) {
    // Nothing of the request goes anywhere: no lookup, no connection.
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    co_await w.Write(why.text + "\n");
    RequestOutcome outcome;
    outcome.status = 403;
    if (metrics) {
        metrics->Started(outcome.mode);
        metrics->Count(outcome, r.url.path, w.bodyBytes());
    }
    writeAccessLine("GET (refused): ", r.host, r.url.path, "403 " + why.text);
}

void Proxy::writeAccessLine(std::string_view prefix, std::string_view host, std::string_view path,
                            std::string_view end) {
    // Built in a buffer of the thread's own, which keeps its room: a line
    // costs no allocation once the thread has written one as long.
    thread_local std::string line;
    line.assign(prefix);
    line.reserve(prefix.size() + host.size() + path.size() + end.size() + 5);
    appendLogSafe(line, host);
    appendLogSafe(line, path);
    line += " -> ";
    appendLogSafe(line, end);
    line += '\n';
    WriteStdout(line);
}

}  // namespace debcache
