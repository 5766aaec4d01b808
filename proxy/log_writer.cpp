#include "proxy/log_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "proxy/error.hpp"

namespace debcache {
namespace {

std::atomic<uint64_t> nextId{0};

uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What goes before each text in a ring.
struct RecordHead {
    uint64_t stamp;
    uint64_t length;
};

// A text longer than a whole ring.
struct LongText {
    uint64_t stamp;
    std::string text;
};

}  // namespace

// One writing thread's queue: a ring of records that the thread fills and
// the log's thread empties, each side moving a position of its own.
struct LogWriter::Queue {
    explicit Queue(size_t capacity)
        : size(std::bit_ceil(std::max<size_t>(capacity, 2 * sizeof(RecordHead)))), ring(new char[size]) {}

    void copyIn(uint64_t at, const void* from, size_t n) {
        const size_t start = at & (size - 1), first = std::min(n, size - start);
        std::memcpy(ring.get() + start, from, first);
        std::memcpy(ring.get(), static_cast<const char*>(from) + first, n - first);
    }
    void copyOut(uint64_t at, void* to, size_t n) const {
        const size_t start = at & (size - 1), first = std::min(n, size - start);
        std::memcpy(to, ring.get() + start, first);
        std::memcpy(static_cast<char*>(to) + first, ring.get(), n - first);
    }

    const size_t size;  // a power of two
    const std::unique_ptr<char[]> ring;
    // The writing thread's: bytes and texts ever queued, a text too long for
    // the ring that went while it was empty, the last text's stamp. Each
    // text's stamp is later than the one before, so that the stamps alone
    // keep the thread's order.
    alignas(64) std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> pushed{0};
    std::atomic<LongText*> longText{nullptr};
    uint64_t lastStamp = 0;
    // The log thread's: bytes ever taken; texts written or given up, under
    // the writer's mu_.
    alignas(64) std::atomic<uint64_t> head{0};
    uint64_t handled = 0;
};

LogWriter::LogWriter(int fd, std::string name, std::function<void(std::string_view)> note, Options options)
    : fd_(fd), name_(std::move(name)), note_(std::move(note)), options_(options), id_(nextId.fetch_add(1) + 1) {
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
    for (auto& q : queues_) delete q->longText.load(std::memory_order_relaxed);
}

LogWriter::Queue& LogWriter::queueOfThisThread() {
    // Ids are never reused, so a writer made where a gone one was finds none
    // of the gone one's queues.
    thread_local uint64_t lastId = 0;
    thread_local Queue* last = nullptr;
    if (lastId == id_) return *last;
    thread_local std::vector<std::pair<uint64_t, Queue*>> mine;
    auto it = std::find_if(mine.begin(), mine.end(), [this](const auto& m) { return m.first == id_; });
    if (it == mine.end()) {
        std::lock_guard lk(mu_);
        queues_.push_back(std::make_unique<Queue>(options_.capacity));
        it = mine.emplace(mine.end(), id_, queues_.back().get());
    }
    lastId = id_;
    last = it->second;
    return *last;
}

void LogWriter::Write(std::string_view text) {
    if (text.empty()) return;
    if (ended_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Queue& q = queueOfThisThread();
    const uint64_t stamp = std::max(nowNanos(), q.lastStamp + 1);
    const uint64_t tail = q.tail.load(std::memory_order_relaxed);
    const uint64_t used = tail - q.head.load(std::memory_order_acquire);
    const size_t need = sizeof(RecordHead) + text.size();
    // The stores that publish a text, and the load of idle_ after them, are
    // sequentially consistent, as are the log thread's store of idle_ and
    // its look at the queues: one of the two sees the other.
    if (need <= q.size - used) {
        const RecordHead head{stamp, text.size()};
        q.copyIn(tail, &head, sizeof head);
        q.copyIn(tail + sizeof head, text.data(), text.size());
        q.tail.store(tail + need, std::memory_order_seq_cst);
    } else if (used == 0 && !q.longText.load(std::memory_order_acquire)) {
        // A text longer than the whole queue still goes out when the queue
        // is empty, so that the bound never loses a line for its length alone.
        q.longText.store(new LongText{stamp, std::string(text)}, std::memory_order_seq_cst);
    } else {
        droppedUnnoted_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    q.lastStamp = stamp;
    q.pushed.store(q.pushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // Only a thread that waits for texts needs the wake-up (a futex call):
    // a busy log costs its writers no system call.
    if (idle_.load(std::memory_order_seq_cst) && idle_.exchange(false, std::memory_order_seq_cst)) {
        wakeups_.fetch_add(1, std::memory_order_seq_cst);
        wakeups_.notify_one();
    }
}

bool LogWriter::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::vector<std::pair<Queue*, uint64_t>> targets;
    for (auto& q : queues_) targets.emplace_back(q.get(), q->pushed.load(std::memory_order_acquire));
    return done_.wait_for(lk, timeout, [&] {
        return std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t.first->handled >= t.second; });
    });
}

bool LogWriter::anyQueued() {
    std::lock_guard lk(mu_);
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) {
        return q->tail.load(std::memory_order_seq_cst) != q->head.load(std::memory_order_relaxed) ||
               q->longText.load(std::memory_order_seq_cst);
    });
}

void LogWriter::takeAll() {
    std::lock_guard lk(mu_);
    for (auto& qp : queues_) {
        Queue& q = *qp;
        if (LongText* t = q.longText.exchange(nullptr, std::memory_order_acquire)) {
            taken_.push_back(Taken{t->stamp, &q, arena_.size(), t->text.size()});
            arena_.append(t->text);
            delete t;
        }
        uint64_t head = q.head.load(std::memory_order_relaxed);
        const uint64_t tail = q.tail.load(std::memory_order_acquire);
        while (head < tail) {
            RecordHead r;
            q.copyOut(head, &r, sizeof r);
            const size_t at = arena_.size();
            arena_.resize(at + r.length);
            q.copyOut(head + sizeof r, arena_.data() + at, r.length);
            taken_.push_back(Taken{r.stamp, &q, at, r.length});
            head += sizeof r + r.length;
        }
        q.head.store(head, std::memory_order_release);
    }
}

void LogWriter::handled(const std::vector<Taken>& batch) {
    {
        std::lock_guard lk(mu_);
        for (const auto& t : batch) ++t.queue->handled;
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
    std::vector<Taken> out;
    bool failing = false;  // the last write failed, and said so
    for (;;) {
        // Texts taken and not yet due go out without a wait.
        while (taken_.empty()) {
            const uint32_t seen = wakeups_.load(std::memory_order_seq_cst);
            idle_.store(true, std::memory_order_seq_cst);
            if (anyQueued()) break;
            // Every Write returned before the stop: nothing more comes.
            if (stopping_.load(std::memory_order_seq_cst)) return;
            wakeups_.wait(seen, std::memory_order_seq_cst);
        }
        idle_.store(false, std::memory_order_relaxed);

        // A text queued after this moment, in a queue already passed, has a
        // later stamp than every text due now: it waits for the next batch.
        const uint64_t due = stopping_.load(std::memory_order_seq_cst) ? std::numeric_limits<uint64_t>::max() : nowNanos();
        takeAll();
        std::stable_sort(taken_.begin(), taken_.end(), [](const Taken& a, const Taken& b) { return a.stamp < b.stamp; });
        const auto later = std::find_if(taken_.begin(), taken_.end(), [due](const Taken& t) { return t.stamp >= due; });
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
