#include "proxy/cache/body_hasher.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "proxy/cache/herd.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {
namespace asio = boost::asio;

// One body's work. The pool thread that takes it hashes from `hashed` up
// to what the file holds; the writer's loop is woken once all is hashed
// after Finish asked.
struct BodyHasher::Job {
    Job(asio::io_context* ioc, int raw, std::vector<DigestKind> kinds) : fd(raw) {
        if (ioc) done.emplace(*ioc);
        for (auto k : kinds) hashers.emplace_back(k);
    }

    FileDescriptor fd;
    std::vector<Hasher> hashers;  // pool thread only, while queued
    uint64_t hashed = 0;          // pool thread only, while queued
    std::optional<Wakeup> done;   // none: no loop, no pool

    // Guards the fields below.
    std::mutex mu;
    uint64_t written = 0;   // bytes the file holds
    bool queued = false;    // in the pool's queue, or being hashed
    bool finishing = false;
    bool abandoned = false;
    std::optional<Error> failure;
    uint64_t caughtUp = 0;  // bytes hashed, as the loop may see it
};

namespace {

constexpr size_t chunk = 256 * 1024;
// The bytes a pool thread is woken for.
constexpr uint64_t batch = 1 << 20;

// Hashes what the file holds until it holds no more than is hashed, with
// buf (chunk bytes) for the reads.
void hashNewBytes(BodyHasher::Job& job, char* buf) {
    for (;;) {
        uint64_t upTo;
        {
            std::lock_guard lock(job.mu);
            if (job.abandoned || job.failure || job.hashed == job.written) {
                job.queued = false;
                job.caughtUp = job.hashed;
                if (job.finishing && job.done) job.done->wake();
                return;
            }
            upTo = job.written;
        }
        while (job.hashed < upTo) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, upTo - job.hashed));
            ssize_t got = ::pread(job.fd.get(), buf, want, static_cast<off_t>(job.hashed));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                Error cause{"read: " + (got < 0 ? ErrnoText(errno) : std::string("unexpected end of file"))};
                std::lock_guard lock(job.mu);
                job.failure = std::move(cause);
                break;
            }
            for (auto& h : job.hashers) h.Update(std::string_view(buf, static_cast<size_t>(got)));
            job.hashed += static_cast<uint64_t>(got);
        }
    }
}

// The threads that hash for every loop, about one for every two CPUs this
// process may use: hashing is a share of a relay's work, not all of it.
class HashPool {
public:
    static HashPool& Shared() {
        // Never destroyed: a thread may be hashing while the process ends.
        static HashPool* pool = new HashPool();
        return *pool;
    }

    void push(std::shared_ptr<BodyHasher::Job> job) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    HashPool() {
        cpu_set_t set;
        int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
        const int n = std::max(1, cpus / 2);
        for (int i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_ptr<char[]> buf(new char[chunk]);
        for (;;) {
            std::shared_ptr<BodyHasher::Job> job;
            {
                std::unique_lock lock(mu_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            hashNewBytes(*job, buf.get());
        }
    }

    // Guards queue_.
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<BodyHasher::Job>> queue_;
};

}  // namespace

BodyHasher::BodyHasher(asio::io_context* ioc, int fd, std::vector<DigestKind> kinds)
    : job_(std::make_shared<Job>(ioc, ::dup(fd), std::move(kinds))) {
    if (!job_->fd) job_->failure = Error{"dup: " + ErrnoText(errno)};
}

BodyHasher::~BodyHasher() {
    std::lock_guard lock(job_->mu);
    job_->abandoned = true;
}

void BodyHasher::Grew(uint64_t bytes) {
    if (bytes == 0 || !job_->done) return grewBy(bytes);
    bool start = false;
    {
        std::lock_guard lock(job_->mu);
        job_->written += bytes;
        // A pool thread is woken for a batch, not for every chunk: each
        // wake is a system call and a context switch on both sides.
        if (!job_->queued && !job_->failure && job_->written - job_->caughtUp >= batch)
            start = job_->queued = true;
    }
    if (start) HashPool::Shared().push(job_);
}

void BodyHasher::grewBy(uint64_t bytes) {
    std::lock_guard lock(job_->mu);
    job_->written += bytes;
}

asio::awaitable<Result<std::vector<Digest>>> BodyHasher::Finish() {
    if (!job_->done) {
        std::unique_ptr<char[]> buf(new char[chunk]);
        hashNewBytes(*job_, buf.get());
    }
    for (;;) {
        bool start = false;
        {
            std::lock_guard lock(job_->mu);
            if (job_->failure) co_return std::unexpected(*job_->failure);
            job_->finishing = true;
            // Once caught up and out of the queue, the hashers are the loop's.
            if (!job_->queued && job_->caughtUp == job_->written) break;
            // The last bytes, fewer than a batch.
            if (!job_->queued) start = job_->queued = true;
        }
        if (start) HashPool::Shared().push(job_);
        co_await job_->done->wait();
    }
    std::vector<Digest> digests;
    for (auto& h : job_->hashers) digests.push_back(h.Final());
    co_return digests;
}

}  // namespace debcache
