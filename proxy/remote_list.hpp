#pragma once
// The remotes that a rule remote=* may serve (DEBCACHE_REMOTES), and the
// match of a request's host against them. The list is the rule's security
// boundary: a host is served only when an entry names it, and the match is
// made on the name the client gave, before any lookup, so no name that
// resolves somewhere unlisted, and no address that is not listed as it is,
// ever reaches the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"

namespace debcache {

// A rule's remote that means every remote of the list.
inline constexpr std::string_view AnyRemote = "*";

// One entry: HOST, HOST:PORT or *.DOMAIN, each optionally behind https://.
struct ListedRemote {
    std::string text;      // as written: the metrics' remote label
    bool https = false;    // fetched over TLS, whatever the client asked with
    bool wildcard = false;  // *.DOMAIN: name is DOMAIN, and only hosts under it match
    std::string name;      // lower case; an IPv6 literal keeps its brackets
    std::optional<uint16_t> port;  // the one port it matches; else 80 (443 for a tunnel)
    size_t index = 0;      // its place in the list
};

// A host as a request names it: a lower-case name (or address literal,
// IPv6 in brackets) and a port.
struct RequestHost {
    std::string name;
    uint16_t port = 0;
    bool portGiven = false;  // the text held a port (other than an empty one)
};

// Reads "name", "name:port" or "[v6]:port" as a request's target or Host
// header gives it, the port defaulting to defaultPort. nullopt for anything
// no entry could name: a malformed name or port, a trailing dot, escapes.
std::optional<RequestHost> ReadRequestHost(std::string_view text, uint16_t defaultPort);

// A host as cache keys and logs name it: the name, and its port unless 80.
std::string HostKey(std::string_view name, uint16_t port);

class RemoteList {
public:
    // A space-separated list of entries (any white space; at least one).
    // The error names the first bad entry and why.
    static Result<RemoteList> Parse(std::string_view text);

    // The entry that admits host: one that names it exactly wins over a
    // domain, and of domains the longest. tunnel: the request is a CONNECT,
    // whose entries without a port mean 443 rather than 80. nullptr when
    // none does.
    const ListedRemote* Find(const RequestHost& host, bool tunnel) const;

    const std::vector<ListedRemote>& entries() const { return entries_; }

private:
    std::vector<ListedRemote> entries_;
};

}  // namespace debcache
