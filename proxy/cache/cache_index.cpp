/*
 * Scans the cache directory once, feeding each name but "." and ".." to the key index and, on
 * request, regular files' sizes and times to a list.
 */
#include "proxy/cache/cache_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "proxy/cache/normal_keys.hpp"

namespace debcache {

void LoadCacheIndex(const char* dir, KeyIndex& keys, std::vector<ScannedFile>* files) {
    DIR* d = ::opendir(dir);
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        std::string key = TakeNormalName(::dirfd(d), name);
        const bool added = keys.Insert(key);
        struct stat st;
        // Requiring added keeps a repeated key from being listed twice. Accessed at 100 and
        // modified at 250 gives 250.
        if (files && added && ::fstatat(::dirfd(d), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files->push_back({std::move(key), static_cast<uint64_t>(st.st_size),
                              static_cast<int64_t>(std::max(st.st_atim.tv_sec, st.st_mtim.tv_sec))});
    }
    ::closedir(d);
}

}  // namespace debcache
