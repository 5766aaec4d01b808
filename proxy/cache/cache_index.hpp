#pragma once
// The cache index as it is loaded at start: which keys have a file in the
// cache directory.

#include <string>
#include <unordered_set>

namespace debcache {

// Every entry of dir becomes a key, dot files and subdirectories included;
// a directory that cannot be read gives an empty index.
std::unordered_set<std::string> LoadCacheIndex(const char* dir);

}  // namespace debcache
