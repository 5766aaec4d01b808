// CONNECT for a rule remote=*: a tunnel to a listed host, or 403. A plain
// rule answers a CONNECT as it does any request.

#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/proxy.hpp"
#include "proxy/remote_list.hpp"
#include "proxy/tunnel.hpp"

namespace debcache {
namespace asio = boost::asio;

asio::awaitable<bool> Proxy::ServeCONNECT(ResponseWriter& w, const Request& r, TunnelClient client) {
    if (!remotes) {
        co_await ServeHTTP(w, r);
        co_return false;
    }
    // What else the client sent may be a tunnel's bytes: no request of it
    // is read after an answer that opens none.
    w.header().Set("Connection", "close");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    auto admitted = admit(r.host, true);
    if (!admitted) {
        w.WriteHeader(403);
        co_await w.Write(admitted.error().text + "\n");
        writeAccessLine("CONNECT (refused): ", r.host, "", "403 " + admitted.error().text);
        co_return false;
    }
    const std::string target = admitted->host.name + ":" + std::to_string(admitted->host.port);
    auto remote = co_await Tunnel::Dial(admitted->host.name, admitted->host.port);
    if (!remote) {
        w.WriteHeader(502);
        co_await w.Write(remote.error().text + "\n");
        writeAccessLine("CONNECT (tunnel): ", target, "", "failed to CONNECT: " + remote.error().text);
        co_return false;
    }
    // A 2xx to a CONNECT has no framing of its own: the tunnel starts
    // right after its blank line.
    std::string_view opened = r.atLeast11() ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(opened), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        writeAccessLine("CONNECT (tunnel): ", target, "", "failed to copy: " + ErrnoText(ec.value()));
        co_return true;
    }
    TunnelCounts counts = co_await Tunnel::Run(client.socket, std::move(*remote), std::move(client.early));
    std::string end = "200, " + std::to_string(counts.up) + " bytes up, " + std::to_string(counts.down) + " bytes down";
    if (counts.idle) end += ", closed when idle";
    writeAccessLine("CONNECT (tunnel): ", target, "", end);
    co_return true;
}

}  // namespace debcache
