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
    Fetch fetch(*this, w, r);
    if (metrics) metrics->Started(fetch.outcome().mode);
    co_await fetch.Run();
    const RequestOutcome& outcome = fetch.outcome();
    if (metrics) metrics->Count(outcome, r.url.path, w.bodyBytes());

    const std::string end = outcome.LogEnd();
    std::string line;
    line.reserve(32 + remote.size() + r.url.path.size() + end.size());
    switch (outcome.mode) {
        case RequestMode::Pass: line = "GET (no cache): "; break;
        case RequestMode::Hit: line = "GET (cache hit): "; break;
        case RequestMode::Miss: line = "GET (cache miss): "; break;
    }
    line += remote;
    appendLogSafe(line, r.url.path);
    line += " -> ";
    appendLogSafe(line, end);
    line += '\n';
    WriteStdout(line);
}

}  // namespace debcache
