#include "proxy/cache/body_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "proxy/cache/herd.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// A full buffer on its way: written, then hashed, then free for the loop's
// next bytes.
struct Buffer {
    std::unique_ptr<char[]> data;
    size_t len = 0;
    uint64_t offset = 0;  // in the file
    bool claimed = false;  // a task writes it or wrote it
    bool written = false;
};

}  // namespace

// One body's work, done by at most two tasks at once. A task hashes the
// first buffer not hashed yet if it is written and no other task hashes
// (the one it just wrote, while a single task keeps up; the other task's
// latest write otherwise: either way a buffer written a moment ago, whose
// bytes are still in the cache), and otherwise writes the next buffer if
// no other task writes.
// So the buffers are written in order, one at a time, and the file grows
// in order, with no hole in it; they are hashed in order, one at a time,
// and the digests are of the body as it came; and a second task writes
// the next buffers beside the hashing, the slowest step.
struct BodyWriter::Job {
    Job(asio::io_context* ioc, int raw, std::string path, std::vector<DigestKind> kinds, Written written,
        Reserve reserve)
        : reserve(std::move(reserve)), fd(raw), path(std::move(path)), written(std::move(written)) {
        if (ioc) loop.emplace(*ioc);
        for (auto k : kinds) hashers.emplace_back(k);
    }

    // Declared before fd, so destroyed after it: the room under the cap
    // goes back only once this descriptor no longer holds the file's blocks.
    const Reserve reserve;        // called by a task before its write, without mu
    FileDescriptor fd;
    const std::string path;
    const Written written;        // called with mu held
    std::vector<Hasher> hashers;  // the hashing task's while it runs, the loop's once all is done
    std::optional<Wakeup> loop;   // none: no loop, no pool

    // Guards the fields below.
    std::mutex mu;
    std::deque<Buffer> buffers;  // in flight, in the order of the body
    std::vector<std::unique_ptr<char[]>> spare;
    int tasks = 0;         // queued or running
    bool writing = false;  // a task writes the first buffer not written
    bool hashing = false;  // a task hashes the first buffer
    bool abandoned = false;
    bool loopWaits = false;  // the loop waits for room or for the end
    size_t wakeAt = 0;       // the loop waits until at most this many buffers are in flight
    std::optional<Error> failure;

    static constexpr int maxTasks = 2;

    // With mu held: frees the buffer at the front, hashed, and tells a loop
    // that waits for as much room.
    void release() {
        spare.push_back(std::move(buffers.front().data));
        buffers.pop_front();
        if (buffers.size() <= wakeAt) wakeLoop();
    }
    // With mu held: the buffers no task took.
    size_t unclaimed() const {
        size_t n = 0;
        for (auto it = buffers.rbegin(); it != buffers.rend() && !it->claimed; ++it) ++n;
        return n;
    }
    // With mu held: whether another task would find work.
    bool wantsTask() const { return tasks == 0 || (tasks < maxTasks && unclaimed() >= 2); }
    // With mu held.
    void wakeLoop() {
        if (!loopWaits || !loop) return;
        loopWaits = false;
        loop->wake();
    }
};

namespace {

using Job = BodyWriter::Job;

Result<> writeAt(int fd, const char* p, size_t n, uint64_t offset, const std::string& path) {
    while (n > 0) {
        ssize_t got = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            return std::unexpected(Error{"write " + path + ": " + ErrnoText(err), IsNoRoom(err)});
        }
        if (got == 0) return Fail("write " + path + ": nothing written");
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return {};
}

// A task of a body: writes and hashes while there is work for it (see
// Job), without the lock (a buffer's bytes and place are fixed once it is
// in flight, and it stays queued until hashed). It ends when there is
// none, or with the first failure.
void workOn(Job& job) {
    for (;;) {
        Buffer* b = nullptr;
        bool hash = false;
        {
            std::lock_guard lock(job.mu);
            if (!job.abandoned && !job.failure) {
                if (!job.hashing && !job.buffers.empty() && job.buffers.front().written) {
                    b = &job.buffers.front();
                    hash = job.hashing = true;
                } else if (!job.writing) {
                    for (auto& c : job.buffers)
                        if (!c.claimed) {
                            b = &c;
                            c.claimed = job.writing = true;
                            break;
                        }
                }
            }
            if (!b) {
                --job.tasks;
                job.wakeLoop();
                return;
            }
        }
        if (hash) {
            for (auto& h : job.hashers) h.Update(std::string_view(b->data.get(), b->len));
            std::lock_guard lock(job.mu);
            job.hashing = false;
            job.release();
            continue;
        }
        Result<> r = job.reserve ? job.reserve(b->len) : Result<>{};
        if (r) r = writeAt(job.fd.get(), b->data.get(), b->len, b->offset, job.path);
        std::lock_guard lock(job.mu);
        job.writing = false;
        if (!r) {
            job.failure = r.error();
            --job.tasks;
            job.wakeLoop();
            return;
        }
        b->written = true;
        if (!job.abandoned && job.written) job.written(b->len);
    }
}

// The threads that write and hash for every loop: up to one for each CPU
// this process may use, started as the work needs them (a stored body keeps
// one or two busy while its loops relay), asleep otherwise.
class BodyPool {
public:
    static BodyPool& Shared() {
        // Never destroyed: a thread may be at work while the process ends.
        static BodyPool* pool = new BodyPool();
        return *pool;
    }

