/*
 * Tells from lstat alone whether a path holds something other than a regular file or directory,
 * and puts the reason into words.
 */
#include "proxy/cache/foreign_entry.hpp"

#include <sys/stat.h>

namespace debcache {

std::string_view KindOfFile(mode_t mode) {
    // The mask drops the permission bits, so modes 0100644 and 0100600 both match S_IFREG.
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "of an unknown type";
    }
}

std::optional<std::string> ForeignEntry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
    return path + " is " + std::string(KindOfFile(st.st_mode)) + ", not a regular file";
}

}  // namespace debcache
