#pragma once
// Errors are values: every operation that can fail returns Result<T>, whose
// error carries the text that ends up in the access log or on standard error.
// Each layer prefixes its own words to the cause's text.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace debcache {

struct Error {
    std::string text;
    // The store had no room for the bytes: a full disk or quota (ENOSPC,
    // EDQUOT, no inode left) or the cache's own bounds. Whoever relays the
    // body goes on without storing it, since the client is owed the bytes.
    bool noRoom = false;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected(Error{std::move(text)});
}

// Wraps a cause: Wrap("failed to GET", cause) reads "failed to GET: <cause>".
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text.size());
    text.append(prefix).append(": ").append(cause.text);
    return std::unexpected(Error{std::move(text), cause.noRoom});
}

// Whether a system error number says the file system has no room left
// for a write or a new file: ENOSPC (blocks or inodes) or EDQUOT.
bool IsNoRoom(int err);

// The text of a system error number in the house style (lower case, as
// "no such file or directory").
std::string ErrnoText(int err);

}  // namespace debcache
