/*
 * Decides whether an upstream request goes through a proxy, and which one. Parsing turns the
 * variables into a ProxyConfig: proxy values are checked and completed to URL texts, and each
 * NO_PROXY entry becomes a range, an address or a domain. Lookup then compares a request's host
 * and port with that list, without touching the environment again. Both halves share the same
 * lower-casing and IP parsing, which is what lets an entry and a hostname spelled differently
 * still meet.
 */
#include "proxy/upstream/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace debcache {

namespace {

// Folds ASCII letters alone, whatever the process locale is.
char lowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerChar(c);
    return out;
}

// False for empty text, so "host:" with nothing after the colon does not pass as having a port.
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The five-digit cap keeps the sum far from overflow; the range check then drops values such as
// 70000. Leading zeros count as digits: "00080" is 80, "000080" is refused.
std::optional<unsigned> parsePort(std::string_view s) {
    if (!allDigits(s) || s.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return value;
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// inet_pton without folding IPv4-mapped addresses.
std::optional<IpAddress> parseRawIp(std::string_view text) {
    // inet_pton wants a terminated string and a view has no terminator, so the text is copied; 63
    // characters leave room for the NUL.
    if (text.empty() || text.size() > 63) return std::nullopt;
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress ip;
    if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

// True for ::ffff:0:0/96: ten zero bytes, two of 0xff, then the IPv4 address in the last four.
bool isV4Mapped(const IpAddress& ip) {
    if (!ip.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

IpAddress unmapped(IpAddress ip) {
    if (!isV4Mapped(ip)) return ip;
    IpAddress v4;
    // Bytes 12 to 15 move to the front, where an IPv4 address is kept; v4.v6 stays false.
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    return v4;
}

// A connection to ::ffff:a.b.c.d goes to a.b.c.d, so both spellings are one address.
std::optional<IpAddress> parseIp(std::string_view text) {
    auto ip = parseRawIp(text);
    if (!ip) return std::nullopt;
    return unmapped(*ip);
}

// The family is compared first, as it decides how many bytes count: 4 or 16.
bool sameAddress(const IpAddress& a, const IpAddress& b) {
    return a.v6 == b.v6 && std::equal(a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4), b.bytes.begin());
}

bool inRange(const IpAddress& ip, const IpAddress& network, unsigned prefixLength) {
    if (ip.v6 != network.v6) return false;
    unsigned whole = prefixLength / 8;
    if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + whole, network.bytes.begin())) return false;
    unsigned rest = prefixLength % 8;
    // Needed for full-length prefixes too: with /128, whole is 16, and reading bytes[16] would run
    // past the array.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (ip.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

bool isLoopback(const IpAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
}

// The proxy URL text for a variable's value, or nothing when the value is not
// a usable URL: [scheme://][userinfo@]host-or-[v6][:port][path].
std::optional<std::string> proxyUrlFrom(const std::string& value) {
    if (value.empty()) return std::nullopt;
    std::size_t schemeEnd = 0;
    while (schemeEnd < value.size() && isSchemeChar(value[schemeEnd])) ++schemeEnd;
    std::string text;
    std::string_view rest;
    if (schemeEnd > 0 && std::string_view(value).substr(schemeEnd, 3) == "://") {
        text = value;
        // rest and the views cut from it point into text, which must not change from here on.
        rest = std::string_view(text).substr(schemeEnd + 3);
    } else {
        text = "http://" + value;
        rest = std::string_view(text).substr(7);
    }

    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the userinfo, so a password may hold one: "u:p@ss@proxy:3128" gives the
    // host "proxy".
    std::size_t at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);

    std::string_view afterHost;
    if (hostPort.starts_with('[')) {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Parsed without unmapping, since a mapped address would otherwise come back as IPv4 and
        // fail the v6 test below.
        auto ip = parseRawIp(hostPort.substr(1, close - 1));
        if (!ip || !ip->v6) return std::nullopt;
        afterHost = hostPort.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
        // leaves "::1", which is no port.
        std::size_t colon = hostPort.find(':');
        std::string_view host = hostPort.substr(0, colon);
        if (host.empty()) return std::nullopt;
        // The cast matters where char is signed: bytes above 0x7f would be negative there and be
        // refused as control characters.
        for (char c : host)
            if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == 0x7f) return std::nullopt;
        afterHost = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon);
    }
    if (!afterHost.empty() && !(afterHost.starts_with(':') && allDigits(afterHost.substr(1)))) return std::nullopt;
    return text;
}

