/*
 * Fetches a URL over the calling thread's event loop, following redirects in a loop. Each pass
 * builds a request from the current Hop, picks the proxy for its URL, starts a Transfer and waits
 * for the response head. A final answer is returned as soon as its head is in, the Transfer moving
 * into the UpstreamResponse that reads the body. A redirect is checked, drained and turned into
 * the next Hop.
 */
#include "proxy/upstream/client.hpp"

#include "proxy/event_loops.hpp"
#include "proxy/upstream/multi.hpp"
#include "proxy/upstream/proxy_env.hpp"
#include "proxy/upstream/upstream_headers.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

constexpr int maxRequests = 10;

// Whether sub is parent or one of its subdomains (IP literals only match themselves).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
    if (EqualFold(sub, parent)) return true;
    if (sub.find_first_of(":%") != std::string_view::npos) return false;
    // Leaves room for a dot and at least one character before parent, and keeps the index below
    // from wrapping: for "a.org" (5), "x.a.org" (7) goes on and ".a.org" (6) stops here.
    if (sub.size() <= parent.size() + 1) return false;
    return sub[sub.size() - parent.size() - 1] == '.' && EqualFold(sub.substr(sub.size() - parent.size()), parent);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Client& Client::Shared() {
    static Client* client = new Client();
    return *client;
}

// The coroutine keeps url, header and mayFollow by reference or pointer across its waits, so the
// caller must keep them alive until it finishes.
asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> Client::Get(const URL& url, const Header& header,
                                                                        bool largeReads, const HopCheck* mayFollow) {
    EventLoop* loop = EventLoops::current();
    if (!loop) co_return Fail("upstream request outside an event loop");
    Multi& multi = LoopLocal<Multi>(loop->ioc);

    Hop hop{url, false, {}};
    // A fetch that began over TLS stays on it, as apt's own does.
    const bool tlsOnly = url.scheme == "https";
    for (int request = 1;; ++request) {
        URL target = hop.url;
        // Cut from a copy: hop.url keeps both for BuildHeaders and for resolving a Location.
        target.user.reset();
        target.fragment.clear();
        const std::string urlText = target.String();
        const std::string where = "GET " + hop.url.Redacted();
        if (hop.url.scheme != "http" && hop.url.scheme != "https")
            co_return Fail(where + ": unsupported protocol scheme \"" + hop.url.scheme + "\"");
        const bool https = hop.url.scheme == "https";

        auto proxy = ProxyFor(ProcessProxyConfig(), hop.url.scheme, hop.url.Hostname(), hop.url.Port());
        if (!proxy) co_return Fail(where + ": " + proxy.error().text);

        bool addedGzip = false;
        Slist lines = BuildHeaders(hop, header, addedGzip);
        auto t = std::make_unique<Transfer>(multi);
        if (auto r = t->start(urlText, std::move(lines), *proxy, https, addedGzip, largeReads); !r)
            co_return Fail(where + ": " + r.error().text);
        co_await t->waitHead();
        if (!t->headDone()) co_return Fail(where + ": " + t->failureText());

        if (!isRedirect(t->status())) co_return std::make_unique<UpstreamResponse>(std::move(t));
        std::string location(t->header().Get("Location"));
        if (location.empty()) {
            // Without a Location, 307 and 308 count as final answers, while 301, 302 and 303 fail.
            if (t->status() == 307 || t->status() == 308) co_return std::make_unique<UpstreamResponse>(std::move(t));
            co_return Fail(where + ": " + std::to_string(t->status()) + " response missing Location header");
        }
        auto ref = Parse(location);
        if (!ref) co_return Fail(where + ": failed to parse Location header \"" + location + "\": " + ref.error().text);
        URL next = hop.url.ResolveReference(*ref);
        // request counts from 1, so a redirect answering request 10 fails before an eleventh is
        // sent.
        if (request >= maxRequests) co_return Fail("GET " + next.Redacted() + ": stopped after 10 redirects");
        if (tlsOnly && next.scheme == "http")
            co_return Fail(where + ": refused redirect from https to " + next.Redacted());
        if (mayFollow)
            if (auto why = (*mayFollow)(next))
                co_return Fail(where + ": refused redirect to " + next.Redacted() + ": " + *why);

        // Read the redirect's body away so its connection can serve the next hop.
        t->discardBody();
        co_await t->waitDone();
        t.reset();

        Hop following;
        // Once set it stays set: going from a.org to b.net and back to a.org still drops them.
        following.dropSensitive = hop.dropSensitive || !isDomainOrSubdomain(next.Hostname(), hop.url.Hostname());
        // A step from https to http gets this far only if the fetch began over http; it then
        // carries no Referer.
        if (!(hop.url.scheme == "https" && next.scheme == "http")) following.referer = hop.url.Redacted();
        following.url = std::move(next);
        hop = std::move(following);
    }
}

}  // namespace debcache
