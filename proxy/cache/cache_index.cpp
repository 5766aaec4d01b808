#include "proxy/cache/cache_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "proxy/cache/normal_keys.hpp"

namespace debcache {

std::unordered_set<std::string> LoadCacheIndex(const char* dir, std::vector<ScannedFile>* files) {
    std::unordered_set<std::string> keys;
    DIR* d = ::opendir(dir);
    if (!d) return keys;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        auto [at, added] = keys.emplace(TakeNormalName(::dirfd(d), name));
        struct stat st;
        if (files && added && ::fstatat(::dirfd(d), at->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files->push_back({*at, static_cast<uint64_t>(st.st_size),
                              static_cast<int64_t>(std::max(st.st_atim.tv_sec, st.st_mtim.tv_sec))});
    }
    ::closedir(d);
    return keys;
}

}  // namespace debcache
