#pragma once
// The learner: a worker thread, off the event loops, that reads the
// Packages and Sources indexes which passed through and puts what they list
// in force in the table of known files (KnownFiles), under the remote whose
// mirror sent them. The relay hands it a complete body (an IndexSpool, or
// the cache file of a by-hash copy) and goes on at once; the client never
// waits for the reading.
//
// - Each remote has a queue of its own, and the worker takes from them in
//   turn, so a flood of indexes through one rule never delays another's.
//   A queue holds one index per path, the newest: one that comes while an
//   older copy of its path waits takes that one's slot. When a remote's
//   queue is full of other paths, a new index is dropped, counted, and what
//   the older index of its directory taught no longer speaks: a body is
//   then judged as if no index named it, never by an index known to be
//   superseded.
// - An index whose content was learned already (the same SHA-256 of its
//   bytes, or a by-hash name that says so) is not read again: its table
//   becomes the newest. A body that the remote sent again with the same
//   validators (ETag, Last-Modified, length) is not even spooled, and one
//   being spooled or waiting is not spooled twice: a hundred apt-get
//   updates cost one parse.
// - An index that cannot be read (truncated, corrupt, unpacking past its
//   bound, larger than the remote's budget, no index at all) teaches
//   nothing, and its content is remembered: it is not read again.
// - The table is written to its file (see known_files_store.hpp) whenever
//   the queues run empty after a change, and read from it when the worker
//   starts.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "proxy/cache/digest.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/trust/superseded_files.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {

class IndexLearner {
public:
    // Indexes waiting to be read, per remote.
    static constexpr size_t maxQueued = 16;
    // Contents that failed, remembered (the oldest forgotten past it).
    static constexpr size_t maxFailed = 4096;

    // The process's learner, over KnownFiles::Shared() and the file
    // known-files in the working directory.
    static IndexLearner& Shared();

    // superseded, if given, learns what each index read again no longer
    // lists.
    IndexLearner(KnownFiles& table, std::string stateFile, SupersededFiles* superseded = nullptr);
    // Stops the worker once it is done with the index it reads.
    ~IndexLearner();
    IndexLearner(const IndexLearner&) = delete;
    IndexLearner& operator=(const IndexLearner&) = delete;

    // Starts the worker, whose first work is to load the table's file.
    // Later calls do nothing.
    void Start();

    // remote: the rule's remote, as written, whose mirror sent the index;
    // path: its decoded request path.
    //
    // Whether the 200 answer for path, whose validators are given ("" when
    // it has none), is to be spooled for learning. If so, path is marked
    // as being spooled until Submit, Drop or Abandon.
    bool Claim(const std::string& remote, const std::string& path, const std::string& validators);
    void Abandon(const std::string& remote, const std::string& path);
    // The complete body of a claimed path in fd (read from offset 0), with
    // the SHA-256 of its bytes; hold (the spool's room) is let go once the
    // file is read or dropped. False when it was dropped: the remote's
    // queue was full.
    bool SubmitSpooled(std::string remote, std::string path, std::string validators, FileDescriptor fd,
                       const Sha256& content, std::shared_ptr<void> hold = nullptr);
    // A stored copy of an index (the cache file of a by-hash path), which
    // needs no claim: its name tells whether it was read already. content,
    // when given, is the SHA-256 the store took of it, which was checked
    // against its name already; without it the learner hashes the file.
    bool SubmitStored(std::string remote, std::string path, FileDescriptor fd,
                      std::optional<Sha256> content = std::nullopt);
    // A claimed index that passed complete but will not be read (its copy
    // could not be kept): dropped as from a full queue.
    void Drop(const std::string& remote, const std::string& path);

    // Whether an index in dir (a directory ending in "/") of remote is
    // being spooled, waits or is being read: what it teaches is on its way.
    bool Pending(const std::string& remote, std::string_view dir) const;

    // Blocks until nothing is queued, being read or to be written (tests
    // and bench).
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Indexes read to the end and put in force, since start.
    size_t learnedCount() const;
    // Indexes dropped unread, since start.
    size_t droppedCount() const;
    // Indexes read that taught nothing, since start (each content once).
    size_t refusedCount() const;

private:
    struct Job {
        std::string remote;
        std::string path;
        std::string validators;
        FileDescriptor fd;
        std::optional<Sha256> content;
        bool claimed = false;
        std::string key;  // keyOf(remote, the normal path)
        std::shared_ptr<void> hold;  // the spool's room on disk, until the job is done
    };
    // The indexes of one remote waiting, one per path.
    struct RemoteQueue {
        std::deque<std::string> order;  // keys, oldest first
        std::unordered_map<std::string, Job> jobs;
    };
    static std::string keyOf(std::string_view remote, std::string_view path);
    bool submit(Job job);
    // The next job, from the remote after the one served last; lock_ held.
    Job takeNext();
    void dropLocked(const std::string& remote, const std::string& dir);
    void run();
    // Returns whether the table changed.
    bool learn(Job& job);
    bool failedBefore(const std::string& remote, const Sha256& content) const;
    void rememberFailed(const std::string& remote, const Sha256& content);

    KnownFiles& table_;
    SupersededFiles* const superseded_;
    const std::string stateFile_;

    // Guards everything below; the table has a lock of its own.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::string, RemoteQueue> queues_;  // by remote; none empty
    size_t queued_ = 0;
    std::string turn_;  // the remote whose job was taken last
    std::string reading_;  // the key of the job being read, or ""
    bool busy_ = false;
    bool dirty_ = false;  // the table changed since it was written
    bool stopping_ = false;
    bool started_ = false;
    size_t learned_ = 0;
    size_t dropped_ = 0;
    size_t refused_ = 0;
    // Keys being spooled.
    std::unordered_set<std::string> spooling_;
    // The validators of the answer last taken for reading, by key.
    std::unordered_map<std::string, std::string> seen_;
    // Remote and content of the indexes that taught nothing.
    std::unordered_set<std::string> failed_;
    std::thread worker_;
};

}  // namespace debcache
