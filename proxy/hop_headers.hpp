#pragma once
// The header fields that speak of one connection alone (RFC 9110, 7.6.1):
// what a client says to the proxy is not said on to the mirror, and what the
// mirror says to the proxy reaches no client, nor any answer kept for later.
// Each side has its fixed set, plus Connection and every field it names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/header.hpp"

namespace debcache {

class HopHeaders {
public:
    // Of a client's request: Connection, Keep-Alive, TE, Upgrade,
    // Proxy-Connection, Proxy-Authorization and what Connection names.
    static HopHeaders OfRequest(const Header& h);
    // Of a mirror's answer: Connection, Keep-Alive, Upgrade,
    // Proxy-Authenticate, Proxy-Connection, TE, Trailer and what Connection
    // names.
    static HopHeaders OfResponse(const Header& h);

    // Whether the canonical name is one of them.
    bool Has(std::string_view name) const;
    // Takes them out of h (the map they were read from).
    void RemoveFrom(Header& h) const;

private:
    HopHeaders(std::span<const std::string_view> fixed, const Header& h);
    std::span<const std::string_view> fixed_;
    std::vector<std::string> named_;  // canonical
};

}  // namespace debcache
