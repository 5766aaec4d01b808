#pragma once
// The check of a hit: whether the stored file is still the one the newest
// index of the rule's remote lists for its path. A file whose size, or recorded SHA-256, differs
// from the index's is stale: the mirror republished the file, and the
// request goes to the mirror instead. A file without a record (stored before
// records were kept) is judged by its size, and is queued to be hashed once,
// off the event loops.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace debcache {

enum class Stored {
    Sound,      // what the index lists, or a path no index lists
    Stale,      // not what the index lists: fetch it anew
    Unchecked,  // the size is right and the digest not yet known
};

// remote: the rule's, as written; path: the decoded request path; file: its
// cache file, whose open descriptor fd has size bytes and modification time
// mtime.
Stored CheckStored(std::string_view remote, std::string_view path, const std::string& file, int fd, uint64_t size,
                   const timespec& mtime);

}  // namespace debcache