    void push(std::shared_ptr<Job> job) {
        bool another = false;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(job));
            // A task that no idle thread can take gets a thread of its own.
            if (queue_.size() > idle_ && threads_ < max_) {
                ++threads_;
                another = true;
            }
        }
        if (another) {
            std::thread([this] { run(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    BodyPool() {
        cpu_set_t set;
        int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
        max_ = static_cast<size_t>(std::max(2, cpus));
    }

    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                ++idle_;
                ready_.wait(lock, [this] { return !queue_.empty(); });
                --idle_;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            workOn(*job);
        }
    }

    size_t max_ = 2;
    // Guards the fields below.
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;  // threads waiting for a task
};

}  // namespace

BodyWriter::BodyWriter(asio::io_context* ioc, int fd, std::string path, std::vector<DigestKind> kinds,
                       Written written, Reserve reserve)
    : job_(std::make_shared<Job>(ioc, ::dup(fd), std::move(path), std::move(kinds), std::move(written),
                                 std::move(reserve))) {
    if (!job_->fd) job_->failure = Error{"dup: " + ErrnoText(errno)};
}

BodyWriter::~BodyWriter() {
    std::lock_guard lock(job_->mu);
    job_->abandoned = true;
}

Result<> BodyWriter::Stage(std::span<const std::string_view> pieces) {
    {
        std::lock_guard lock(job_->mu);
        if (job_->failure) return std::unexpected(*job_->failure);
    }
    for (std::string_view p : pieces) {
        while (!p.empty()) {
            if (!current_) {
                std::lock_guard lock(job_->mu);
                if (!job_->spare.empty()) {
                    current_ = std::move(job_->spare.back());
                    job_->spare.pop_back();
                }
            }
            if (!current_) current_.reset(new char[bufferSize]);
            const size_t take = std::min(p.size(), bufferSize - currentLen_);
            std::memcpy(current_.get() + currentLen_, p.data(), take);
            currentLen_ += take;
            staged_ += take;
            p.remove_prefix(take);
            if (currentLen_ == bufferSize) submit();
        }
    }
    // Without a pool the writes were made at once, and may have failed; a
    // pool's failure is seen by the next call.
    if (job_->loop) return {};
    std::lock_guard lock(job_->mu);
    if (job_->failure) return std::unexpected(*job_->failure);
    return {};
}

void BodyWriter::submit() {
    if (currentLen_ == 0) return;
    Buffer b;
    b.len = currentLen_;
    b.offset = staged_ - currentLen_;
    b.data = std::move(current_);
    currentLen_ = 0;
    bool start = false;
    {
        std::lock_guard lock(job_->mu);
        job_->buffers.push_back(std::move(b));
        // A second task only once the first falls behind the loop: a task
        // woken for each buffer costs more than it saves.
        start = job_->wantsTask();
        if (start) ++job_->tasks;
    }
    if (!job_->loop) return workOn(*job_);
    if (start) BodyPool::Shared().push(job_);
}

bool BodyWriter::Full() const {
    std::lock_guard lock(job_->mu);
    return job_->buffers.size() >= maxInFlight;
}

asio::awaitable<void> BodyWriter::Room() {
    for (;;) {
        {
            std::lock_guard lock(job_->mu);
            // Half the buffers free before the loop reads on: each wait
            // then moves several buffers, not one.
            if (job_->failure || job_->buffers.size() <= maxInFlight / 2 || !job_->loop) co_return;
            job_->loopWaits = true;
            job_->wakeAt = maxInFlight / 2;
        }
        co_await job_->loop->wait();
    }
}

uint64_t BodyWriter::Unwritten(std::string& out) {
    std::lock_guard lock(job_->mu);
    // Once failed, no task writes any more and the buffers not written stay
    // queued (a buffer leaves only once written and hashed). The file's
    // good bytes end at the first of them.
    uint64_t from = staged_ - currentLen_;
    for (const auto& b : job_->buffers)
        if (!b.written) {
            from = b.offset;
            break;
        }
    for (const auto& b : job_->buffers)
        if (b.offset >= from) out.append(b.data.get(), b.len);
    if (current_) out.append(current_.get(), currentLen_);
    return from;
}

asio::awaitable<Result<std::vector<Digest>>> BodyWriter::Finish() {
    submit();
    for (;;) {
        {
            std::lock_guard lock(job_->mu);
            if (job_->failure) co_return std::unexpected(*job_->failure);
            // Once all is done and no task runs, the hashers are the loop's.
            if (job_->buffers.empty() && job_->tasks == 0) break;
            job_->loopWaits = true;
            job_->wakeAt = 0;
        }
        co_await job_->loop->wait();
    }
    std::vector<Digest> digests;
    for (auto& h : job_->hashers) digests.push_back(h.Final());
    co_return digests;
}

}  // namespace debcache
