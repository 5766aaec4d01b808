#include "proxy/http/idle_connections.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/event_loops.hpp"

namespace debcache {
namespace asio = boost::asio;

IdleConnections* IdleConnections::OfThisLoop(asio::ip::tcp::socket& sock) {
    EventLoop* loop = EventLoops::current();
    // A connection served on a context of its own (the fuzzer's) has no list.
    if (!loop || &loop->ioc != &static_cast<asio::io_context&>(sock.get_executor().context())) return nullptr;
    return &LoopLocal<IdleConnections>(loop->ioc);
}

void IdleConnections::Add(Entry& e, asio::ip::tcp::socket& sock, Clock::time_point since) {
    e.sock = &sock;
    e.since = since;
    // Kept in order of since: usually the newest, else a few places back.
    Entry* before = tail_;
    while (before && before->since > since) before = before->prev;
    e.prev = before;
    e.next = before ? before->next : head_;
    (e.next ? e.next->prev : tail_) = &e;
    (before ? before->next : head_) = &e;
}

void IdleConnections::Remove(Entry& e) {
    if (!e.sock) return;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.sock = nullptr;
}

std::vector<IdleConnections::Clock::time_point> IdleConnections::Oldest(size_t n) const {
    std::vector<Clock::time_point> out;
    for (const Entry* e = head_; e && out.size() < n; e = e->next) out.push_back(e->since);
    return out;
}

size_t IdleConnections::CloseIdleSince(Clock::time_point cutoff, size_t n) {
    size_t closed = 0;
    while (head_ && closed < n && head_->since <= cutoff) {
        Entry& e = *head_;
        asio::ip::tcp::socket* sock = e.sock;
        Remove(e);
        // Frees the descriptor now; the connection's read ends with
        // operation_aborted and its coroutine ends as for a client that left.
        boost::system::error_code ec;
        sock->close(ec);
        ++closed;
    }
    return closed;
}

namespace {

asio::awaitable<std::vector<IdleConnections::Clock::time_point>> oldestOn(EventLoop* loop, size_t n) {
    co_return LoopLocal<IdleConnections>(loop->ioc).Oldest(n);
}

asio::awaitable<size_t> closeOn(EventLoop* loop, IdleConnections::Clock::time_point cutoff, size_t n) {
    co_return LoopLocal<IdleConnections>(loop->ioc).CloseIdleSince(cutoff, n);
}

}  // namespace

asio::awaitable<size_t> CloseLongestIdle(size_t n) {
    auto& loops = EventLoops::Get();
    // Each loop keeps its own list in order; the n longest idle of the
    // process are found from the heads of all of them, then closed.
    std::vector<IdleConnections::Clock::time_point> since;
    for (size_t i = 0; i < loops.size(); ++i) {
        auto some = co_await asio::co_spawn(loops.at(i).ioc, oldestOn(&loops.at(i), n), asio::use_awaitable);
        since.insert(since.end(), some.begin(), some.end());
    }
    if (since.empty() || n == 0) co_return 0;
    const size_t k = std::min(n, since.size());
    std::nth_element(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(k - 1), since.end());
    const auto cutoff = since[k - 1];
    size_t closed = 0;
    for (size_t i = 0; i < loops.size() && closed < n; ++i)
        closed += co_await asio::co_spawn(loops.at(i).ioc, closeOn(&loops.at(i), cutoff, n - closed),
                                          asio::use_awaitable);
    co_return closed;
}

}  // namespace debcache
