#pragma once
// The cache key names the file a response is stored in. It is the decoded
// request path made safe as a single file name: every byte that could act as
// a separator, open a query, or confuse a shell or the escaping itself is
// written as %XX, so distinct paths always give distinct keys and no key
// contains a "/".

#include <string>
#include <string_view>

namespace debcache {

// The cache directory, in the working directory: shared by every rule.
inline constexpr std::string_view CacheDir = "cache";

// Keeps A-Z a-z 0-9 "-._~" and "$&+:=@"; every other byte becomes "%" and two
// upper-case hex digits. CacheKey("/a b") is "%2Fa%20b".
std::string CacheKey(std::string_view decodedPath);

// The path of the file that holds the entry for key, relative to the working
// directory: "cache/<key>" (CacheDir), or the directory itself for the empty
// key.
std::string CacheFile(std::string_view key);

}  // namespace debcache
