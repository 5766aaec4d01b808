#pragma once
// The HTTP/1.x server: a listener per rule, one coroutine per client
// connection, requests of a connection handled one after another.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "proxy/error.hpp"

namespace debcache {

class Proxy;

// Listens on local ("host:port", empty host for every interface) and serves
// every connection with proxy.ServeHTTP. Returns only when serving ended:
// the listener could not be opened or accepting failed for good.
boost::asio::awaitable<Error> Serve(const std::string& local, Proxy& proxy);

// Serves the requests of one accepted connection until it ends.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock, Proxy& proxy);

}  // namespace debcache
