/*
 * Turns the configured list of remotes into entries and decides whether a host that a request
 * names is on it. Parse cuts the text at white space and has each piece read into an entry,
 * stopping at the first bad one; ReadRequestHost puts a request's host through the same splitting,
 * lower-casing and syntax checks. Both sides therefore reach Find in one form, and it can compare
 * plain bytes. Nothing here resolves a name, and the list has no shared state beyond its own
 * entries.
 */
#include "proxy/remote_list.hpp"

#include <arpa/inet.h>

namespace debcache {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Upper case is missing on purpose: splitPort lower-cases a name before it is checked.
bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_'; }

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// A lower-case host name in DNS syntax, or an IPv4 address in dotted
// quads. A name whose last label is all digits is read as an address by
// the resolver ("127.1" is 127.0.0.1), so it must be a whole one.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    std::string_view last;
    for (;;) {
        size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty label also covers a leading, doubled or trailing dot, so "example.org." is
        // refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!isLabelChar(c)) return false;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!allDigits(last)) return true;
    in_addr v4;
    // inet_pton needs a terminated string, which a view does not promise, hence the copy.
    return ::inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1;
}

// "[v6]" with a valid address inside (no zone).
bool validV6Literal(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    in6_addr v6;
    return ::inet_pton(AF_INET6, std::string(s.substr(1, s.size() - 2)).c_str(), &v6) == 1;
}

std::optional<uint16_t> readPort(std::string_view digits) {
    // Five digits at most keep stoul from throwing; what is left, up to 99999, meets the range
    // check below.
    if (!allDigits(digits) || digits.size() > 5) return std::nullopt;
    unsigned long n = std::stoul(std::string(digits));
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<uint16_t>(n);
}

struct NameAndPort {
    std::string name;
    // Views the text given to splitPort, so it must not outlive that text.
    std::string_view port;  // empty when absent
    bool hasColon = false;
};

// Splits off a port after the last ":" outside an IPv6 literal's brackets;
// the name comes back in lower case.
std::optional<NameAndPort> splitPort(std::string_view text) {
    NameAndPort out;
    std::string_view name = text;
    if (text.starts_with('[')) {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        name = text.substr(0, end + 1);
        std::string_view rest = text.substr(end + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            out.hasColon = true;
            out.port = rest.substr(1);
        }
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        out.hasColon = true;
        out.port = text.substr(colon + 1);
    }
    for (char c : name) out.name += lower(c);
    return out;
}

bool validHost(std::string_view name) { return name.starts_with('[') ? validV6Literal(name) : validName(name); }

Result<ListedRemote> parseEntry(std::string_view text) {
    auto bad = [&](std::string_view why) { return Fail("entry \"" + std::string(text) + "\": " + std::string(why)); };
    ListedRemote e;
    e.text = std::string(text);
    std::string_view rest = text;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        std::string scheme;
        for (char c : rest.substr(0, sep)) scheme += lower(c);
        if (scheme == "https")
            e.https = true;
        else if (scheme != "http")
            return bad("only http:// or https:// may come before the host");
        rest.remove_prefix(sep + 3);
    }
    // Just one slash goes: "host//" keeps its first and fails the next check.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos) return bad("only a host and port may be given");
    if (rest.starts_with("*.")) {
        e.wildcard = true;
        rest.remove_prefix(2);
    } else if (rest.find('*') != std::string_view::npos) {
        return bad("a * may only stand for the hosts under a domain, as in *.example.org");
    }
    auto split = splitPort(rest);
    if (!split || split->name.empty()) return bad("missing host");
    // An entry "mirror:" is an error, while ReadRequestHost takes the same text as the default
    // port.
    if (split->hasColon) {
        e.port = readPort(split->port);
        if (!e.port) return bad("invalid port");
    }
    if (e.wildcard ? !validName(split->name) || allDigits(split->name.substr(split->name.rfind('.') + 1))
                   : !validHost(split->name))
        return bad(e.wildcard ? "invalid domain" : "invalid host name");
    e.name = std::move(split->name);
    return e;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<RequestHost> ReadRequestHost(std::string_view text, uint16_t defaultPort) {
    auto split = splitPort(text);
    if (!split || !validHost(split->name)) return std::nullopt;
    RequestHost host{std::move(split->name), defaultPort, false};
    // "name:" is the default port, as in a URL.
    if (!split->port.empty()) {
        auto port = readPort(split->port);
        if (!port) return std::nullopt;
        host.port = *port;
        host.portGiven = true;
    }
    return host;
}

// Port 443 is kept, as in "mirror:443", even for a host fetched over https.
std::string HostKey(std::string_view name, uint16_t port) {
    std::string key(name);
    if (port != 80) key += ":" + std::to_string(port);
    return key;
}

Result<RemoteList> RemoteList::Parse(std::string_view text) {
    RemoteList list;
    size_t i = 0;
    while (i < text.size()) {
        if (isSpace(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !isSpace(text[end])) ++end;
        auto entry = parseEntry(text.substr(i, end - i));
        if (!entry) return std::unexpected(entry.error());
        for (const ListedRemote& other : list.entries_)
            if (other.name == entry->name && other.wildcard == entry->wildcard && other.port == entry->port)
                return Fail("entry \"" + entry->text + "\": the same host as \"" + other.text + "\"");
        // Proxy::RouteFor picks the entry's counters by this index, so it must stay the position
        // in entries_.
        entry->index = list.entries_.size();
        list.entries_.push_back(std::move(*entry));
        i = end;
    }
    if (list.entries_.empty()) return Fail("no remote listed");
    return list;
}

// The result points into entries_ and is valid only as long as the list is.
const ListedRemote* RemoteList::Find(const RequestHost& host, bool tunnel) const {
    const uint16_t implicit = tunnel ? 443 : 80;
    const ListedRemote* best = nullptr;
    for (const ListedRemote& e : entries_) {
        if (e.port.value_or(implicit) != host.port) continue;
        if (!e.wildcard) {
            // An exact name ends the search even when a domain matched earlier, so the order of
            // entries cannot hide it.
            if (e.name == host.name) return &e;
            continue;
        }
        // Under the domain: a longer name that ends in "." and the domain.
        const std::string& n = host.name;
        // For "deb.example.org" under "example.org" the byte at 15 - 11 - 1 = 3 must be the dot,
        // which keeps "badexample.org" out. The size test comes first so that this subtraction
        // cannot wrap, and it leaves out the domain itself.
        if (n.size() > e.name.size() + 1 && n.ends_with(e.name) && n[n.size() - e.name.size() - 1] == '.' &&
            !n.starts_with('[') && (!best || e.name.size() > best->name.size()))
            best = &e;
    }
    return best;
}

}  // namespace debcache
