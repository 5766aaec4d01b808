#pragma once
// The cache index as it is loaded at start: which keys have a file in the
// cache directory.

#include <vector>

#include "proxy/cache/key_index.hpp"
#include "proxy/cache/store_budget.hpp"

namespace debcache {

// Every entry of dir becomes a key of keys, dot files and subdirectories
// included; a directory that cannot be read adds none. An entry stored
// under a path's spelling that is not its normal form is moved to the key of
// the normal form first (TakeNormalName).
// With files, each regular file's size and last use go there too, for the
// store's accounting under a cap.
void LoadCacheIndex(const char* dir, KeyIndex& keys, std::vector<ScannedFile>* files = nullptr);

}  // namespace debcache
