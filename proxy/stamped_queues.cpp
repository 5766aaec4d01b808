/*
 * Moves texts from pushing threads to one taker through a ring per thread. Push copies a head and
 * the text in at tail, then stores tail to publish them; TakeAll copies them out from head, then
 * stores head to give the room back. Both counters keep growing and are masked into the buffer, so
 * tail - head is the number of bytes in use. A text too long for the ring goes through a single
 * pointer beside it. The mutex guards the list of rings, not what is in them, so Push takes it
 * just when a thread needs a new ring.
 */
#include "proxy/stamped_queues.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace debcache {
namespace {

// Ids start at 1, since the constructor adds one; 0 stands for a thread that has looked up no ring
// yet.
std::atomic<uint64_t> nextId{0};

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

struct StampedQueues::Ring {
    // Rounded up so that a position can be masked: a capacity of 100 gives 128.
    explicit Ring(size_t capacity)
        : size(std::bit_ceil(std::max<size_t>(capacity, 2 * sizeof(RecordHead)))), bytes(new char[size]) {}
    // A long text that was never taken is still owned by the ring.
    ~Ring() { delete longText.load(std::memory_order_relaxed); }

    // Writes in two parts when the range passes the end: with size 32, at 60 and n 10, start is
    // 28, so 4 bytes go to the end and 6 to the beginning. The caller has checked that there is
    // room.
    void copyIn(uint64_t at, const void* from, size_t n) {
        const size_t start = at & (size - 1), first = std::min(n, size - start);
        std::memcpy(bytes.get() + start, from, first);
        std::memcpy(bytes.get(), static_cast<const char*>(from) + first, n - first);
    }
    void copyOut(uint64_t at, void* to, size_t n) const {
        const size_t start = at & (size - 1), first = std::min(n, size - start);
        std::memcpy(to, bytes.get() + start, first);
        std::memcpy(static_cast<char*>(to) + first, bytes.get(), n - first);
    }

    const size_t size;  // a power of two
    const std::unique_ptr<char[]> bytes;
    // The pushing thread's: bytes and texts ever queued, a text too long
    // for the ring that went while it was empty, the last stamp.
    alignas(64) std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> pushed{0};
    std::atomic<LongText*> longText{nullptr};
    // Not atomic, since the owning thread alone touches it.
    uint64_t lastStamp = 0;
    // The taker's: bytes ever taken.
    alignas(64) std::atomic<uint64_t> head{0};
};

StampedQueues::StampedQueues(size_t capacity) : capacity_(capacity), id_(nextId.fetch_add(1) + 1) {}

// Defined here, where Ring is complete, as unique_ptr needs to delete it.
StampedQueues::~StampedQueues() = default;

uint64_t StampedQueues::Now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

StampedQueues::Ring& StampedQueues::ringOfThisThread() {
    thread_local uint64_t lastId = 0;
    thread_local Ring* last = nullptr;
    // last may point into queues that are gone, but then lastId equals no living queue's id, so it
    // is not followed.
    if (lastId == id_) return *last;
    thread_local std::vector<std::pair<uint64_t, Ring*>> mine;
    auto it = std::find_if(mine.begin(), mine.end(), [this](const auto& m) { return m.first == id_; });
    if (it == mine.end()) {
        std::lock_guard lock(lock_);
        // The list holds pointers, so its growth does not move a ring that a thread remembers.
        rings_.push_back(std::make_unique<Ring>(capacity_));
        it = mine.emplace(mine.end(), id_, rings_.back().get());
    }
    lastId = id_;
    last = it->second;
    return *last;
}

bool StampedQueues::Push(std::string_view text) {
    Ring& r = ringOfThisThread();
    // Later than the thread's last, though the clock may give one twice.
    const uint64_t stamp = std::max(Now(), r.lastStamp + 1);
    const uint64_t tail = r.tail.load(std::memory_order_relaxed);
    // Acquire pairs with the taker's store of head: the bytes before it are copied out and may be
    // overwritten.
    const uint64_t used = tail - r.head.load(std::memory_order_acquire);
    const size_t need = sizeof(RecordHead) + text.size();
    if (need <= r.size - used) {
        const RecordHead head{stamp, text.size()};
        r.copyIn(tail, &head, sizeof head);
        r.copyIn(tail + sizeof head, text.data(), text.size());
        // Has to follow both copies, because the taker reads everything below tail.
        r.tail.store(tail + need, std::memory_order_seq_cst);
    } else if (used == 0 && !r.longText.load(std::memory_order_acquire)) {
        // The ring is empty here, so the text did not fit even its whole size.
        r.longText.store(new LongText{stamp, std::string(text)}, std::memory_order_seq_cst);
    } else {
        return false;
    }
    r.lastStamp = stamp;
    r.pushed.store(r.pushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

void StampedQueues::TakeAll(std::vector<Taken>& taken, std::string& arena) {
    {
        std::lock_guard lock(lock_);
        // Rings are added at the end and never removed, so an index keeps its meaning between
        // calls.
        for (size_t i = 0; i < rings_.size(); ++i) {
            Ring& r = *rings_[i];
            // Swapping in null takes ownership of the text and frees the place for another.
            if (LongText* t = r.longText.exchange(nullptr, std::memory_order_acquire)) {
                taken.push_back(Taken{t->stamp, i, arena.size(), t->text.size()});
                arena.append(t->text);
                delete t;
            }
            uint64_t head = r.head.load(std::memory_order_relaxed);
            const uint64_t tail = r.tail.load(std::memory_order_acquire);
            while (head < tail) {
                RecordHead h;
                r.copyOut(head, &h, sizeof h);
                const size_t at = arena.size();
                // Growing the arena may move its bytes, which is why Taken holds offsets and not
                // views.
                arena.resize(at + h.length);
                r.copyOut(head + sizeof h, arena.data() + at, h.length);
                taken.push_back(Taken{h.stamp, i, at, h.length});
                head += sizeof h + h.length;
            }
            // Stored after the copies; any earlier, and Push could overwrite bytes still being
            // read.
            r.head.store(head, std::memory_order_release);
        }
    }
    // Sorts all of taken, entries from before this call included. Equal stamps keep the order they
    // were appended in.
    std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.stamp < b.stamp; });
}

bool StampedQueues::AnyQueued() const {
    std::lock_guard lock(lock_);
    return std::any_of(rings_.begin(), rings_.end(), [](const auto& r) {
        // A long text leaves tail equal to head, so its pointer is looked at too.
        return r->tail.load(std::memory_order_seq_cst) != r->head.load(std::memory_order_relaxed) ||
               r->longText.load(std::memory_order_seq_cst);
    });
}

std::vector<uint64_t> StampedQueues::Pushed() const {
    std::lock_guard lock(lock_);
    std::vector<uint64_t> pushed;
    // Push stores tail before it counts, so a text can be taken a moment before it shows here.
    for (const auto& r : rings_) pushed.push_back(r->pushed.load(std::memory_order_acquire));
    return pushed;
}

}  // namespace debcache
