#include "proxy/http/head_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace debcache {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// A fresh connection's first buffer: the usual request arrives in one read.
constexpr size_t firstBufferBytes = 4096;
// With less room than this left, the buffer doubles before the next read.
constexpr size_t minReadBytes = 1024;

}  // namespace

HeadReader::HeadReader(tcp::socket& sock, boost::beast::flat_buffer& buf)
    : sock_(sock), buf_(buf), idle_(IdleConnections::OfThisLoop(sock)) {}

HeadReader::~HeadReader() {
    finish();
    if (idle_) idle_->Remove(idleEntry_);
}

void HeadReader::finish() {
    if (share_) {
        share_->interrupt = nullptr;
        HeadBudget::Get().Release(*share_);
        // Shed just as its head came whole: that head is served, and the
        // connection's next one starts with a share of its own.
        if (share_->shed.load(std::memory_order_relaxed)) share_.reset();
    }
    if (watch_) {
        watch_->sock = nullptr;
        watch_.reset();
        timer_->cancel();
    }
}

bool HeadReader::makeRoom() {
    if (buf_.capacity() - buf_.size() >= minReadBytes) return true;
    const size_t want = std::min(buf_.max_size(), std::max(firstBufferBytes, 2 * buf_.capacity()));
    if (want > unchargedHeadBytes) {
        // Charged before the memory is taken, so that the budget is never
        // passed, not even for a moment.
        if (!share_) share_ = std::make_shared<HeadBudget::Share>(sock_.get_executor());
        share_->interrupt = [this] {
            boost::system::error_code ignored;
            sock_.cancel(ignored);
        };
        if (!HeadBudget::Get().Grow(*share_, want)) return false;
    }
    buf_.reserve(want);
    return true;
}

void HeadReader::armTimer() {
    if (!timer_) timer_.emplace(sock_.get_executor());
    watch_ = std::make_shared<Watch>(Watch{&sock_});
    timer_->expires_after(CurrentHeadLimits().timeout);
    timer_->async_wait([w = watch_](boost::system::error_code ec) {
        if (ec || !w->sock) return;
        w->fired = true;
        boost::system::error_code ignored;
        w->sock->cancel(ignored);
    });
}

asio::awaitable<HeadRead> HeadReader::read(RequestParser& parser,
                                           std::optional<IdleConnections::Clock::time_point> idleSince) {
    HeadRead r;
    bool started = false;  // bytes of this head have arrived
    for (;;) {
        if (buf_.size() > 0) {
            started = true;
            boost::system::error_code ec;
            buf_.consume(parser.put(buf_.data(), ec));
            if (ec && ec != http::error::need_more) {
                r.ec = ec;
                break;
            }
            if (parser.is_header_done()) break;
            // Only a head that does not come at once is timed: the usual
            // request costs no timer.
            if (!watch_) armTimer();
        }
        if (!makeRoom()) {
            r.overBudget = true;
            break;
        }
        if (buf_.capacity() == buf_.size()) {
            r.ec = http::error::header_limit;  // the parser's own limit comes first; never reached
            break;
        }
        const bool idle = idle_ && !started;
        if (idle) idle_->Add(idleEntry_, sock_, idleSince.value_or(IdleConnections::Clock::now()));
        auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(buf_.capacity() - buf_.size()), tuple);
        if (idle) idle_->Remove(idleEntry_);
        if (share_ && share_->shed.load(std::memory_order_relaxed)) {
            r.overBudget = true;
            break;
        }
        if (watch_ && watch_->fired) {
            r.timedOut = true;
            break;
        }
        if (ec) {
            // As Beast's own reads tell them apart: a client that closed
            // between requests, or one that left in the middle of a head.
            if (ec != asio::error::eof) r.ec = ec;
            else if (parser.got_some()) parser.put_eof(r.ec);
            else r.ec = http::error::end_of_stream;
            if (!r.ec) r.ec = http::error::partial_message;
            break;
        }
        buf_.commit(n);
    }
    finish();
    // A large head's buffer goes back at once, not after its request.
    if (buf_.capacity() > unchargedHeadBytes) buf_.shrink_to_fit();
    co_return r;
}

}  // namespace debcache
