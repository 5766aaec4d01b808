/*
 * Sorts failed requests into causes by matching the start of their error texts, then maps a cause
 * to the reason a body was not stored. The texts are thus an interface: rewording a message where
 * it is produced can silently move its failures to another class.
 */
#include "proxy/metrics/failure_class.hpp"

#include <algorithm>

namespace debcache {
namespace {

// A cause that names a cache file: the disk failed, not the remote.
bool namesCacheFile(std::string_view cause) {
    // The path must follow the operation directly and be relative: "write cache/x" matches, "write
    // /srv/cache/x" does not.
    for (std::string_view op : {"write ", "read ", "rename ", "link ", "open ", "stat ", "close "}) {
        if (cause.starts_with(op) && cause.substr(op.size()).starts_with("cache")) return true;
    }
    return false;
}

// A cause from the checks of a body against its by-hash name or an index.
bool judgesBody(std::string_view cause) {
    for (std::string_view what : {"md5 of body is ", "sha256 of body is ", "sha512 of body is ", "size of body is "})
        if (cause.starts_with(what)) return true;
    return false;
}

}  // namespace

bool CountsAsFailure(std::string_view text) { return !text.starts_with("not stored: "); }

FailureCause ClassOf(std::string_view text, bool clientGone) {
    // Checked first, since a lost client outranks whatever the error text says.
    if (clientGone) return FailureCause::ClientGone;
    // A text of digits alone, such as "404", is a status. The empty check is needed because all_of
    // is true for an empty range.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return FailureCause::RemoteStatus;
    if (text.starts_with("invalid status code")) return FailureCause::RemoteStatus;
    if (text.starts_with("failed to GET")) return FailureCause::RemoteUnreachable;
    if (text.starts_with("failed to open '") || text.starts_with("failed to create file") ||
        text.starts_with("failed to stat cached file"))
        return FailureCause::Disk;
    constexpr std::string_view copy = "failed to copy: ";
    if (text.starts_with("not stored: ")) return FailureCause::BadBody;
    if (text.starts_with(copy)) {
        const auto cause = text.substr(copy.size());
        // "failed to copy: write cache/x" gives Disk, "failed to copy: md5 of body is ..." gives
        // BadBody, and any other cause counts as the remote breaking off.
        if (namesCacheFile(cause)) return FailureCause::Disk;
        return judgesBody(cause) ? FailureCause::BadBody : FailureCause::RemoteCut;
    }
    return FailureCause::Other;
}

NotStoredReason NotStoredFor(FailureCause cause) {
    switch (cause) {
        case FailureCause::ClientGone: return NotStoredReason::ClientsGone;
        case FailureCause::Disk: return NotStoredReason::Disk;
        case FailureCause::BadBody: return NotStoredReason::DigestMismatch;
        // RemoteStatus, RemoteUnreachable and Other end up here too, as would a cause added later
        // without its own case.
        default: return NotStoredReason::RemoteCut;
    }
}

}  // namespace debcache