// Splits "[v6]" or "[v6]:port"; nothing when the text is not of that form.
std::optional<ProxyException> bracketedAddressException(std::string_view entry) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" close is 4 and the address text is the three characters between the
    // brackets. An IPv4 address in brackets is taken as well.
    auto ip = parseIp(entry.substr(1, close - 1));
    if (!ip) return std::nullopt;
    ProxyException e;
    e.kind = ProxyException::Kind::Address;
    e.address = *ip;
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
        if (!after.starts_with(':')) return std::nullopt;
        e.port = parsePort(after.substr(1));
        if (!e.port) return std::nullopt;
    }
    return e;
}

// Parses "address/bits"; the caller has made sure that there is a slash. The address may stand in
// brackets, as in "[fe80::]/10".
std::optional<ProxyException> rangeException(std::string_view entry) {
    std::size_t slash = entry.find('/');
    std::string_view addr = entry.substr(0, slash);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    auto ip = parseRawIp(addr);
    std::string_view bits = entry.substr(slash + 1);
    if (!ip || !allDigits(bits) || bits.size() > 3) return std::nullopt;
    // At most three digits reach this, so atoi cannot overflow.
    unsigned prefix = static_cast<unsigned>(std::atoi(std::string(bits).c_str()));
    if (prefix > (ip->v6 ? 128u : 32u)) return std::nullopt;
    // Host addresses are compared in their IPv4 form, so must a mapped range.
    if (isV4Mapped(*ip) && prefix >= 96) {
        *ip = unmapped(*ip);
        prefix -= 96;
    }
    ProxyException e;
    e.kind = ProxyException::Kind::Range;
    e.address = *ip;
    e.prefixLength = prefix;
    return e;
}

// Classifies one trimmed, lower-cased NO_PROXY entry; nothing when it can
// never match.
std::optional<ProxyException> exceptionFrom(std::string_view entry) {
    if (entry.find('/') != std::string_view::npos) return rangeException(entry);
    if (entry.starts_with('[')) return bracketedAddressException(entry);
    // Tried on the whole entry before a port is split off, because the last group of an IPv6
    // address such as "::1" would look like a port.
    if (auto ip = parseIp(entry)) {
        ProxyException e;
        e.kind = ProxyException::Kind::Address;
        e.address = *ip;
        return e;
    }

    ProxyException e;
    std::string_view name = entry;
    std::size_t colon = entry.rfind(':');
    // Text after the colon that is not all digits leaves the colon in the name, while a number out
    // of range drops the entry.
    if (colon != std::string_view::npos && allDigits(entry.substr(colon + 1))) {
        e.port = parsePort(entry.substr(colon + 1));
        if (!e.port) return std::nullopt;
        name = entry.substr(0, colon);
        if (auto ip = parseIp(name); ip && !ip->v6) {
            e.kind = ProxyException::Kind::Address;
            e.address = *ip;
            return e;
        }
    }
    // "*.example.com" and ".example.com" cover only names below the domain; plain "example.com"
    // covers the domain as well.
    if (name.starts_with("*.")) {
        e.subdomainsOnly = true;
        name.remove_prefix(2);
    } else if (name.starts_with('.')) {
        e.subdomainsOnly = true;
        name.remove_prefix(1);
    }
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    e.kind = ProxyException::Kind::Domain;
    e.domain = std::string(name);
    return e;
}

// Falls back only when the upper-case variable is empty. proxyFromVariables also falls back when
// its value is unusable.
std::string firstNonEmpty(const std::function<std::string(const char*)>& getenv, const char* upper,
                          const char* lower) {
    std::string value = getenv(upper);
    return value.empty() ? getenv(lower) : value;
}

