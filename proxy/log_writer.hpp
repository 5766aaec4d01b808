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
// Texts are written whole, each thread's in the order of its Write calls,
// and of two Write calls one of which returned before the other began, the
// first one's text first.
//
// Every event loop writes a line for each request, so Write takes no lock
// and writes no memory that another writing thread writes: each thread has
// a queue of its own (see stamped_queues.hpp). The log's thread takes what
// every queue holds and writes, in the order of their stamps, the texts
// queued before it began to take.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/stamped_queues.hpp"

namespace debcache {

class LogWriter {
public:
    struct Options {
        // Bytes each writing thread's queue holds while the writer is busy
        // or stalled.
        size_t capacity = 128 << 10;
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
    // again would keep it waiting. No Write may be running.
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
    // Counts the texts of batch as handled, for Flush.
    void handled(const std::vector<StampedQueues::Taken>& batch);

    const int fd_;
    const std::string name_;
    const std::function<void(std::string_view)> note_;
    const Options options_;
    StampedQueues queues_;

    // Guards handled_: of each queue, the texts written or given up.
    std::mutex mu_;
    std::vector<uint64_t> handled_;
    std::condition_variable done_;  // Flush waits here for the thread

    // The thread's own: texts taken and not yet due.
    std::vector<StampedQueues::Taken> taken_;
    std::string arena_;

    // The thread waits on wakeups_ with idle_ set; a Write that sees it set
    // wakes it. Read by every Write, written only around a wait.
    std::atomic<bool> idle_{false};
    std::atomic<uint32_t> wakeups_{0};
    std::atomic<bool> stopping_{false};
    // Texts dropped and not yet told of in a note.
    std::atomic<uint64_t> droppedUnnoted_{0};
    // Set once the descriptor can take nothing more; then every Write drops
    // its text at once.
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace debcache
