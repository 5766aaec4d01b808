#pragma once
// A log that never holds up its writers: Write appends the text to a bounded
// queue and returns, and one thread of the writer's own writes the queue to
// its descriptor, many lines per write(2). A reader that stops reading (a
// paused pager, a journald under load, a full terminal) then stalls that
// thread alone; once the queue is full, further lines are dropped and
// counted, and the next write that goes through is followed by a note of
// how many were lost. A reader that went away (EPIPE) or a descriptor that
// is not open (EBADF) ends the logging, never the process: every later line
// is dropped and counted.
//
// Texts are written whole and in the order of their Write calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace debcache {

class LogWriter {
public:
    struct Options {
        // Bytes the queue holds while the writer is busy or stalled.
        size_t capacity = 1 << 20;
        // After each write the thread lets this much time pass before it
        // takes the next batch, so that a busy log goes out in large pieces.
        std::chrono::microseconds gather{1000};
    };

    // Writes to fd (which it does not own), called name in the writer's own
    // notes (what was dropped, why logging stopped), which go to note, from
    // the writer's thread, one line each without its line feed.
    LogWriter(int fd, std::string name, std::function<void(std::string_view)> note, Options options);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
    // Writes what is queued and stops the thread; a reader that never reads
    // again would keep it waiting.
    ~LogWriter();

    void Write(std::string_view text);
    // Waits until every text queued before the call has been written (or
    // given up), at most timeout. Returns whether it was.
    bool Flush(std::chrono::milliseconds timeout);
    // Texts that never reached the descriptor.
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run();
    // Writes batch whole; returns errno of the failure, 0 on success.
    int writeOut(const std::string& batch);

    const int fd_;
    const std::string name_;
    const std::function<void(std::string_view)> note_;
    const Options options_;

    std::mutex mu_;
    std::condition_variable wake_;  // the thread waits here for lines
    std::condition_variable done_;  // Flush waits here for the thread
    std::string pending_;
    uint64_t pendingLines_ = 0;
    bool idle_ = false;      // the thread waits for lines and must be woken
    bool stopping_ = false;
    uint64_t queued_ = 0;    // texts queued since the start
    uint64_t handled_ = 0;   // of those, texts written or given up
    uint64_t droppedUnnoted_ = 0;

    // Set once the descriptor can take nothing more; read without the lock
    // so that a log gone for good costs its writers no lock.
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace debcache
