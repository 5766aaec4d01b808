#include "proxy/trust/stored_check.hpp"

#include <unordered_map>

#include "proxy/trust/body_record.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/trust/record_backfill.hpp"

namespace debcache {
namespace {

// The records each loop has read lately, so that a hit of a file served a
// moment ago costs no attribute read. A record holds for one size and
// modification time of its file (see body_record.hpp), and so does what is
// kept of it here: a file replaced or changed since misses. Only records
// found are kept; a file without one may get one at any time.
class RecordMemo {
public:
    const Sha256* find(const std::string& file, uint64_t size, const timespec& mtime) const {
        auto it = records_.find(file);
        if (it == records_.end() || it->second.size != size || it->second.mtime.tv_sec != mtime.tv_sec ||
            it->second.mtime.tv_nsec != mtime.tv_nsec)
            return nullptr;
        return &it->second.sha256;
    }
    void keep(const std::string& file, uint64_t size, const timespec& mtime, const Sha256& sha256) {
        if (records_.size() >= capacity) records_.clear();
        records_[file] = Memo{size, mtime, sha256};
    }

private:
    struct Memo {
        uint64_t size;
        timespec mtime;
        Sha256 sha256;
    };
    static constexpr size_t capacity = 4096;
    std::unordered_map<std::string, Memo> records_;
};

// Each thread's own: the loops share nothing for it.
thread_local RecordMemo memo;

}  // namespace

Stored CheckStored(std::string_view remote, std::string_view path, const std::string& file, int fd, uint64_t size,
                   const timespec& mtime) {
    auto known = KnownFiles::Shared().Find(remote, path);
    if (!known) return Stored::Sound;
    if (known->size != size) return Stored::Stale;
    if (const Sha256* kept = memo.find(file, size, mtime))
        return *kept == known->sha256 ? Stored::Sound : Stored::Stale;
    if (auto recorded = ReadBodyRecord(fd, size, mtime)) {
        memo.keep(file, size, mtime, *recorded);
        return *recorded == known->sha256 ? Stored::Sound : Stored::Stale;
    }
    if (!BodyRecordsUnsupported()) RecordBackfill::Shared().Schedule(file, size, mtime);
    return Stored::Unchecked;
}

}  // namespace debcache
