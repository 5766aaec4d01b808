#pragma once
// Texts that many threads hand to one taker without a lock: each thread
// that pushes has a ring of its own, which it alone fills and the taker
// alone empties, and each text carries the time it was pushed. Pushing
// writes no memory that another pushing thread writes, which is the point:
// the event loops push on every request (the access line, the hit that
// moves a file in the eviction order).
//
// The taker sorts what it took by the stamps. A taker that notes the time
// before it takes (Now) has every text stamped before that moment, and of
// the texts stamped later, any that it did not take yet; so of two pushes,
// one of which returned before the other began, the first is taken first,
// or with the other. Each thread's stamps grow, so its texts keep its order.
//
// Memory: a ring of capacity bytes (rounded up to a power of two) for each
// thread that ever pushed, kept until the queues go: pushing threads are
// the loops and a few others, for the life of the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace debcache {

class StampedQueues {
public:
    explicit StampedQueues(size_t capacity);
    StampedQueues(const StampedQueues&) = delete;
    StampedQueues& operator=(const StampedQueues&) = delete;
    // No Push may be running.
    ~StampedQueues();

    // The stamps' clock, in nanoseconds.
    static uint64_t Now();

    // From any thread: queues text in the caller's ring, or says false when
    // it has no room. A text longer than the whole ring goes into an empty
    // one, so that the bound never loses a text for its length alone.
    bool Push(std::string_view text);

    // A text taken: its ring (an index, from 0) and stamp; its bytes are
    // arena[offset, offset + length).
    struct Taken {
        uint64_t stamp;
        size_t ring;
        size_t offset;
        size_t length;
    };
    // Appends to taken, and its bytes to arena, every text queued, then
    // sorts taken by stamp. One taker at a time.
    void TakeAll(std::vector<Taken>& taken, std::string& arena);
    // Whether any ring holds a text. Sequentially consistent against Push:
    // a taker that announces a wait before it looks, and a pusher that
    // looks for that announcement after it pushed, do not miss each other.
    bool AnyQueued() const;
    // Texts ever pushed into each ring, by ring index (rings that come later
    // are not in it, and had none then).
    std::vector<uint64_t> Pushed() const;

private:
    struct Ring;
    Ring& ringOfThisThread();

    const size_t capacity_;
    // Unique among all queues ever made: each thread finds its ring by it,
    // and never a ring of queues that went.
    const uint64_t id_;
    // Guards rings_, which grows by one for each thread's first Push.
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Ring>> rings_;
};

}  // namespace debcache
