#pragma once
// Records for cache files stored without one (before records were kept):
// each is hashed once, on a thread of its own, never on an event loop, when
// an index first names it. Until its record is written, size alone decides
// whether the file is the one the index lists.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace debcache {

class RecordBackfill {
public:
    static RecordBackfill& Shared();

    // Queues the cache file at file, now of size bytes and modified at
    // mtime, to be hashed and recorded. A file already queued is not queued
    // again, nor one whose record could not be written at that stamp (a
    // file the process may not change): it would be hashed at every hit.
    // When the queue is full the file waits for a later hit to ask again.
    void Schedule(const std::string& file, uint64_t size, const timespec& mtime);

private:
    RecordBackfill() = default;
    void run();

    static constexpr size_t maxQueued = 4096;
    static constexpr size_t maxRefused = 4096;

    // Guards queue_, queued_, refused_ and started_.
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::unordered_set<std::string> queued_;   // in queue_ or being hashed
    std::unordered_set<std::string> refused_;  // file and stamp whose record could not be written
    bool started_ = false;
    std::thread thread_;
};

}  // namespace debcache
