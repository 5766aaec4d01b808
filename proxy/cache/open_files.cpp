#include "proxy/cache/open_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "proxy/cache/foreign_entry.hpp"

namespace debcache {

OpenFiles::OpenFiles(boost::asio::io_context& ioc, size_t capacity, std::chrono::milliseconds idle, Check check)
    : capacity_(capacity), idle_(idle), timer_(ioc) {
    if (check != Check::Watched || capacity == 0) return;
    // Without an instance (the user's limit of them reached, say) every
    // kept file is checked at each use, as it would be unwatched.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    notify_.emplace(ioc, fd);
    armNotify();
}

OpenFiles::~OpenFiles() = default;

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
        Entry& e = *it;
        // The loop may not have looked for ready events since the change
        // that came before this request (it reads a request at once when
        // its bytes are there): the events queued so far come first. With
        // none queued, one read that finds nothing, and no fstat.
        if (e.fresh) readNotify();
        if (e.fresh) {
            e.used = std::chrono::steady_clock::now();
            lru_.splice(lru_.begin(), lru_, it);
            return e.file;
        }
        struct stat st;
        // Still the file the path names: not removed, not renamed over.
        if (::fstat(e.file.fd->get(), &st) == 0 && st.st_nlink > 0) {
            e.file.size = static_cast<uint64_t>(st.st_size);
            e.file.mtime = st.st_mtim;
            // From this fstat on, a change comes as an event.
            e.fresh = e.watch >= 0;
            e.used = std::chrono::steady_clock::now();
            lru_.splice(lru_.begin(), lru_, it);
            return e.file;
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
    if (file && capacity_ > 0) keep(path, *file);
    if (errOut) *errOut = err;
    return file;
}

void OpenFiles::keepLead(const std::string& path, const File& file, FileLead lead) {
    affinity_.check();
    auto found = entries_.find(path);
    if (found == entries_.end()) return;
    Entry& e = *found->second;
    // Only a watched file's: the event of a change is what lets it go.
    if (e.file.fd != file.fd || !e.fresh || e.file.size != file.size || e.file.mtime.tv_sec != file.mtime.tv_sec ||
        e.file.mtime.tv_nsec != file.mtime.tv_nsec)
        return;
    forgetLead(e);
    if (lead.hasBytes && leadBytes_ + lead.bytes.size() > leadBudget) {
        lead.bytes = std::string();
        lead.hasBytes = false;
    }
    e.leadBytes = lead.hasBytes ? lead.bytes.size() : 0;
    leadBytes_ += e.leadBytes;
    e.file.lead = std::make_shared<const FileLead>(std::move(lead));
}

void OpenFiles::forgetLead(Entry& e) {
    leadBytes_ -= e.leadBytes;
    e.leadBytes = 0;
    e.file.lead.reset();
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
    return File{std::move(fd), static_cast<uint64_t>(st.st_size), st.st_mtim, nullptr};
}

void OpenFiles::keep(const std::string& path, const File& file) {
    while (entries_.size() >= capacity_) drop(std::prev(lru_.end()));
    lru_.push_front(Entry{path, file, std::chrono::steady_clock::now()});
    entries_.emplace(path, lru_.begin());
    Entry& e = lru_.front();
    e.file.lead.reset();
    if (notify_) {
        // The watch goes on the inode the descriptor holds, which the path
        // may no longer name. IN_MASK_CREATE: a second name of an inode
        // watched already (a hard link) shares its watch, so it is checked
        // at each use instead.
        const std::string self = "/proc/self/fd/" + std::to_string(e.file.fd->get());
        const int wd = ::inotify_add_watch(notify_->native_handle(), self.c_str(),
                                           IN_ATTRIB | IN_MODIFY | IN_MASK_CREATE);
        if (wd >= 0) {
            e.watch = wd;
            watches_[wd] = lru_.begin();
            // A change between the open's fstat and the watch came as no
            // event: the next use looks once more.
            e.fresh = false;
        }
    }
    armSweep();
}

void OpenFiles::drop(List::iterator it) {
    if (it->watch >= 0) {
        ::inotify_rm_watch(notify_->native_handle(), it->watch);
        watches_.erase(it->watch);
    }
    forgetLead(*it);
    entries_.erase(it->path);
    lru_.erase(it);
}

void OpenFiles::clear() {
    while (!lru_.empty()) drop(lru_.begin());
}

void OpenFiles::armNotify() {
    // Only the destructor cancels the wait: then this is gone already.
    notify_->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (ec) return;
        readNotify();
        armNotify();
    });
}

void OpenFiles::readNotify() {
    // Every event queued, up to EAGAIN: readiness is reported on edges.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(notify_->native_handle(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: any file may have changed.
                for (Entry& e : lru_) {
                    e.fresh = false;
                    forgetLead(e);
                }
                continue;
            }
            auto w = watches_.find(ev->wd);
            if (w == watches_.end()) continue;  // a watch removed since
            Entry& e = *w->second;
            e.fresh = false;
            forgetLead(e);
            if (ev->mask & IN_IGNORED) {
                // The kernel took the watch away: checked at each use now.
                e.watch = -1;
                watches_.erase(w);
            }
        }
    }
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
