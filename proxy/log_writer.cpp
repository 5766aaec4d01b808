#include "proxy/log_writer.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "proxy/error.hpp"

namespace debcache {

LogWriter::LogWriter(int fd, std::string name, std::function<void(std::string_view)> note, Options options)
    : fd_(fd), name_(std::move(name)), note_(std::move(note)), options_(options) {
    pending_.reserve(std::min<size_t>(options_.capacity, 64 * 1024));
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
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::Write(std::string_view text) {
    if (text.empty()) return;
    if (ended_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        // A text longer than the whole queue still goes out when the queue is
        // empty, so that the bound never loses a line for its length alone.
        if (ended_.load(std::memory_order_relaxed) ||
            (!pending_.empty() && pending_.size() + text.size() > options_.capacity)) {
            ++droppedUnnoted_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        pending_.append(text);
        ++pendingLines_;
        ++queued_;
        // Only a thread that waits for lines needs the wake-up (a futex call):
        // a busy log costs its writers no system call.
        wake = std::exchange(idle_, false);
    }
    if (wake) wake_.notify_one();
}

bool LogWriter::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    const uint64_t target = queued_;
    return done_.wait_for(lk, timeout, [&] { return handled_ >= target; });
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
    bool failing = false;  // the last write failed, and said so
    for (;;) {
        uint64_t lines = 0, upTo = 0;
        {
            std::unique_lock lk(mu_);
            while (pending_.empty() && !stopping_) {
                idle_ = true;
                wake_.wait(lk);
            }
            idle_ = false;
            if (pending_.empty()) return;
            batch.swap(pending_);
            lines = std::exchange(pendingLines_, 0);
            upTo = queued_;
        }

        const int err = writeOut(batch);
        batch.clear();
        // A queue that grew while the reader was stalled gives its memory back.
        if (batch.capacity() > 4 * 64 * 1024) batch.shrink_to_fit();

        std::string note;
        {
            std::lock_guard lk(mu_);
            handled_ = upTo;
            if (err == EPIPE || err == EBADF) {
                // Nobody can ever read this descriptor again.
                ended_.store(true, std::memory_order_relaxed);
                dropped_.fetch_add(lines + pendingLines_, std::memory_order_relaxed);
                pending_.clear();
                pendingLines_ = 0;
                handled_ = queued_;
                note = "log: write " + name_ + ": " + ErrnoText(err) + "; nothing more is logged until restart";
            } else if (err != 0) {
                droppedUnnoted_ += lines;
                dropped_.fetch_add(lines, std::memory_order_relaxed);
                if (!failing)
                    note = "log: write " + name_ + ": " + ErrnoText(err) + "; lines are dropped until it works again";
                failing = true;
            } else {
                failing = false;
                if (uint64_t n = std::exchange(droppedUnnoted_, 0); n > 0)
                    note = "log: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " dropped while " +
                           name_ + " could not take them";
            }
        }
        done_.notify_all();
        if (!note.empty() && note_) note_(note);
        if (ended_.load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(options_.gather);
    }
}

}  // namespace debcache
