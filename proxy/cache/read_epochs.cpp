#include "proxy/cache/read_epochs.hpp"

#include <algorithm>
#include <limits>

namespace debcache {

// One reading thread's: the epoch it entered its outermost guard in, 0
// outside every guard. Written by its thread, read by writers; a line of its
// own, so that no two loops write one line.
struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> taken{false};
    // Guards open on the owning thread; its own alone.
    int depth = 0;
    Slot* next = nullptr;
};

namespace {

// A thread's slot, given back when the thread ends.
struct ThreadSlot {
    Slot* slot = nullptr;
    ~ThreadSlot() {
        if (slot) slot->taken.store(false, std::memory_order_release);
    }
};

thread_local ThreadSlot threadSlot;

}  // namespace

ReadEpochs& ReadEpochs::Shared() {
    // Never destroyed: threads that outlive main's return may still read.
    static ReadEpochs* epochs = new ReadEpochs();
    return *epochs;
}

Slot* ReadEpochs::slotOfThisThread() {
    if (threadSlot.slot) return threadSlot.slot;
    ReadEpochs& e = Shared();
    // A slot that an ended thread left, else a new one.
    for (Slot* s = e.slots_.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        if (s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return threadSlot.slot = s;
    }
    Slot* s = new Slot();
    s->taken.store(true, std::memory_order_relaxed);
    s->next = e.slots_.load(std::memory_order_relaxed);
    while (!e.slots_.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return threadSlot.slot = s;
}

// The reader's store of its epoch and its loads of the table are all
// sequentially consistent, as are the writer's unlinking store and its scan
// of the slots: of the two, one sees the other, so a writer either sees the
// reader inside or the reader sees what was unlinked gone. On x86 only the
// store of the epoch costs (an exchange on the reader's own line); the
// loads are plain moves.
ReadEpochs::ReadGuard::ReadGuard() : slot_(slotOfThisThread()) {
    if (slot_->depth++ == 0) slot_->epoch.store(Shared().epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

ReadEpochs::ReadGuard::~ReadGuard() {
    if (--slot_->depth == 0) slot_->epoch.store(0, std::memory_order_release);
}

uint64_t ReadEpochs::oldestReader() const {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (Slot* s = slots_.load(std::memory_order_acquire); s; s = s->next) {
        const uint64_t e = s->epoch.load(std::memory_order_seq_cst);
        if (e != 0) oldest = std::min(oldest, e);
    }
    return oldest;
}

void ReadEpochs::Retire(std::function<void()> free) {
    // A reader that enters after this reads a later epoch, and cannot reach
    // what was unlinked before it.
    const uint64_t epoch = epoch_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::lock_guard lock(retiredLock_);
        retired_.push_back(Retired{epoch, std::move(free)});
    }
    Collect();
}

std::vector<ReadEpochs::Retired> ReadEpochs::takeFreeable() {
    // What is retired after this load, the scan below may not have seen
    // the readers of.
    const uint64_t now = epoch_.load(std::memory_order_seq_cst);
    const uint64_t oldest = std::min(now, oldestReader());
    std::lock_guard lock(retiredLock_);
    // A reader inside since epoch e may hold what was retired at e or later.
    auto keep = std::stable_partition(retired_.begin(), retired_.end(),
                                      [oldest](const Retired& r) { return r.epoch >= oldest; });
    std::vector<Retired> freeable(std::make_move_iterator(keep), std::make_move_iterator(retired_.end()));
    retired_.erase(keep, retired_.end());
    return freeable;
}

void ReadEpochs::Collect() {
    for (auto& r : takeFreeable()) r.free();
}

size_t ReadEpochs::Pending() const {
    std::lock_guard lock(retiredLock_);
    return retired_.size();
}

}  // namespace debcache
