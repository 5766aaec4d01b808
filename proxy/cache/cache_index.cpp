#include "proxy/cache/cache_index.hpp"

#include <dirent.h>

#include "proxy/cache/normal_keys.hpp"

namespace debcache {

std::unordered_set<std::string> LoadCacheIndex(const char* dir) {
    std::unordered_set<std::string> keys;
    DIR* d = ::opendir(dir);
    if (!d) return keys;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        keys.emplace(TakeNormalName(::dirfd(d), name));
    }
    ::closedir(d);
    return keys;
}

}  // namespace debcache
