/*
 * Keeps a file's SHA-256 in an extended attribute, as one text with the file's size and
 * modification time. Writing and reading both build that text with valueFor, so a record is
 * checked by building it again and comparing the whole. The first write refused as unsupported
 * sets a flag for the process, and later writes then return false at once.
 */
#include "proxy/trust/body_record.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace debcache {
namespace {

constexpr const char* attrName = "user.debcache.sha256";
// "sha256=<64 hex> size=<bytes> mtime=<seconds>.<9 digits>"
constexpr size_t maxValue = 160;

// Never cleared. Relaxed order is enough, since no other data depends on it.
std::atomic<bool> unsupported{false};

// Nanoseconds are padded to nine digits: 12 s and 5 ns give mtime=12.000000005. A change of this
// format makes records already stored read as none.
std::string valueFor(const Sha256& sha, uint64_t size, const timespec& mtime) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, " size=%llu mtime=%lld.%09ld", static_cast<unsigned long long>(size),
                  static_cast<long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec));
    return "sha256=" + Digest::Of(sha).Hex() + stamp;
}

bool noRecordHere(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

Result<bool> WriteBodyRecord(int fd, const Sha256& sha256) {
    if (unsupported.load(std::memory_order_relaxed)) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail("stat: " + ErrnoText(errno));
    const std::string value = valueFor(sha256, static_cast<uint64_t>(st.st_size), st.st_mtim);
    if (::fsetxattr(fd, attrName, value.data(), value.size(), 0) == 0) return true;
    // Saved at once, as building the message may change errno.
    const int err = errno;
    if (noRecordHere(err)) {
        unsupported.store(true, std::memory_order_relaxed);
        return false;
    }
    return Fail(std::string("set attribute ") + attrName + ": " + ErrnoText(err));
}

// Takes size and mtime from the caller; a difference of one nanosecond is enough to give none.
std::optional<Sha256> ReadBodyRecord(int fd, uint64_t size, const timespec& mtime) {
    char buf[maxValue];
    const ssize_t n = ::fgetxattr(fd, attrName, buf, sizeof buf);
    if (n <= 0) return std::nullopt;  // none, none possible here, or larger than any record of ours
    const std::string_view value(buf, static_cast<size_t>(n));
    constexpr std::string_view prefix = "sha256=";
    // At least 7 + 64 = 71 bytes, so that substr yields all the hex digits.
    if (!value.starts_with(prefix) || value.size() < prefix.size() + 64) return std::nullopt;
    auto digest = Digest::FromHex(DigestKind::SHA256, value.substr(prefix.size(), 64));
    if (!digest) return std::nullopt;
    // The stamp must be the file's own now, byte for byte.
    const Sha256 sha = digest->sha256();
    if (value != valueFor(sha, size, mtime)) return std::nullopt;
    return sha;
}

bool BodyRecordsUnsupported() { return unsupported.load(std::memory_order_relaxed); }

}  // namespace debcache
