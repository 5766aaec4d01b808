#include "proxy/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <climits>
#include <netdb.h>
#include <sys/resource.h>
#include <netinet/tcp.h>

#include "proxy/event_loops.hpp"
#include "proxy/http/head_reader.hpp"
#include "proxy/http/idle_connections.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/request_parser.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/http/socket_io.hpp"
#include "proxy/http_date.hpp"
#include "proxy/output.hpp"

namespace debcache {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes awaited operations return their error code as part of a tuple instead of throwing, so
// callers can tell a closed connection from a bad request.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Request line and header block together.
constexpr uint32_t maxHeaderBytes = (1u << 20) + 4096;
constexpr int keepAliveSeconds = 15;
// Idle connections closed in one go when descriptors run out (as nginx
// drains up to 32 of its reusable connections).
constexpr size_t idleClosedAtOnce = 16;
// Free descriptors below which a new connection makes idle ones close.
constexpr long spareDescriptors = 8;

// ------------------------------------------------------------ addresses

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses; they are printed in
        // plain IPv4 form. Real IPv6 addresses get brackets below, so the port's colon stays
        // distinct.
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
        return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
    }
    return addr.to_string() + ":" + std::to_string(ep.port());
}

struct HostPort {
    std::string host, port;
};

Result<HostPort> splitHostPort(std::string_view hostport) {
    auto addrErr = [&](std::string_view why) {
        return Fail("address " + std::string(hostport) + ": " + std::string(why));
    };
    // The last colon separates the port. For "[::]:80" it is at index 4, right after the ']' at
    // index 3, which gives host "::" and port "80".
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    if (!hostport.empty() && hostport.front() == '[') {
        size_t end = hostport.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        // Also keeps the index end + 1 used below inside the string.
        if (end + 1 == hostport.size()) return addrErr("missing port in address");
        if (end + 1 != colon) return addrErr(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        host = hostport.substr(1, end - 1);
    } else {
        host = hostport.substr(0, colon);
        // An IPv6 address without brackets is refused, since its last group could not be told from
        // a port.
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    }
    return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

Result<tcp::endpoint> resolveListenAddress(const std::string& local) {
    auto hp = splitHostPort(local);
    if (!hp) return Fail("listen tcp: " + hp.error().text);
    unsigned long port = 0;
    bool numeric = !hp->port.empty();
    for (char c : hp->port) numeric = numeric && c >= '0' && c <= '9';
    // An empty port, as in "localhost:", becomes 0, which lets the system choose a free port.
    if (hp->port.empty()) {
        port = 0;
    } else if (numeric) {
        // More than six characters are replaced by 999999, so stoul cannot overflow on a long
        // string of digits and the range check below still refuses the port.
        port = std::stoul(hp->port.size() > 6 ? std::string("999999") : hp->port);
        if (port > 65535) return Fail("listen tcp: address " + hp->port + ": invalid port");
    } else {
        servent* s = ::getservbyname(hp->port.c_str(), "tcp");
        if (!s) return Fail("listen tcp: lookup tcp/" + hp->port + ": unknown port");
        // The services database gives the port in network byte order.
        port = ntohs(static_cast<uint16_t>(s->s_port));
    }
    // No host means every interface. The IPv6 wildcard is returned, and listen makes it take IPv4
    // too or falls back to the IPv4 wildcard.
    if (hp->host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(port));
    // A name: listen on its first IPv4 address, else its first address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return Fail("listen tcp: lookup " + hp->host + ": no such host");
    std::optional<tcp::endpoint> pick;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        // Must follow the memcpy, which overwrites the whole socket address, port included.
        ep.port(static_cast<uint16_t>(port));
        // The first usable address is taken, then replaced once if it is IPv6 and an IPv4 one
        // follows. From the order v6, v4, v4 the second is picked.
        if (!pick || (ai->ai_family == AF_INET && !pick->address().is_v4())) pick = ep;
    }
    ::freeaddrinfo(res);
    if (!pick) return Fail("listen tcp: lookup " + hp->host + ": no such host");
    return *pick;
}

Result<tcp::acceptor> listen(asio::io_context& ioc, const std::string& local) {
    auto ep = resolveListenAddress(local);
    if (!ep) return std::unexpected(ep.error());
    auto fail = [&](const char* op, const boost::system::error_code& ec) {
        return Fail("listen tcp " + local + ": " + op + ": " + ErrnoText(ec.value()));
    };
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    // Only the wildcard falls back. An IPv6 address that was asked for by value reports the socket
    // error instead.
    if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
        // No IPv6 on this machine: every interface means every IPv4 one.
        *ep = tcp::endpoint(asio::ip::address_v4::any(), ep->port());
        ec.clear();
        acceptor.open(ep->protocol(), ec);
    }
    if (ec) return fail("socket", ec);
    // Options are best effort: the next call overwrites ec, and bind's result is the one checked.
    // They are set before bind because they affect how the address is claimed.
    if (ep->address().is_v6() && ep->address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(*ep, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return acceptor;
}

// Accept failures that pass: the server pauses and tries again.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EINTR: case EMFILE: case ENFILE: case ECONNRESET: case ECONNABORTED:
        case EAGAIN: case ETIMEDOUT: case ENOBUFS: case ENOMEM: case EPROTO:
            // The numbers above are errno values, so they count only in the system category;
            // another category may use the same number for something else.
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

std::string durationText(std::chrono::milliseconds d) {
    // Whole seconds drop the milliseconds: 1000 gives "1s", 640 gives "640ms".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// ------------------------------------------------------------ requests

// Bytes allowed in a Host header value.
bool validHostHeader(std::string_view h) {
    // Built at compile time. Brackets and colon admit IPv6 hosts and ports; blanks, '/', '@' and
    // bytes of 128 and above are refused. An empty value passes.
    static constexpr auto table = [] {
        std::array<bool, 256> t{};
        for (int c = '0'; c <= '9'; ++c) t[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
        for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    for (unsigned char c : h)
        if (!table[c]) return false;
    return true;
}

// The server's own answers to requests that never reach the handler.
constexpr std::string_view errorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string plainError(std::string_view statusAndText, std::string_view body) {
    // No Content-Length is sent, so the body ends where the connection does. Each caller must
    // therefore close after sending, as serveOne does by returning false.
    std::string s = "HTTP/1.1 ";
    s.append(statusAndText).append(errorHeaders).append(body);
    return s;
}

std::string statusError(int code, std::string_view phrase, std::string_view text) {
    // The same text serves as status line and body, for example "400 Bad Request: malformed Host
    // header".
    std::string both = std::to_string(code) + " " + std::string(phrase) + ": " + std::string(text);
    return plainError(both, both);
}

using Parser = RequestParser;

// The parser knows HTTP/1.0 and 1.1 only; a well-formed request line of
// another major version is answered as unsupported rather than malformed.
bool requestLineNamesOtherMajor(const beast::flat_buffer& buf) {
    auto data = buf.data();
    std::string_view all(static_cast<const char*>(data.data()), data.size());
    std::string_view line = all.substr(0, all.find("\r\n"));
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view v = line.substr(sp + 1);
    // "HTTP/2.0" is eight characters with major version '2' and gives true; "HTTP/1.5" gives false
    // and is left to the plain 400 answer.
    return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

class Connection {
public:
    Connection(tcp::socket sock, Handler& handler) : sock_(std::move(sock)), handler_(handler) {}
    asio::awaitable<void> serve();

private:
    // One request: returns whether the connection can carry another.
    asio::awaitable<bool> serveOne();
    asio::awaitable<void> sendRaw(std::string text);
    asio::awaitable<DrainResult> drain(Parser& parser, uint64_t limit);
    // Half-closes and lingers a little, so the client reads the answer
    // before unread request bytes turn the close into a reset.
    asio::awaitable<void> closeWriteAndWait();

    tcp::socket sock_;
    Handler& handler_;
    beast::flat_buffer buf_{2 * maxHeaderBytes};
    HeadReader head_{sock_, buf_};
    // Just before the last answer's last bytes went out; none before the first.
    std::optional<SendStamp> idleSince_;
    std::string name_;
    // What the last request's target and header lines were read into: the
    // next request reuses their room rather than allocating its own.
    std::string spareTarget_;
    std::vector<std::pair<std::string, std::string>> spareFields_;
};

asio::awaitable<void> Connection::serve() {
    boost::system::error_code ec;
    // Errors from these options, and from the endpoint lookups below, are ignored: the connection
    // is served even if a setting fails or the peer has already gone.
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::keep_alive(true), ec);
    // Used both as the idle time before the first keepalive probe and as the gap between probes.
    int secs = keepAliveSeconds;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    sock_.native_non_blocking(true, ec);
    auto local = sock_.local_endpoint(ec);
    auto peer = sock_.remote_endpoint(ec);
    name_ = endpointText(local) + "->" + endpointText(peer);
    try {
        // An exception from the handler or the writer leaves this loop too, and the close below
        // still runs.
        while (co_await serveOne()) {
            // A big header block grew the buffer; an idle connection keeps little.
            if (buf_.size() == 0 && buf_.capacity() > 16 * 1024) buf_.shrink_to_fit();
        }
    } catch (const std::exception&) {
        // The connection ends; nothing else is affected.
    }
    sock_.close(ec);
}

asio::awaitable<void> Connection::sendRaw(std::string text) {
    // The text is a by-value parameter and so lives in the coroutine frame, which keeps the bytes
    // iov points at alive while SendAll is suspended.
    iovec iov{text.data(), text.size()};
    co_await SendAll(sock_, std::span(&iov, 1));
}

asio::awaitable<void> Connection::closeWriteAndWait() {
    boost::system::error_code ec;
    // Shutting down only the sending side lets the client see the end of the answer while the
    // socket stays open for another 500 ms; serve closes it afterwards.
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await t.async_wait(tuple);
}

asio::awaitable<DrainResult> Connection::drain(Parser& parser, uint64_t limit) {
    // The limit counts only body bytes read from here on, not those the parser had already taken
    // in.
    const uint64_t start = parser.bodyBytes;
    while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(sock_, buf_, parser, tuple);
        if (ec) co_return DrainResult::Failed;
        // Checked after each read, so the count can pass the limit by part of one read. A body
        // that ends in the read that passes it is still TooBig.
        if (parser.bodyBytes - start > limit) co_return DrainResult::TooBig;
    }
    co_return DrainResult::Consumed;
}

asio::awaitable<bool> Connection::serveOne() {
    Parser parser;
    parser.target = std::move(spareTarget_);
    parser.target.clear();
    parser.fields = std::move(spareFields_);
    parser.fields.clear();
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(boost::none);
    parser.eager(true);
    const HeadRead head = co_await head_.read(parser, idleSince_);
    if (head.overBudget) {
        // The largest unfinished head when heads together would pass their
        // budget. Its bytes go now, before the linger.
        buf_.clear();
        buf_.shrink_to_fit();
        co_await sendRaw(plainError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
        co_await closeWriteAndWait();
        co_return false;
    }
    if (head.timedOut) {
        co_await sendRaw(plainError("408 Request Timeout", "408 Request Timeout"));
        co_return false;
    }
    const auto ec = head.ec;
    if (ec) {
        // The client closed between requests, or the network failed (an
        // error not of the parser's own): nobody to answer.
        static const auto& parserErrors = http::make_error_code(http::error::end_of_stream).category();
        if (ec == http::error::end_of_stream || ec.category() != parserErrors) co_return false;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_await sendRaw(plainError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
            co_await closeWriteAndWait();
            co_return false;
        }
        if (ec == http::error::bad_version && requestLineNamesOtherMajor(buf_)) {
            co_await sendRaw(statusError(505, "HTTP Version Not Supported", "unsupported protocol version"));
            co_return false;
        }
        if (ec == http::error::bad_transfer_encoding) {
            co_await sendRaw(plainError("501 Not Implemented", "Unsupported transfer encoding"));
            co_return false;
        }
        co_await sendRaw(plainError("400 Bad Request", "400 Bad Request"));
        co_return false;
    }

    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.versionMajor = static_cast<int>(parser.version / 10);
    req.versionMinor = static_cast<int>(parser.version % 10);

    Result<URL> url = (req.method == "CONNECT" && !req.target.starts_with('/'))
                          ? ParseRequestURI("http://" + req.target)
                          : ParseRequestURI(req.target);
    // Every later step (key, target sent on, log line) sees one spelling of
    // a path; a ".." above the root names no file at all.
    if (!url || !url->NormalizePath()) {
        co_await sendRaw(plainError("400 Bad Request", "400 Bad Request"));
        co_return false;
    }
    req.url = std::move(*url);
    if (req.method == "CONNECT" && !req.target.starts_with('/')) req.url.scheme.clear();

    size_t hostLines = 0, teLines = 0;
    std::string_view hostLine;  // points into parser.fields
    std::string teValue;
    for (auto& [name, value] : parser.fields) {
        if (EqualFold(name, "Host")) {
            ++hostLines;
            hostLine = value;
            continue;
        }
        if (EqualFold(name, "Transfer-Encoding")) {
            ++teLines;
            teValue = value;
            if (req.atLeast11()) continue;  // the body's framing, not a header to pass on
        }
        req.header.Add(name, std::move(value));
    }
    if (hostLines > 1) {
        co_await sendRaw(plainError("400 Bad Request", "400 Bad Request"));
        co_return false;
    }
    if (teLines > 0 && req.atLeast11() && (teLines != 1 || !EqualFold(teValue, "chunked"))) {
        co_await sendRaw(plainError("501 Not Implemented", "Unsupported transfer encoding"));
        co_return false;
    }
    if (req.versionMajor != 1) {
        co_await sendRaw(statusError(505, "HTTP Version Not Supported", "unsupported protocol version"));
        co_return false;
    }
    if (req.atLeast11() && hostLines == 0 && req.method != "CONNECT") {
        co_await sendRaw(statusError(400, "Bad Request", "missing required Host header"));
        co_return false;
    }
    if (hostLines == 1 && !validHostHeader(hostLine)) {
        co_await sendRaw(statusError(400, "Bad Request", "malformed Host header"));
        co_return false;
    }
    req.host = req.url.host.empty() ? std::string(hostLine) : req.url.host;

    // An old-style Pragma: no-cache means what Cache-Control: no-cache says.
    if (req.header.Get("Pragma") == "no-cache" && !req.header.Has("Cache-Control"))
        req.header.Set("Cache-Control", "no-cache");

    ResponseWriter::BodyInfo body;
    body.present = !parser.is_done();
    if (auto cl = parser.content_length()) body.contentLength = *cl;
    const bool expectContinue = HasToken(req.header.Get("Expect"), "100-continue");
    body.expectContinue = expectContinue && req.atLeast11() && body.present;
    // Transfer-Encoding came with HTTP/1.1: in an older request, whatever
    // framing it claims may not be what the sender (or a proxy before us)
    // meant, so nothing after this request is read from the connection.
    body.faultyFraming = !req.atLeast11() && teLines > 0;

    // Given back once the request is done, unless a large head made them
    // large: an idle connection keeps little.
    struct GiveBack {
        Connection& c;
        Parser& parser;
        Request& req;
        ~GiveBack() {
            if (req.target.capacity() <= 1024) c.spareTarget_ = std::move(req.target);
            if (parser.fields.capacity() <= 64) c.spareFields_ = std::move(parser.fields);
        }
    } giveBack{*this, parser, req};

    ResponseWriter w(
        sock_, req, body, [this, &parser](uint64_t limit) { return drain(parser, limit); }, name_);

    if (!expectContinue && !req.header.Get("Expect").empty()) {
        w.header().Set("Connection", "close");
        w.WriteHeader(417);
    } else if (req.target == "*" && req.method == "OPTIONS") {
        w.header().Set("Content-Length", "0");
    } else if (req.method == "CONNECT") {
        auto early = buf_.data();
        TunnelClient client{sock_, std::string(static_cast<const char*>(early.data()), early.size())};
        buf_.consume(buf_.size());
        // A tunnel's bytes were never this server's to frame.
        if (co_await handler_.ServeCONNECT(w, req, std::move(client))) co_return false;
    } else {
        co_await handler_.ServeHTTP(w, req);
    }
    co_await w.finish();
    if (w.lastSend() != SendStamp{}) idleSince_ = w.lastSend();

    if (!w.keepAlive() || !parser.is_done()) {
        if (w.closesBecauseBodyTooBig()) co_await closeWriteAndWait();
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<bool> Handler::ServeCONNECT(ResponseWriter& w, const Request& r, TunnelClient) {
    co_await ServeHTTP(w, r);
    co_return false;
}

asio::awaitable<void> ServeConnection(tcp::socket sock, Handler& handler) {
    handler.ConnectionOpened();
    // The destructor reports the close on every way out, exceptions included, so opened and closed
    // calls stay paired. Being declared before conn, it runs after the socket is gone.
    struct Closed {
        Handler& handler;
        ~Closed() { handler.ConnectionClosed(); }
    } closed{handler};
    Connection conn(std::move(sock), handler);
    co_await conn.serve();
}

asio::awaitable<Error> Serve(const std::string& local, Handler& handler) {
    auto& ioc = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto acceptor = listen(ioc, local);
    if (!acceptor) co_return acceptor.error();
    boost::system::error_code ec;
    const std::string listenText = endpointText(acceptor->local_endpoint(ec));

    auto& loops = EventLoops::Get();
    std::chrono::milliseconds delay{0};
    bool retryNow = false;  // descriptors were just freed for the backlog
    rlimit nofile{};
    const long descriptorLimit =
        ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < static_cast<rlim_t>(LONG_MAX)
            ? static_cast<long>(nofile.rlim_cur)
            : LONG_MAX;
    asio::steady_timer pause(ioc);
    acceptor->non_blocking(true, ec);
    for (;;) {
        EventLoop& loop = loops.next();
        boost::system::error_code err;
        tcp::socket sock(loop.ioc);
        try {
            const bool direct = delay.count() != 0 || std::exchange(retryNow, false);
            if (direct) {
                // After a failure the backlog still holds the connections that
                // could not be taken; the reactor reports only new arrivals, so
                // try again directly before waiting.
                sock = acceptor->accept(loop.ioc, err);
            }
            if (!direct || err == asio::error::would_block || err == asio::error::try_again) {
                auto [e, s] = co_await acceptor->async_accept(loop.ioc, tuple);
                err = e;
                sock = std::move(s);
            }
        } catch (const boost::system::system_error& e) {
            err = e.code();  // resources the accept needed, such as a descriptor
        }
        if (err) {
            if ((err == asio::error::no_descriptors || err.value() == ENFILE) &&
                err.category() == boost::system::system_category()) {
                // Out of descriptors: the connections idle longest make room
                // for the new client, which then gets in at once.
                if (size_t closed = co_await CloseLongestIdle(idleClosedAtOnce); closed > 0) {
                    WriteStderr(LocalTimestamp() + "http: Accept error: accept tcp " + listenText + ": accept4: " +
                                ErrnoText(err.value()) + "; closed " + std::to_string(closed) + " idle connection" +
                                (closed == 1 ? "" : "s") + "\n");
                    retryNow = true;
                    continue;
                }
            }
            if (!temporaryAcceptError(err))
                co_return Error{"accept tcp " + listenText + ": accept4: " + ErrnoText(err.value())};
            delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
            WriteStderr(LocalTimestamp() + "http: Accept error: accept tcp " + listenText + ": accept4: " +
                        ErrnoText(err.value()) + "; retrying in " + durationText(delay) + "\n");
            pause.expires_after(delay);
            co_await pause.async_wait(tuple);
            continue;
        }
        delay = std::chrono::milliseconds(0);
        // Descriptors are handed out lowest first, so every number below
        // this one is in use: near the limit, the new client's request
        // would find none for its cache file or its mirror. The longest
        // idle make room before it is served.
        if (sock.native_handle() + spareDescriptors >= descriptorLimit) {
            if (size_t closed = co_await CloseLongestIdle(idleClosedAtOnce); closed > 0)
                WriteStderr(LocalTimestamp() + "http: descriptors run short (limit " +
                            std::to_string(descriptorLimit) + "); closed " + std::to_string(closed) +
                            " idle connection" + (closed == 1 ? "" : "s") + "\n");
        }
        asio::co_spawn(loop.ioc, ServeConnection(std::move(sock), handler), asio::detached);
    }
}

}  // namespace debcache
