/*
 * Dials a remote and relays bytes between it and a client until either side ends or the tunnel
 * falls idle. Three coroutines share one Splice: two pumps, one for each direction, and a watch
 * that times them. The pumps record when bytes last moved, and the watch measures its limit from
 * that. Whichever finishes first calls stop, which wakes the others; the sockets are closed only
 * after all three have returned.
 */
#include "proxy/tunnel.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

namespace debcache {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values, not exceptions, so under || a failed lookup or connect still
// finishes first instead of leaving the race to wait for the timer.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Read once as a tunnel starts: a later change leaves running tunnels as they are.
std::atomic<int64_t> idleLimitMs{std::chrono::milliseconds(Tunnel::defaultIdleLimit).count()};

// The two directions and the watch of one tunnel. The first of them to
// end stops the others, so both sockets go together.
struct Splice {
    Splice(tcp::socket& client, tcp::socket& remote)
        : client(client), remote(remote), idle(client.get_executor()), last(Clock::now()) {}

    // Each of the three coroutines may call this; only the first call acts. Cancelling makes
    // pending waits return with an error, while over catches a coroutine whose operation had
    // already completed.
    void stop() {
        if (over) return;
        over = true;
        boost::system::error_code ec;
        client.cancel(ec);
        remote.cancel(ec);
        idle.cancel();
    }

    tcp::socket& client;
    tcp::socket& remote;
    asio::steady_timer idle;
    Clock::time_point last;  // when a byte last moved either way
    bool over = false;
    bool idled = false;
};

// One direction: what from sends goes to to, first (if any) before it.
asio::awaitable<void> pump(Splice& s, tcp::socket& from, tcp::socket& to, uint64_t& count, std::string first) {
    if (!first.empty()) {
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), tuple);
        count += n;
        if (ec) co_return s.stop();
    }
    std::array<char, Tunnel::bufferBytes> buf;
    while (!s.over) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
        // A read can bring bytes together with an error, so they are passed on before ec is looked
        // at.
        if (n > 0) {
            s.last = Clock::now();
            auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
            count += written;
            s.last = Clock::now();
            if (wec) break;
        }
        if (ec) break;
    }
    s.stop();
}

// Ends the tunnel once nothing moved for the limit.
asio::awaitable<void> watch(Splice& s, Clock::duration limit) {
    while (!s.over) {
        // The pumps never touch the timer. With a limit of 120 s and a last byte at 50 s, it fires
        // at 120 s, finds 170 s not reached and waits again until then.
        s.idle.expires_at(s.last + limit);
        co_await s.idle.async_wait(tuple);
        if (s.over) break;
        if (Clock::now() >= s.last + limit) {
            s.idled = true;
            s.stop();
        }
    }
}

}  // namespace

void Tunnel::SetIdleLimit(std::chrono::milliseconds limit) { idleLimitMs = limit.count(); }

std::chrono::milliseconds Tunnel::IdleLimit() { return std::chrono::milliseconds(idleLimitMs.load()); }

asio::awaitable<Result<tcp::socket>> Tunnel::Dial(std::string name, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    const std::string where = "connect " + name + ":" + std::to_string(port);
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    // One deadline for both steps: a lookup of 10 s leaves 20 s to connect.
    asio::steady_timer limit(ex, connectLimit);
    tcp::resolver resolver(ex);
    auto looked = co_await (resolver.async_resolve(name, std::to_string(port), tuple) || limit.async_wait(tuple));
    if (looked.index() == 1) co_return Fail(where + ": timed out");
    auto [rec, endpoints] = std::get<0>(looked);
    if (rec) {
        std::string why = rec == asio::error::host_not_found ? "no such host" : rec.message();
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        co_return Fail(where + ": lookup " + name + ": " + why);
    }
    tcp::socket sock(ex);
    auto connected = co_await (asio::async_connect(sock, endpoints, tuple) || limit.async_wait(tuple));
    if (connected.index() == 1) co_return Fail(where + ": timed out");
    if (auto [ec, ep] = std::get<0>(connected); ec) co_return Fail(where + ": " + ErrnoText(ec.value()));
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    co_return sock;
}

asio::awaitable<TunnelCounts> Tunnel::Run(tcp::socket& client, tcp::socket remote, std::string early) {
    Splice s(client, remote);
    TunnelCounts counts;
    // && waits for all three, so s and counts, which they hold by reference, outlive them.
    co_await (pump(s, client, remote, counts.up, std::move(early)) && pump(s, remote, client, counts.down, {}) &&
              watch(s, IdleLimit()));
    counts.idle = s.idled;
    boost::system::error_code ec;
    remote.close(ec);
    client.shutdown(tcp::socket::shutdown_both, ec);
    co_return counts;
}

}  // namespace debcache
