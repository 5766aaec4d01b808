/*
 * Terminates TLS on a listening socket and relays each connection's decrypted bytes to a plain
 * server on the loopback backend port. The constructor loads the certificate and key, readies the
 * acceptor and only then starts one thread running the io_context. There an accept coroutine
 * spawns one serve coroutine per connection, which pumps both directions until both have ended.
 * The coroutines share that thread, so they need no locks; the handshake counters are atomic
 * because the tests read them from other threads.
 */
#include "support/tls_front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/byte_pump.hpp"

namespace debcache {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The acceptor is built from ioc, so ioc must stay declared before it.
struct TlsFront::Loop {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int backendPort = 0;
    TlsFront* front = nullptr;

    asio::awaitable<void> accept() {
        for (;;) {
            // as_tuple hands errors back as values, so a failed accept ends the loop without
            // throwing.
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // Shared because the closing step of the toClient pump holds the stream too.
        auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), ctx);
        auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        // Counted before the backend is dialled, so a handshake counts even when the backend
        // refuses.
        ++front->handshakes_;
        if (SSL_session_reused(tls->native_handle())) ++front->resumed_;

        tcp::socket back(ioc);
        auto [cec] = co_await back.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), backendPort),
                                                 asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        // The client's end of sending becomes a half-close, which leaves the backend free to
        // finish its answer.
        auto toBack = testio::PumpBytes(*tls, back, [&back]() -> asio::awaitable<void> {
            boost::system::error_code ignored;
            back.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        });
        auto toClient = testio::PumpBytes(back, *tls, [this, tls]() -> asio::awaitable<void> {
            // close_notify, then the TCP end; the client need not answer it.
            asio::steady_timer limit(ioc, std::chrono::seconds(2));
            // async_shutdown waits for the peer's close_notify, so the timer bounds it.
            co_await (tls->async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
            boost::system::error_code ignored;
            tls->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        });
        co_await (std::move(toBack) && std::move(toClient));
    }
};

TlsFront::TlsFront(int backendPort, const TlsIdentity& identity, ListeningSocket socket)
    : loop_(std::make_unique<Loop>()) {
    loop_->backendPort = backendPort;
    loop_->front = this;
    boost::system::error_code ec;
    loop_->ctx.use_certificate_chain_file(identity.certFile, ec);
    if (!ec) loop_->ctx.use_private_key_file(identity.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
        ADD_FAILURE() << "tls front: " << identity.certFile << ": " << ec.message();
        if (socket.fd >= 0) ::close(socket.fd);
        return;
    }
    if (socket.fd >= 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        loop_->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
        port_ = socket.port;
    } else {
        loop_->acceptor.open(tcp::v4(), ec);
        if (!ec) loop_->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
        if (!ec) loop_->acceptor.listen(64, ec);
        if (!ec) port_ = loop_->acceptor.local_endpoint().port();
    }
    if (ec) {
        ADD_FAILURE() << "tls front: listen: " << ec.message();
        port_ = 0;
        return;
    }
    // Queued before the thread starts; with no work, run() would return at once.
    asio::co_spawn(loop_->ioc, loop_->accept(), asio::detached);
    thread_ = std::thread([loop = loop_.get()] { loop->ioc.run(); });
}

TlsFront::~TlsFront() {
    // stop() abandons open connections instead of waiting for them, and the join must come before
    // loop_ is destroyed. The thread is not joinable if the constructor returned early.
    loop_->ioc.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace debcache
