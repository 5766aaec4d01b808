#pragma once
// The HTTP/1.x server: a listener per rule, one coroutine per client
// connection, requests of a connection handled one after another.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "proxy/error.hpp"

namespace debcache {

class ResponseWriter;
struct Request;

// The client's side of a CONNECT, for a handler that opens a tunnel: its
// socket, and what it sent after its request head.
struct TunnelClient {
    boost::asio::ip::tcp::socket& socket;
    std::string early;
};

// What the server calls for every request it does not answer itself.
class Handler {
public:
    virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& r) = 0;
    // A CONNECT. The handler answers it through w, as any request (false),
    // or takes the connection for a tunnel (true): it writes its own answer
    // on the socket, and the server closes the connection once this
    // returns. By default, as any request.
    virtual boost::asio::awaitable<bool> ServeCONNECT(ResponseWriter& w, const Request& r, TunnelClient client);
    // A client connection began or ended, on the loop that serves it.
    virtual void ConnectionOpened() {}
    virtual void ConnectionClosed() {}

protected:
    ~Handler() = default;
};

// Listens on local ("host:port", empty host for every interface) and serves
// every connection with handler.ServeHTTP. Returns only when serving ended:
// the listener could not be opened or accepting failed for good.
boost::asio::awaitable<Error> Serve(const std::string& local, Handler& handler);

// Serves the requests of one accepted connection until it ends.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock, Handler& handler);

}  // namespace debcache
