#include "proxy/trust/record_backfill.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "proxy/trust/body_record.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {
namespace {

bool sameStamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string stampOf(const std::string& file, uint64_t size, const timespec& mtime) {
    return file + '\n' + std::to_string(size) + '\n' + std::to_string(mtime.tv_sec) + '.' +
           std::to_string(mtime.tv_nsec);
}

// Hashes the file and records the digest, unless it changed meanwhile. A
// file that cannot be read is left without a record: its hits go on being
// judged by size. Returns the stamp of a file whose record could not be
// written, or "".
std::string backfill(const std::string& file) {
    int raw;
    // Never a link followed out of cache/, never a wait on a FIFO's writer.
    do raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return {};
    FileDescriptor fd(raw);
    struct stat before, after;
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
    auto digest = HashFile(fd.get(), DigestKind::SHA256);
    if (!digest || ::fstat(fd.get(), &after) != 0 || !sameStamp(before, after)) return {};
    if (WriteBodyRecord(fd.get(), digest->sha256())) return {};
    return stampOf(file, static_cast<uint64_t>(after.st_size), after.st_mtim);
}

}  // namespace

RecordBackfill& RecordBackfill::Shared() {
    // Never destroyed: its thread may be hashing while the process ends.
    static RecordBackfill* shared = new RecordBackfill();
    return *shared;
}

void RecordBackfill::Schedule(const std::string& file, uint64_t size, const timespec& mtime) {
    std::lock_guard lock(mu_);
    if (!refused_.empty() && refused_.contains(stampOf(file, size, mtime))) return;
    if (queued_.size() >= maxQueued || !queued_.insert(file).second) return;
    queue_.push_back(file);
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
    ready_.notify_one();
}

void RecordBackfill::run() {
    for (;;) {
        std::string file;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            file = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string refused = backfill(file);
        std::lock_guard lock(mu_);
        queued_.erase(file);
        if (refused.empty()) continue;
        if (refused_.size() >= maxRefused) refused_.clear();
        refused_.insert(std::move(refused));
    }
}

}  // namespace debcache
