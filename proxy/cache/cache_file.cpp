#include "proxy/cache/cache_file.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

namespace debcache {
namespace {

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string tempNameFor(const std::string& dir) {
    static std::atomic<unsigned long> counter{0};
    return dir + "/!tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::atomic<bool> tmpfileUnsupported{false};

}  // namespace

Result<std::unique_ptr<CacheFileWriter>> CacheFileWriter::Create(const std::string& path, bool existsAsDir) {
    if (existsAsDir) return Fail("open " + path + ": " + ErrnoText(EISDIR));
    const std::string dir = dirOf(path);
    if (!tmpfileUnsupported.load(std::memory_order_relaxed)) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) return std::unique_ptr<CacheFileWriter>(new CacheFileWriter(path, fd, {}));
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            tmpfileUnsupported.store(true, std::memory_order_relaxed);
        else
            return Fail("open " + path + ": " + ErrnoText(errno));
    }
    std::string temp = tempNameFor(dir);
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
    return std::unique_ptr<CacheFileWriter>(new CacheFileWriter(path, fd, std::move(temp)));
}

CacheFileWriter::CacheFileWriter(std::string path, int fd, std::string tempName)
    : path_(std::move(path)), fd_(fd), tempName_(std::move(tempName)) {}

CacheFileWriter::~CacheFileWriter() {
    Close();
    if (!published_ && !tempName_.empty()) ::unlink(tempName_.c_str());
}

Result<> CacheFileWriter::Write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("write " + path_ + ": " + ErrnoText(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<> CacheFileWriter::WriteV(std::span<const std::string_view> pieces) {
    iovec iov[IOV_MAX < 64 ? IOV_MAX : 64];
    while (!pieces.empty()) {
        size_t n = 0;
        for (; n < pieces.size() && n < std::size(iov); ++n)
            iov[n] = iovec{const_cast<char*>(pieces[n].data()), pieces[n].size()};
        size_t want = 0;
        for (size_t i = 0; i < n; ++i) want += iov[i].iov_len;
        ssize_t got;
        do {
            got = ::writev(fd_, iov, static_cast<int>(n));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Fail("write " + path_ + ": " + ErrnoText(errno));
        if (static_cast<size_t>(got) < want) {
            // A short write (the disk filling up, a signal): finish piece by
            // piece, which reports the failure if there is one.
            size_t done = static_cast<size_t>(got);
            for (size_t i = 0; i < n; ++i) {
                std::string_view p = pieces[i];
                if (done >= p.size()) {
                    done -= p.size();
                    continue;
                }
                if (auto r = Write(p.substr(done)); !r) return r;
                done = 0;
            }
        }
        pieces = pieces.subspan(n);
    }
    return {};
}

Result<> CacheFileWriter::Publish() {
    if (tempName_.empty()) {
        // An unnamed file gets a temporary name first: linkat cannot replace.
        std::string temp = tempNameFor(dirOf(path_));
        if (::linkat(fd_, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) != 0) {
            std::string proc = "/proc/self/fd/" + std::to_string(fd_);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return Fail("link " + path_ + ": " + ErrnoText(errno));
        }
        tempName_ = std::move(temp);
    }
    struct stat old;
    const bool replacing = ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (::rename(tempName_.c_str(), path_.c_str()) != 0) return Fail("rename " + path_ + ": " + ErrnoText(errno));
    if (replacing) replaced_ = static_cast<uint64_t>(old.st_size);
    published_ = true;
    return {};
}

Result<> CacheFileWriter::Close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail("close " + path_ + ": " + ErrnoText(errno));
    return {};
}

}  // namespace debcache
