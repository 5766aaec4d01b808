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

// A full buffer on its way: written and hashed, each by one task, then
// free for the loop's next bytes.
struct Buffer {
    std::unique_ptr<char[]> data;
    size_t len = 0;
    uint64_t offset = 0;  // in the file
    bool written = false;
    bool hashed = false;
};

}  // namespace

// One body's work. A body has at most one write task and one hash task at
// a time, each taking the buffers in order, so the file grows in order and
// the digests are of the body as it came.
struct BodyWriter::Job {
    Job(asio::io_context* ioc, int raw, std::string path, std::vector<DigestKind> kinds, Written written,
        Reserve reserve)
        : fd(raw), path(std::move(path)), written(std::move(written)), reserve(std::move(reserve)) {
        if (ioc) loop.emplace(*ioc);
        for (auto k : kinds) hashers.emplace_back(k);
    }

    FileDescriptor fd;
    const std::string path;
    const Written written;        // called with mu held
    const Reserve reserve;        // called by the write task, without mu
    std::vector<Hasher> hashers;  // the hash task's while it runs, the loop's once all is hashed
    std::optional<Wakeup> loop;   // none: no loop, no pool

    // Guards the fields below.
    std::mutex mu;
    std::deque<Buffer> buffers;  // in flight, in the order of the body
    std::vector<std::unique_ptr<char[]>> spare;
    bool writing = false;  // a write task is queued or running
    bool hashing = false;  // a hash task is queued or running
    bool abandoned = false;
    bool loopWaits = false;  // the loop waits for room or for the end
    std::optional<Error> failure;

    // With mu held: frees the buffers at the front that are done with, and
    // tells a waiting loop.
    void release() {
        bool freed = false;
        while (!buffers.empty() && buffers.front().written && buffers.front().hashed) {
            spare.push_back(std::move(buffers.front().data));
            buffers.pop_front();
            freed = true;
        }
        if (freed) wakeLoop();
    }
    // With mu held.
    void wakeLoop() {
        if (!loopWaits || !loop) return;
        loopWaits = false;
        loop->wake();
    }
    // With mu held: the first buffer that still needs the flag set.
    Buffer* next(bool Buffer::*done) {
        if (abandoned || failure) return nullptr;
        for (auto& b : buffers)
            if (!(b.*done)) return &b;
        return nullptr;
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

// Takes the body's buffers in order, as long as one is left without the
// flag done: work on it (without the lock: a buffer's bytes and place are
// fixed once it is in flight, and it stays queued until both tasks are
// done with it), then, under the lock, settled and the flag. The task ends
// with the queue, or with the first failure.
template <class Work, class Settled>
void eachBuffer(Job& job, bool Buffer::*done, bool Job::*running, Work work, Settled settled) {
    for (;;) {
        Buffer* b;
        {
            std::lock_guard lock(job.mu);
            b = job.next(done);
            if (!b) {
                job.*running = false;
                job.wakeLoop();
                return;
            }
        }
        Result<> r = work(*b);
        std::lock_guard lock(job.mu);
        if (!r) {
            job.failure = r.error();
            job.*running = false;
            job.wakeLoop();
            return;
        }
        settled(*b);
        b->*done = true;
        job.release();
    }
}

void writeBuffers(Job& job) {
    eachBuffer(
        job, &Buffer::written, &Job::writing,
        [&](const Buffer& b) -> Result<> {
            if (job.reserve)
                if (auto room = job.reserve(b.len); !room) return room;
            return writeAt(job.fd.get(), b.data.get(), b.len, b.offset, job.path);
        },
        [&](const Buffer& b) {
            if (!job.abandoned && job.written) job.written(b.len);
        });
}

void hashBuffers(Job& job) {
    eachBuffer(
        job, &Buffer::hashed, &Job::hashing,
        [&](const Buffer& b) -> Result<> {
            for (auto& h : job.hashers) h.Update(std::string_view(b.data.get(), b.len));
            return {};
        },
        [](const Buffer&) {});
}

// The threads that write and hash for every loop: up to one for each CPU
// this process may use, started as the work needs them (a stored body keeps
// two busy while its loops relay), asleep otherwise.
class BodyPool {
public:
    enum class Task { Write, Hash };

    static BodyPool& Shared() {
        // Never destroyed: a thread may be at work while the process ends.
        static BodyPool* pool = new BodyPool();
        return *pool;
    }

    void push(std::shared_ptr<Job> job, Task task) {
        bool another = false;
        {
            std::lock_guard lock(mu_);
            queue_.emplace_back(std::move(job), task);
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
            std::pair<std::shared_ptr<Job>, Task> item;
            {
                std::unique_lock lock(mu_);
                ++idle_;
                ready_.wait(lock, [this] { return !queue_.empty(); });
                --idle_;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            if (item.second == Task::Write)
                writeBuffers(*item.first);
            else
                hashBuffers(*item.first);
        }
    }

    size_t max_ = 2;
    // Guards the fields below.
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::pair<std::shared_ptr<Job>, Task>> queue_;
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
    bool write = false, hash = false;
    {
        std::lock_guard lock(job_->mu);
        job_->buffers.push_back(std::move(b));
        write = !job_->writing;
        hash = !job_->hashing;
        job_->writing = job_->hashing = true;
    }
    if (!job_->loop) {
        writeBuffers(*job_);
        hashBuffers(*job_);
        return;
    }
    if (write) BodyPool::Shared().push(job_, BodyPool::Task::Write);
    if (hash) BodyPool::Shared().push(job_, BodyPool::Task::Hash);
}

bool BodyWriter::Full() const {
    std::lock_guard lock(job_->mu);
    return job_->buffers.size() >= maxInFlight;
}

asio::awaitable<void> BodyWriter::Room() {
    for (;;) {
        {
            std::lock_guard lock(job_->mu);
            if (job_->failure || job_->buffers.size() < maxInFlight || !job_->loop) co_return;
            job_->loopWaits = true;
        }
        co_await job_->loop->wait();
    }
}

uint64_t BodyWriter::Unwritten(std::string& out) {
    std::lock_guard lock(job_->mu);
    // Once failed, no write task runs and the buffers not written stay
    // queued (a buffer leaves only once written and hashed).
    uint64_t from = staged_ - currentLen_;
    for (auto it = job_->buffers.rbegin(); it != job_->buffers.rend() && !it->written; ++it) from = it->offset;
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
            if (job_->buffers.empty() && !job_->writing && !job_->hashing) break;
            job_->loopWaits = true;
        }
        co_await job_->loop->wait();
    }
    std::vector<Digest> digests;
    for (auto& h : job_->hashers) digests.push_back(h.Final());
    co_return digests;
}

}  // namespace debcache
