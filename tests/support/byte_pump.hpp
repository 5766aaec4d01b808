#pragma once
// Moving bytes both ways between two streams on an Asio loop, for the
// relays of the tests (the TLS front, the CONNECT proxy): each direction
// copies until its source ends, then ends its side of the destination.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

namespace debcache::testio {

// Copies from to to until from ends or a write fails; then calls done
// (which ends to's sending side).
template <typename From, typename To>
boost::asio::awaitable<void> PumpBytes(From& from, To& to, std::function<boost::asio::awaitable<void>()> done) {
    namespace asio = boost::asio;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [wec, written] =
                co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        if (ec) break;
    }
    co_await done();
}

}  // namespace debcache::testio
