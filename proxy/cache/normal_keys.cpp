#include "proxy/cache/normal_keys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/cache/cache_key.hpp"
#include "proxy/url.hpp"

namespace debcache {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // keys are written with upper-case digits only
}

// The path that CacheKey made key of, or nullopt when key is no such key.
std::optional<std::string> pathOf(std::string_view key) {
    std::string path;
    path.reserve(key.size());
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '%') {
            path += key[i];
            continue;
        }
        if (i + 2 >= key.size()) return std::nullopt;
        int hi = hexValue(key[i + 1]), lo = hexValue(key[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    if (CacheKey(path) != key) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::string> NormalKey(std::string_view key) {
    auto path = pathOf(key);
    if (!path) return std::nullopt;
    auto normal = NormalPath(*path);
    if (!normal || *normal == *path) return std::nullopt;
    return CacheKey(*normal);
}

std::string TakeNormalName(int dirFd, std::string_view name) {
    auto normal = NormalKey(name);
    if (!normal) return std::string(name);
    const std::string from(name);
    // Never over another file: two spellings of one path may both be here.
    int moved = ::renameat2(dirFd, from.c_str(), dirFd, normal->c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: look first, then move.
        struct stat st;
        if (::fstatat(dirFd, normal->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else {
            moved = ::renameat(dirFd, from.c_str(), dirFd, normal->c_str());
        }
    }
    if (moved == 0) return *normal;
    if (errno != EEXIST) return from;
    // The file of the normal key is the one requests have found since; the
    // other is a second copy of it.
    ::unlinkat(dirFd, from.c_str(), 0);
    return *normal;
}

}  // namespace debcache
