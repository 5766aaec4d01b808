#include "proxy/log_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "proxy/error.hpp"

namespace debcache {

LogWriter::LogWriter(int fd, std::string name, std::function<void(std::string_view)> note, Options options)
    : fd_(fd), name_(std::move(name)), note_(std::move(note)), options_(options), queues_(options.capacity) {
    // A reader that went away makes write(2) raise SIGPIPE, whose default
    // action ends the process. The thread keeps it blocked and sees EPIPE,
    // whatever the process does with the signal. Threads inherit the mask
    // of their creator, so it is blocked around the creation only.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    struct Restore {
        sigset_t& old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{old};
    thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
    stopping_.store(true, std::memory_order_seq_cst);
    wakeups_.fetch_add(1, std::memory_order_seq_cst);
    wakeups_.notify_one();
    thread_.join();
}

void LogWriter::Write(std::string_view text) {
    if (text.empty()) return;
    if (ended_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The push, and the load of idle_ after it, are sequentially
    // consistent, as are the log thread's store of idle_ and its look at the
    // queues: one of the two sees the other.
    if (!queues_.Push(text)) {
        droppedUnnoted_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only a thread that waits for texts needs the wake-up (a futex call):
    // a busy log costs its writers no system call.
    if (idle_.load(std::memory_order_seq_cst) && idle_.exchange(false, std::memory_order_seq_cst)) {
        wakeups_.fetch_add(1, std::memory_order_seq_cst);
        wakeups_.notify_one();
    }
}

bool LogWriter::Flush(std::chrono::milliseconds timeout) {
    const std::vector<uint64_t> pushed = queues_.Pushed();
    std::unique_lock lk(mu_);
    return done_.wait_for(lk, timeout, [&] {
        for (size_t i = 0; i < pushed.size(); ++i)
            if ((i < handled_.size() ? handled_[i] : 0) < pushed[i]) return false;
        return true;
    });
}

void LogWriter::handled(const std::vector<StampedQueues::Taken>& batch) {
    {
        std::lock_guard lk(mu_);
        for (const auto& t : batch) {
            if (t.ring >= handled_.size()) handled_.resize(t.ring + 1);
            ++handled_[t.ring];
        }
    }
    done_.notify_all();
}

int LogWriter::writeOut(const std::string& batch) {
    const char* p = batch.data();
    size_t left = batch.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n >= 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Whoever shares the descriptor made it non-blocking: wait for
            // room here, as a blocking write would.
            pollfd pfd{fd_, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        return errno;
    }
    return 0;
}

void LogWriter::run() {
    std::string batch;
    std::vector<StampedQueues::Taken> out;
    bool failing = false;  // the last write failed, and said so
    for (;;) {
        // Texts taken and not yet due go out without a wait.
        while (taken_.empty()) {
            const uint32_t seen = wakeups_.load(std::memory_order_seq_cst);
            idle_.store(true, std::memory_order_seq_cst);
            if (queues_.AnyQueued()) break;
            // Every Write returned before the stop: nothing more comes.
            if (stopping_.load(std::memory_order_seq_cst)) return;
            wakeups_.wait(seen, std::memory_order_seq_cst);
        }
        idle_.store(false, std::memory_order_relaxed);

        // A text queued after this moment, in a queue already passed, has a
        // later stamp than every text due now: it waits for the next batch.
        const uint64_t due =
            stopping_.load(std::memory_order_seq_cst) ? std::numeric_limits<uint64_t>::max() : StampedQueues::Now();
        queues_.TakeAll(taken_, arena_);
        const auto later = std::find_if(taken_.begin(), taken_.end(), [due](const auto& t) { return t.stamp >= due; });
        out.assign(taken_.begin(), later);
        taken_.erase(taken_.begin(), later);
        batch.clear();
        for (const auto& t : out) batch.append(arena_, t.offset, t.length);
        std::string rest;
        for (auto& t : taken_) {
            rest.append(arena_, t.offset, t.length);
            t.offset = rest.size() - t.length;
        }
        // Made anew each round: one that grew while the reader was stalled
        // gives its memory back.
        arena_.swap(rest);
        if (out.empty()) {
            std::this_thread::sleep_for(options_.gather);
            continue;
        }
        if (ended_.load(std::memory_order_relaxed)) {
            // Texts queued by Writes that began before the end.
            dropped_.fetch_add(out.size(), std::memory_order_relaxed);
            handled(out);
            continue;
        }

        const int err = writeOut(batch);
        // A batch that grew while the reader was stalled gives its memory back.
        if (batch.capacity() > 4 * 64 * 1024) {
            batch.clear();
            batch.shrink_to_fit();
        }
        std::string note;
        if (err == EPIPE || err == EBADF) {
            // Nobody can ever read this descriptor again.
            ended_.store(true, std::memory_order_relaxed);
            dropped_.fetch_add(out.size(), std::memory_order_relaxed);
            note = "log: write " + name_ + ": " + ErrnoText(err) + "; nothing more is logged until restart";
        } else if (err != 0) {
            droppedUnnoted_.fetch_add(out.size(), std::memory_order_relaxed);
            dropped_.fetch_add(out.size(), std::memory_order_relaxed);
            if (!failing)
                note = "log: write " + name_ + ": " + ErrnoText(err) + "; lines are dropped until it works again";
            failing = true;
        } else {
            failing = false;
            if (uint64_t n = droppedUnnoted_.exchange(0, std::memory_order_relaxed); n > 0)
                note = "log: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " dropped while " + name_ +
                       " could not take them";
        }
        handled(out);
        if (!note.empty() && note_) note_(note);
        if (!ended_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(options_.gather);
    }
}

}  // namespace debcache
