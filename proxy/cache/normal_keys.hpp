#pragma once
// Keys made before paths were taken in their normal form. apt asks a flat
// repository for "/flat/./Packages.gz", so a cache from then holds files
// under keys that no request names any more; each is moved to the key of its
// path's normal form at start, so that an upgrade fetches nothing twice.

#include <optional>
#include <string>
#include <string_view>

namespace debcache {

// The key of the normal form (NormalPath) of the path that key was made of,
// when it differs from key. nullopt for a key in normal form, for a name
// that no path gives (hand-placed files keep their names), and for a path
// that climbs above the root (no request reaches it; it stays as it is).
std::optional<std::string> NormalKey(std::string_view key);

// Moves the entry name of the directory dirFd to its NormalKey, if it has
// one, and returns the key it now stands under. When a file of the normal
// key exists already, that one is kept and name is dropped: both hold the
// same file. A move that fails leaves name as its own key.
std::string TakeNormalName(int dirFd, std::string_view name);

}  // namespace debcache
