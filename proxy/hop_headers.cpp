#include "proxy/hop_headers.hpp"

#include <algorithm>
#include <array>

namespace debcache {
namespace {

constexpr std::array<std::string_view, 6> requestFixed = {
    "Connection", "Keep-Alive", "Te", "Upgrade", "Proxy-Connection", "Proxy-Authorization"};
constexpr std::array<std::string_view, 7> responseFixed = {
    "Connection", "Keep-Alive", "Upgrade", "Proxy-Authenticate", "Proxy-Connection", "Te", "Trailer"};

// The fields that describe the content itself (its coding, length, range,
// type) travel with the bytes they describe. A Connection that names one is
// against RFC 9110 and is not followed: without its Content-Encoding, a
// gzip body would reach the client, and the cache, as the file.
bool describesContent(std::string_view name) { return name.starts_with("Content-"); }

}  // namespace

HopHeaders::HopHeaders(std::span<const std::string_view> fixed, const Header& h) : fixed_(fixed) {
    if (const auto* conn = h.values("Connection")) {
        for (std::string_view v : *conn) {
            AnyListItem(v, [&](std::string_view option) {
                if (IsToken(option)) {
                    std::string name = CanonicalHeaderKey(option);
                    if (!describesContent(name)) named_.push_back(std::move(name));
                }
                return false;
            });
        }
    }
}

HopHeaders HopHeaders::OfRequest(const Header& h) { return HopHeaders(requestFixed, h); }

HopHeaders HopHeaders::OfResponse(const Header& h) { return HopHeaders(responseFixed, h); }

bool HopHeaders::Has(std::string_view name) const {
    return std::find(fixed_.begin(), fixed_.end(), name) != fixed_.end() ||
           std::find(named_.begin(), named_.end(), name) != named_.end();
}

void HopHeaders::RemoveFrom(Header& h) const {
    for (auto name : fixed_) h.Del(name);
    for (const auto& name : named_) h.Del(name);
}

}  // namespace debcache
