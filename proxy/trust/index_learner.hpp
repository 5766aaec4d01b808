#pragma once
// The learner: a worker thread, off the event loops, that reads the
// Packages and Sources indexes which passed through and puts what they list
// in force in the table of known files (KnownFiles). The relay hands it a
// complete body (an IndexSpool, or the cache file of a by-hash copy) and
// goes on at once; the client never waits for the reading.
//
// - The queue is bounded: when it is full an index teaches nothing this
//   time (it comes again with the next update).
// - An index whose content was learned already (the same SHA-256 of its
//   bytes, or a by-hash name that says so) is not read again: its table
//   becomes the newest. A body that the remote sent again with the same
//   validators (ETag, Last-Modified, length) is not even spooled, and one
//   being spooled or read is not spooled twice: a hundred apt-get updates
//   cost one parse.
// - An index that cannot be read (truncated, corrupt, no index at all)
//   teaches nothing.
// - The table is written to its file (see known_files_store.hpp) whenever
//   the queue runs empty after a change, and read from it when the worker
//   starts.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "proxy/cache/digest.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {

class IndexLearner {
public:
    static constexpr size_t maxQueued = 16;

    // The process's learner, over KnownFiles::Shared() and the file
    // known-files in the working directory.
    static IndexLearner& Shared();

    IndexLearner(KnownFiles& table, std::string stateFile);
    // Stops the worker once it is done with the index it reads.
    ~IndexLearner();
    IndexLearner(const IndexLearner&) = delete;
    IndexLearner& operator=(const IndexLearner&) = delete;

    // Starts the worker, whose first work is to load the table's file.
    // Later calls do nothing.
    void Start();

    // Whether the 200 answer for path, whose validators are given ("" when
    // it has none), is to be spooled for learning. If so, path is marked
    // as being spooled until Submit or Abandon.
    bool Claim(const std::string& path, const std::string& validators);
    void Abandon(const std::string& path);
    // The complete body of a claimed path in fd (read from offset 0), with
    // the SHA-256 of its bytes. False when the queue was full.
    bool SubmitSpooled(std::string path, std::string validators, FileDescriptor fd, const Sha256& content);
    // A stored copy of an index (the cache file of a by-hash path), which
    // needs no claim: its name tells whether it was read already. content,
    // when given, is the SHA-256 the store took of it, which was checked
    // against its name already; without it the learner hashes the file.
    bool SubmitStored(std::string path, FileDescriptor fd, std::optional<Sha256> content = std::nullopt);

    // Blocks until nothing is queued or being read (tests and bench).
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Indexes read to the end and put in force, since start.
    size_t learnedCount() const;

private:
    struct Job {
        std::string path;
        std::string validators;
        FileDescriptor fd;
        std::optional<Sha256> content;
        bool claimed = false;
    };
    bool submit(Job job);
    void run();
    // Returns whether the table changed.
    bool learn(Job& job);

    KnownFiles& table_;
    const std::string stateFile_;

    // Guards everything below; the table has a lock of its own.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool started_ = false;
    size_t learned_ = 0;
    // Paths being spooled or waiting to be read.
    std::unordered_set<std::string> inFlight_;
    // The validators of the answer last read for a path.
    std::unordered_map<std::string, std::string> seen_;
    std::thread worker_;
};

}  // namespace debcache
