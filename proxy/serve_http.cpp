// Request dispatch: pass-through, hit or miss, with the access-log line
// written in two halves around the work.

#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_paths.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/metrics/failure_class.hpp"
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
    const std::string key = CacheKey(r.url.path);
    RequestMode mode = RequestMode::Miss;
    // A hit's file, opened before the log line names the mode: a file that
    // is gone or stale makes the request a miss.
    std::optional<Result<OpenFiles::File>> hit;
    if (IsIndexPath(key, r.url.path)) {
        mode = RequestMode::Pass;
    } else if (isCached(key) && (hit = openHit(key, r.url.path))) {
        mode = RequestMode::Hit;
    }

    std::string line;
    line.reserve(32 + remote.size() + r.url.path.size());
    switch (mode) {
        case RequestMode::Pass: line = "GET (no cache): "; break;
        case RequestMode::Hit: line = "GET (cache hit): "; break;
        case RequestMode::Miss: line = "GET (cache miss): "; break;
    }
    line += remote;
    appendLogSafe(line, r.url.path);
    line += " -> ";
    WriteStdout(line);

    Result<> result;
    switch (mode) {
        case RequestMode::Pass: result = co_await fetchFromRemote(w, r, false); break;
        case RequestMode::Hit: result = co_await fetchFromCache(w, key, std::move(*hit)); break;
        case RequestMode::Miss: result = co_await fetchFromRemote(w, r, true); break;
    }

    if (metrics) {
        metrics->Served(mode, w.bodyBytes());
        if (!result && CountsAsFailure(result.error().text))
            metrics->Failed(mode, ClassOf(result.error().text, w.clientGone()), r.url.path, result.error().text);
    }

    if (result) {
        WriteStdout("200\n");
    } else {
        std::string end;
        end.reserve(result.error().text.size() + 1);
        appendLogSafe(end, result.error().text);
        end += '\n';
        WriteStdout(end);
    }
}

}  // namespace debcache
