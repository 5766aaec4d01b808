#pragma once
// The cache index as it is loaded at start: which keys have a file in the
// cache directory.

#include <string>
#include <unordered_set>
#include <vector>

#include "proxy/cache/store_budget.hpp"

namespace debcache {

// Every entry of dir becomes a key, dot files and subdirectories included;
// a directory that cannot be read gives an empty index. An entry stored
// under a path's spelling that is not its normal form is moved to the key of
// the normal form first (TakeNormalName).
// With files, each regular file's size and last use go there too, for the
// store's accounting under a cap.
std::unordered_set<std::string> LoadCacheIndex(const char* dir, std::vector<ScannedFile>* files = nullptr);

}  // namespace debcache
