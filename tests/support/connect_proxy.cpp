/*
 * Runs a CONNECT proxy on one background thread with an Asio loop. The constructor binds a free
 * loopback port and starts the accepting coroutine, which spawns one serving coroutine per client;
 * that one records the request line, connects to the named port and relays both ways. The recorded
 * lines are shared with the test's thread and guarded by the mutex, while the sockets are touched
 * by the loop thread once it runs.
 */
#include "support/connect_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>

#include "support/byte_pump.hpp"

namespace debcache {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct ConnectProxy::Loop {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    ConnectProxy* proxy = nullptr;

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket client) {
        std::string head;
        auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(proxy->mu_);
            proxy->requests_.push_back(line);
        }
        auto refuse = [&](std::string_view status) -> asio::awaitable<void> {
            std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        };
        // "CONNECT host:port HTTP/1.1"
        const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t colon = target.rfind(':');
        if (!line.starts_with("CONNECT ") || colon == std::string::npos) {
            co_await refuse("405 Method Not Allowed");
            co_return;
        }
        tcp::socket back(ioc);
        const auto port = static_cast<unsigned short>(std::stoi(target.substr(colon + 1)));
        auto [cec] = co_await back.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                                 asio::as_tuple(asio::use_awaitable));
        if (cec) {
            co_await refuse("502 Bad Gateway");
            co_return;
        }
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [wec, written] =
            co_await asio::async_write(client, asio::buffer(established), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        // Whatever came after the head belongs to the tunnel.
        head.erase(0, n);
        if (!head.empty()) co_await asio::async_write(back, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        auto halfClose = [](tcp::socket& s) {
            return [&s]() -> asio::awaitable<void> {
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            };
        };
        // Each direction ends by shutting down only the sending side of its destination, so the
        // other can still deliver an answer. The sockets live in this coroutine, which therefore
        // waits for both.
        co_await (testio::PumpBytes(client, back, halfClose(back)) && testio::PumpBytes(back, client, halfClose(client)));
    }
};

ConnectProxy::ConnectProxy() : loop_(std::make_unique<Loop>()) {
    loop_->proxy = this;
    boost::system::error_code ec;
    loop_->acceptor.open(tcp::v4(), ec);
    if (!ec) loop_->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) loop_->acceptor.listen(64, ec);
    if (ec) {
        ADD_FAILURE() << "connect proxy: listen: " << ec.message();
        // Without a listener port_ stays 0 and no thread is started, which is why the destructor
        // tests joinable().
        return;
    }
    port_ = loop_->acceptor.local_endpoint().port();
    asio::co_spawn(loop_->ioc, loop_->accept(), asio::detached);
    thread_ = std::thread([loop = loop_.get()] { loop->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
    // stop() makes run() return even with tunnels open. The join must come before the members are
    // destroyed, because the thread uses the loop, the mutex and the list.
    loop_->ioc.stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace debcache
