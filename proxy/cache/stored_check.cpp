/*
 * Judges a cache file against the size and SHA-256 known for its path, size first.
 */
#include "proxy/cache/stored_check.hpp"

#include "proxy/cache/body_record.hpp"
#include "proxy/cache/known_files.hpp"
#include "proxy/cache/record_backfill.hpp"

namespace debcache {

Stored CheckStored(std::string_view path, const std::string& file, int fd, uint64_t size, const timespec& mtime) {
    auto known = KnownFiles::Shared().Find(path);
    // With nothing known for the path, nothing can contradict the file.
    if (!known) return Stored::Sound;
    if (known->size != size) return Stored::Stale;
    if (auto recorded = ReadBodyRecord(fd, size, mtime))
        return *recorded == known->sha256 ? Stored::Sound : Stored::Stale;
    if (!BodyRecordsUnsupported()) RecordBackfill::Shared().Schedule(file);
    // openHit makes a miss only of Stale, so an unchecked file still answers as a hit.
    return Stored::Unchecked;
}

}  // namespace debcache
