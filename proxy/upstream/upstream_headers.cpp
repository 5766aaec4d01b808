#include "proxy/upstream/upstream_headers.hpp"

#include <cstdint>
#include <string_view>

#include "proxy/hop_headers.hpp"

namespace debcache {
namespace {

constexpr std::string_view defaultUserAgent = "debcache/" DEBCACHE_VERSION;

std::string base64(std::string_view in) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the uint8_t casts, a byte from 0x80 up could sign-extend and spoil the bits of
        // its neighbours.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One byte left fills two digits: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// "Host: x:" means the default port; send it without the colon.
std::string hostHeaderValue(std::string_view host) {
    if (!host.empty() && host.back() == ':') host.remove_suffix(1);
    return std::string(host);
}

}  // namespace

Slist BuildHeaders(const Hop& hop, const Header& in, bool& addedGzip) {
    Slist list;
    list.append("Host: " + hostHeaderValue(hop.url.host));
    bool hasUserAgent = false;
    // Meant for this proxy alone: the client's connection options, its
    // transfer codings (a mirror that applied them would reach the client
    // with bytes no header labels), and its proxy credentials, which never
    // travel on to the remote or along its redirects.
    const HopHeaders ours = HopHeaders::OfRequest(in);
    auto sent = [&](std::string_view name) { return in.Has(name) && !ours.Has(name); };
    for (const auto& [name, values] : in) {
        if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
        if (ours.Has(name)) continue;
        if (hop.dropSensitive &&
            (name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" || name == "Cookie2"))
            continue;
        if (!hop.referer.empty() && name == "Referer") continue;
        if (name == "User-Agent") {
            hasUserAgent = true;
            if (!values.empty() && !values[0].empty()) list.append("User-Agent: " + values[0]);
            continue;
        }
        for (const auto& v : values) {
            std::string line = name;
            if (v.empty()) {
                line += ';';  // libcurl's way to send a header with an empty value
            } else {
                line += ": ";
                size_t at = line.size();
                line += v;
                for (size_t i = at; i < line.size(); ++i)
                    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
            }
            list.append(line);
        }
    }
    if (!hasUserAgent) list.append("User-Agent: " + std::string(defaultUserAgent));
    const bool hasAuth = !hop.dropSensitive && sent("Authorization");
    if (!hasAuth && hop.url.user) {
        std::string cred = hop.url.user->username + ":" + hop.url.user->password;
        list.append("Authorization: Basic " + base64(cred));
    }
    addedGzip = !sent("Accept-Encoding") && !sent("Range");
    if (addedGzip) list.append("Accept-Encoding: gzip");
    if (!sent("Accept")) list.append("Accept:");  // no default of libcurl's own
    if (!hop.referer.empty()) list.append("Referer: " + hop.referer);
    return list;
}

}  // namespace debcache
