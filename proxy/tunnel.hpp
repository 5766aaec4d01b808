#pragma once
// Tunnel: what a CONNECT opens. Bytes go both ways between the client and
// the remote, unread and uncached, through a small buffer for each
// direction: a direction reads again only once the other side took all it
// read, so a slow reader holds its writer back. When either side ends or
// fails, or neither sends for the idle limit, both are closed together.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

struct TunnelCounts {
    uint64_t up = 0;    // from the client to the remote
    uint64_t down = 0;  // from the remote to the client
    bool idle = false;  // ended by the idle limit
};

class Tunnel {
public:
    // Bytes read or written at once in each direction.
    static constexpr size_t bufferBytes = 16 * 1024;
    // How long a connection to the remote may take, its lookup included.
    static constexpr std::chrono::seconds connectLimit{30};
    // Unless DEBCACHE_TUNNEL_IDLE_TIMEOUT says otherwise.
    static constexpr std::chrono::minutes defaultIdleLimit{2};

    // How long a tunnel may carry nothing either way before it is closed.
    static void SetIdleLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds IdleLimit();

    // Connects to name (a host name, an IPv4 address or a bracketed IPv6
    // one) on port, on the calling coroutine's loop; a name is looked up off
    // the loop. Every address in turn, within connectLimit.
    static boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(std::string name, uint16_t port);

    // Splices client and remote until the tunnel ends, then closes remote
    // and shuts client down. early: what the client sent after its request
    // head, which goes to the remote first.
    static boost::asio::awaitable<TunnelCounts> Run(boost::asio::ip::tcp::socket& client,
                                                    boost::asio::ip::tcp::socket remote, std::string early);
};

}  // namespace debcache
