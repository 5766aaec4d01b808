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
    return std::unexpected(Error{std::move(text)});
}

// The text of a system error number in the house style (lower case, as
// "no such file or directory").
std::string ErrnoText(int err);

}  // namespace debcache
