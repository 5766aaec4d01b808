// The cache index: which keys have a complete file in the cache directory.

#include <dirent.h>

#include "proxy/proxy.hpp"

namespace debcache {

bool Proxy::isCached(const std::string& key) {
    std::lock_guard lock(cacheLock);
    return cache.contains(key);
}

void Proxy::addToCache(const std::string& key) {
    std::lock_guard lock(cacheLock);
    cache.insert(key);
}

// Every entry of the directory becomes a key, dot files and subdirectories
// included; a directory that cannot be read gives an empty index.
void loadCacheIndex(Proxy& p, const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        p.cache.emplace(name);
    }
    ::closedir(d);
}

}  // namespace debcache
