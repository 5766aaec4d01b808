#include "proxy/cache/open_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "proxy/cache/foreign_entry.hpp"

namespace debcache {

OpenFiles::OpenFiles(boost::asio::io_context& ioc, size_t capacity, std::chrono::milliseconds idle)
    : capacity_(capacity), idle_(idle), timer_(ioc) {}

size_t OpenFiles::CapacityFor(size_t loops) {
    // An eighth of the descriptor limit, shared by the loops, at most 256
    // each: far below what connections and transfers need.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur == RLIM_INFINITY) return 256;
    const rlim_t share = lim.rlim_cur / 8 / std::max<size_t>(loops, 1);
    return static_cast<size_t>(std::min<rlim_t>(share, 256));
}

Result<OpenFiles::File> OpenFiles::open(const std::string& path, int* errOut) {
    affinity_.check();
    if (auto found = entries_.find(path); found != entries_.end()) {
        auto it = found->second;
        struct stat st;
        // Still the file the path names: not removed, not renamed over.
        if (::fstat(it->fd->get(), &st) == 0 && st.st_nlink > 0) {
            it->used = std::chrono::steady_clock::now();
            lru_.splice(lru_.begin(), lru_, it);
            return File{it->fd, static_cast<uint64_t>(st.st_size), st.st_mtim};
        }
        drop(it);
    }
    int err = 0;
    auto file = openNew(path, err);
    if (!file && (err == EMFILE || err == ENFILE) && !entries_.empty()) {
        // Out of descriptors: those kept here are the first to give back.
        clear();
        file = openNew(path, err);
    }
    if (file && capacity_ > 0) keep(path, file->fd);
    if (errOut) *errOut = err;
    return file;
}

Result<OpenFiles::File> OpenFiles::OpenOnce(const std::string& path, int* errOut) {
    int err = 0;
    auto file = openNew(path, err);
    if (errOut) *errOut = err;
    return file;
}

Result<OpenFiles::File> OpenFiles::openNew(const std::string& path, int& err) {
    // O_NONBLOCK: the open of a FIFO would wait for a writer, and hold up
    // the loop with it. It changes nothing for a regular file.
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        err = errno;
        // The name itself a symbolic link (ELOOP from O_NOFOLLOW), a socket
        // or a device without its driver (ENXIO): no regular file failed.
        struct stat st;
        if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            err = notRegular;
            return Fail("open " + path + ": " + std::string(KindOfFile(st.st_mode)) + ", not a regular file");
        }
        return Fail("open " + path + ": " + ErrnoText(err));
    }
    auto fd = std::make_shared<const FileDescriptor>(raw);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
        err = errno;
        return Fail("stat " + path + ": " + ErrnoText(err));
    }
    if (!S_ISREG(st.st_mode)) {
        err = notRegular;
        return Fail("open " + path + ": " + std::string(KindOfFile(st.st_mode)) + ", not a regular file");
    }
    return File{std::move(fd), static_cast<uint64_t>(st.st_size), st.st_mtim};
}

void OpenFiles::keep(const std::string& path, std::shared_ptr<const FileDescriptor> fd) {
    while (entries_.size() >= capacity_) drop(std::prev(lru_.end()));
    lru_.push_front(Entry{path, std::move(fd), std::chrono::steady_clock::now()});
    entries_.emplace(path, lru_.begin());
    armSweep();
}

void OpenFiles::drop(List::iterator it) {
    entries_.erase(it->path);
    lru_.erase(it);
}

void OpenFiles::clear() {
    entries_.clear();
    lru_.clear();
}

void OpenFiles::armSweep() {
    if (sweepArmed_) return;
    sweepArmed_ = true;
    timer_.expires_after(idle_);
    // Only the destructor cancels the timer: then this is gone already.
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        sweepArmed_ = false;
        sweep();
    });
}

void OpenFiles::sweep() {
    // Least recently used last: close from the end while idle long enough.
    const auto cutoff = std::chrono::steady_clock::now() - idle_;
    while (!lru_.empty() && lru_.back().used <= cutoff) drop(std::prev(lru_.end()));
    if (!lru_.empty()) armSweep();
}

}  // namespace debcache
