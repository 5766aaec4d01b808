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

// What the server calls for every request it does not answer itself.
class Handler {
public:
    virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& r) = 0;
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