// The first of the two variables that holds a usable proxy URL.
std::string proxyFromVariables(const std::function<std::string(const char*)>& getenv, const char* upper,
                               const char* lower) {
    if (auto url = proxyUrlFrom(getenv(upper))) return *url;
    if (auto url = proxyUrlFrom(getenv(lower))) return *url;
    return "";
}

// Whether a NO_PROXY entry sends this request direct. scheme must already be lower case, as it
// picks the default port.
bool isExempt(const ProxyConfig& config, std::string_view scheme, std::string_view hostname,
              std::string_view port) {
    if (config.bypassAll) return true;
    std::string host = lowerText(hostname);
    // A fully qualified "example.com." is the same host as "example.com"; entries lose their final
    // dot likewise.
    if (host.ends_with('.')) host.pop_back();
    auto hostIp = parseIp(host);

    std::optional<unsigned> requestPort;
    if (port.empty())
        requestPort = scheme == "https" ? 443u : 80u;
    else
        requestPort = parsePort(port);

    for (const ProxyException& e : config.exceptions) {
        // A port that does not parse leaves requestPort empty, so entries with a port are passed
        // over. Range entries carry none.
        if (e.port && e.port != requestPort) continue;
        switch (e.kind) {
            case ProxyException::Kind::Range:
                if (hostIp && inRange(*hostIp, e.address, e.prefixLength)) return true;
                break;
            case ProxyException::Kind::Address:
                if (hostIp && sameAddress(*hostIp, e.address)) return true;
                break;
            case ProxyException::Kind::Domain:
                // An IP literal is matched by address alone, not as the tail of some name.
                if (hostIp) break;
                if (!e.subdomainsOnly && host == e.domain) return true;
                // The dot keeps matches on label borders: for "example.com", "a.example.com" has
                // it at index 1, while "notexample.com" has "t" at index 2. The size test keeps
                // that index from going below zero.
                if (host.size() > e.domain.size() && host.ends_with(e.domain) &&
                    host[host.size() - e.domain.size() - 1] == '.')
                    return true;
                break;
        }
    }
    return false;
}

}  // namespace

ProxyConfig ProxyConfigFrom(std::function<std::string(const char*)> getenv) {
    ProxyConfig config;
    config.httpProxy = proxyFromVariables(getenv, "HTTP_PROXY", "http_proxy");
    config.httpsProxy = proxyFromVariables(getenv, "HTTPS_PROXY", "https_proxy");
    config.cgi = !getenv("REQUEST_METHOD").empty();

    std::string list = firstNonEmpty(getenv, "NO_PROXY", "no_proxy");
    // The last item ends at list.size(), which sets start one past it and ends the loop. An empty
    // list takes one pass and adds nothing.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        std::string_view item = std::string_view(list).substr(start, comma - start);
        start = comma + 1;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;
        std::string entry = lowerText(item);
        if (entry == "*") {
            config.bypassAll = true;
            continue;
        }
        if (auto e = exceptionFrom(entry)) config.exceptions.push_back(std::move(*e));
    }
    return config;
}

ProxyConfig ProxyConfigFromEnvironment() {
    return ProxyConfigFrom([](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    });
}

const ProxyConfig& ProcessProxyConfig() {
    // Initialised once even when threads race to the first call; later changes to the environment
    // are not seen.
    static const ProxyConfig config = ProxyConfigFromEnvironment();
    return config;
}

Result<std::string> ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view hostname,
                             std::string_view port) {
    std::string lowerScheme = lowerText(scheme);
    const std::string* proxy = nullptr;
    if (lowerScheme == "http")
        proxy = &config.httpProxy;
    else if (lowerScheme == "https")
        proxy = config.httpsProxy.empty() ? &config.httpProxy : &config.httpsProxy;
    if (proxy == nullptr || proxy->empty()) return std::string();

    std::string_view host = hostname;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Loopback hosts go direct whatever NO_PROXY says.
    if (lowerText(host) == "localhost") return std::string();
    if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::string();
    if (isExempt(config, lowerScheme, host, port)) return std::string();

    // Comes after the exemptions, so a request that goes direct is not refused.
    if (config.cgi && lowerScheme == "http") return Fail("refusing to use HTTP_PROXY value in CGI environment");
    return *proxy;
}

}  // namespace debcache
