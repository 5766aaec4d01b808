#pragma once
// URLs as the proxy meets them: request targets from clients, Location
// headers from the remote, and the URL text we build for upstream requests.
// Paths are kept decoded (that is what the cache key is made from) next to
// the client's own encoding whenever that differs from ours, so a request is
// forwarded with the bytes the client sent.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

// The userinfo of an authority, decoded. hasPassword tells "user:" (empty
// password) from "user".
struct Userinfo {
    std::string username;
    std::string password;
    bool hasPassword = false;
};

struct URL {
    std::string scheme;              // lower case; empty for a relative reference
    std::optional<Userinfo> user;
    std::string host;                // "name", "name:port", "[v6]" or "[v6]:port"
    std::string path;                // decoded
    std::string rawPath;             // the original encoding of path, when it is not EscapePath(path)
    bool forceQuery = false;         // a "?" was present with nothing after it
    std::string rawQuery;            // as received, without the "?"
    std::string fragment;            // decoded; kept for resolving, never sent upstream

    // The path in escaped form: rawPath when it is a valid encoding of path,
    // otherwise our own encoding of it.
    std::string EscapedPath() const;

    // The URL as text, such that Parse gives back an equivalent URL.
    std::string String() const;

    // String() without the userinfo, for texts that others may read (Referer,
    // error messages).
    std::string Redacted() const;

    // Resolves ref against this URL as a base, removing dot segments.
    URL ResolveReference(const URL& ref) const;

    // The host without port and without the brackets of an IPv6 literal.
    std::string Hostname() const;
    // The digits after the host's ":", or empty.
    std::string Port() const;

    // Puts path and rawPath in their normal form (NormalPath), so that every
    // spelling of one file is one request. An escaped dot counts as a dot
    // (RFC 3986, 6.2.2.2), so "%2E%2E" is a "..", as the mirror reads it;
    // other escapes stay as the client wrote them, and an escaped "/" stays
    // inside its segment. Where the client's
    // escaping would then name another file than the decoded path does (an
    // escaped "/" next to a dot segment or another slash), rawPath is
    // dropped: the target sent on always decodes to the path the key is made
    // of. false when a ".." climbs above the root.
    bool NormalizePath();
};

// Reads an HTTP request target: "*", an absolute path, or an absolute URI.
// A "#" is part of the path here; relative references are refused.
Result<URL> ParseRequestURI(std::string_view target);

// Reads a URL or a relative reference (Location headers, our own URL text);
// a "#fragment" is split off.
Result<URL> Parse(std::string_view text);

// The normal form of an absolute path: "." and ".." segments removed
// (RFC 3986, 5.2.4) and runs of "/" merged into one, so that every spelling
// of one file reads the same. nullopt when a ".." would climb above the
// root. Works on decoded and escaped paths alike, since "%2E" is no dot.
std::optional<std::string> NormalPath(std::string_view path);

// Escapes a path for use in a URL: keeps unreserved bytes and "$&+,/:;=@",
// writes every other byte as %XX.
std::string EscapePath(std::string_view path);

}  // namespace debcache
