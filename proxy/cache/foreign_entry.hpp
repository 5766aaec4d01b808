#pragma once
// Entries of cache/ that the cache did not make: a FIFO, a socket, a device
// or a symbolic link under a key's name (a cache shared by tools and people
// gets odd files). None is ever opened as a hit, followed, or replaced: a
// request for its key is a miss whose answer is relayed and not stored.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace debcache {

// What a file of this mode is, in words: "a symbolic link", "a FIFO", ...
std::string_view KindOfFile(mode_t mode);

// Why nothing may be stored under path, read without following a link:
// "cache/%2Fx is a FIFO, not a regular file". nullopt when path names a
// regular file, a directory (whose store fails as it always did) or
// nothing, or cannot be read.
std::optional<std::string> ForeignEntry(const std::string& path);

}  // namespace debcache
