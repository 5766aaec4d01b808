/*
 * Writes a body to a file under no key's name, then moves it into place with one rename. Create
 * opens an unnamed or temporarily named file, the caller writes through fd(), and Publish gives it
 * its final name and reports its size to the reservation. Publish needs the descriptor open, so
 * Close comes after it; the destructor closes the file and removes an unpublished temporary name.
 */
#include "proxy/cache/cache_file.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace debcache {
namespace {

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string tempNameFor(const std::string& dir) {
    // The pid separates processes sharing the directory, the counter the calls within one: process
    // 812 gets !tmp-812-0, then !tmp-812-1.
    static std::atomic<unsigned long> counter{0};
    return dir + "/!tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Set once O_TMPFILE has proved unusable, so that later calls skip it. Relaxed order is enough: a
// thread reading a stale false merely tries again.
std::atomic<bool> tmpfileUnsupported{false};

// "OP PATH: <errno text>", marked when the file system has no room left.
std::unexpected<Error> failWith(std::string_view op, const std::string& path, int err) {
    return std::unexpected(Error{std::string(op) + " " + path + ": " + ErrnoText(err), IsNoRoom(err)});
}

// A writer whose store's room under the cap knows the body's length.
std::unique_ptr<CacheFileWriter> withLength(std::unique_ptr<CacheFileWriter> w, std::optional<uint64_t> length) {
    if (length && w->reservation()) w->reservation()->Expect(*length);
    return w;
}

}  // namespace

Result<std::unique_ptr<CacheFileWriter>> CacheFileWriter::Create(const std::string& path, bool existsAsDir,
                                                                 std::optional<uint64_t> length) {
    if (existsAsDir) return Fail("open " + path + ": " + ErrnoText(EISDIR));
    if (length && StoreBudget::Shared().TooLarge(*length))
        return std::unexpected(Error{"open " + path + ": the body of " + std::to_string(*length) +
                                         " bytes is larger than DEBCACHE_CACHE_MAX (" +
                                         std::to_string(StoreBudget::Shared().cap()) + " bytes)",
                                     true});
    const std::string dir = dirOf(path);
    if (!tmpfileUnsupported.load(std::memory_order_relaxed)) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) return withLength(std::unique_ptr<CacheFileWriter>(new CacheFileWriter(path, fd, {})), length);
        // These errors mean that O_TMPFILE itself is lacking (a kernel that does not know the flag
        // may answer EISDIR). Others, such as ENOSPC, are returned without trying a named file.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            tmpfileUnsupported.store(true, std::memory_order_relaxed);
        else
            return failWith("open", path, errno);
    }
    std::string temp = tempNameFor(dir);
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return failWith("open", path, errno);
    return withLength(std::unique_ptr<CacheFileWriter>(new CacheFileWriter(path, fd, std::move(temp))), length);
}

CacheFileWriter::CacheFileWriter(std::string path, int fd, std::string tempName)
    : path_(std::move(path)), fd_(fd), tempName_(std::move(tempName)) {}

CacheFileWriter::~CacheFileWriter() {
    Close();
    // An unnamed file needs no unlink: the system frees it once its last descriptor is closed.
    if (!published_ && !tempName_.empty()) ::unlink(tempName_.c_str());
}

Result<> CacheFileWriter::Publish() {
    if (tempName_.empty()) {
        // An unnamed file gets a temporary name first: linkat cannot replace.
        std::string temp = tempNameFor(dirOf(path_));
        if (::linkat(fd_, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) != 0) {
            // Linking by descriptor alone can need a privilege that an ordinary process lacks; the
            // /proc link reaches the same file without it.
            std::string proc = "/proc/self/fd/" + std::to_string(fd_);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return failWith("link", path_, errno);
        }
        // Recorded before the rename, so that the destructor unlinks this name if the rename
        // fails.
        tempName_ = std::move(temp);
    }
    // Read before the rename, since afterwards the path names the new file.
    struct stat old;
    // lstat: a symbolic link put there meanwhile is replaced, never followed.
    const bool replacing = ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (::rename(tempName_.c_str(), path_.c_str()) != 0) return failWith("rename", path_, errno);
    if (replacing) replaced_ = static_cast<uint64_t>(old.st_size);
    published_ = true;
    if (reservation_) {
        // The file counts from now on under its key, at its size.
        struct stat st;
        const size_t slash = path_.rfind('/');
        if (::fstat(fd_, &st) == 0)
            reservation_->Published(slash == std::string::npos ? path_ : path_.substr(slash + 1),
                                    static_cast<uint64_t>(st.st_size));
    }
    return {};
}

Result<> CacheFileWriter::Close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close fails: the number may soon belong to another file, which a second
    // Close must not close.
    fd_ = -1;
    if (rc != 0) return Fail("close " + path_ + ": " + ErrnoText(errno));
    return {};
}

}  // namespace debcache
