#pragma once
// Choosing the outgoing proxy for an upstream request from the conventional
// environment variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case
// forms). libcurl is told explicitly which proxy to use for each transfer so
// that this is the only place the environment is interpreted.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"

namespace debcache {

// An IP address in network byte order; IPv4 uses the first four bytes.
// IPv4-mapped IPv6 addresses are stored as IPv4 so both spellings compare equal.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

// One entry of the NO_PROXY list, already classified.
struct ProxyException {
    enum class Kind { Range, Address, Domain };
    Kind kind = Kind::Domain;
    // Range: the network and its prefix length. Address: the address.
    IpAddress address;
    unsigned prefixLength = 0;
    // Domain: lower-case name without leading "." or "*.".
    std::string domain;
    // Domain: true when only names below domain match, not domain itself.
    bool subdomainsOnly = false;
    // Address and Domain: when set, the request's port must equal it.
    std::optional<unsigned> port;
};

struct ProxyConfig {
    // Proxy URL texts for libcurl, empty when unset or unusable.
    std::string httpProxy;
    std::string httpsProxy;
    // NO_PROXY was "*": every request goes direct.
    bool bypassAll = false;
    std::vector<ProxyException> exceptions;
    // REQUEST_METHOD was set: we run as a CGI program, where HTTP_PROXY may have
    // come from a client's "Proxy:" request header and cannot be trusted.
    bool cgi = false;
};

ProxyConfig ProxyConfigFromEnvironment();
// As ProxyConfigFromEnvironment, reading variables through getenv, which
// returns "" for an unset variable.
ProxyConfig ProxyConfigFrom(std::function<std::string(const char*)> getenv);

// The configuration of this process, read from the environment on first use.
// Safe to call from any thread.
const ProxyConfig& ProcessProxyConfig();

// The proxy for a request: "" for a direct connection, else the proxy URL text
// to hand to libcurl, or an error when the request must not be made.
// scheme is "http" or "https"; hostname carries no port and no brackets and may
// be an IP literal; port is the URL's port, empty when it has none.
Result<std::string> ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view hostname,
                             std::string_view port);

}  // namespace debcache
