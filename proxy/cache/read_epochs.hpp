#pragma once
// Reclamation for tables that readers walk without a lock: the read side of
// read-copy-update, with an epoch per reading thread. A reader holds a
// ReadGuard while it follows a table's pointers; a writer that unlinked
// something hands it to Retire, and it is freed once no reader that may
// still see it is inside a guard.
//
// Why this form: the readers are the hits of every event loop, and a hit
// must not write memory that another loop's hits write too. A reader here
// writes only its own thread's slot, a cache line of its own, and reads the
// epoch, which only writers change. The other forms cost more: a
// std::shared_mutex has every reader write its one counter; the load of a
// std::atomic<std::shared_ptr> takes a lock in libstdc++ 12 (a spin lock
// on the pointer's low bit that every load writes); and a copy of the
// index per loop holds its millions of keys once per loop. Writers (a
// store, an eviction, an index learned) stay locked among themselves and pay
// for a scan of the slots, one per thread that ever read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace debcache {

class ReadEpochs {
public:
    // The process's, for every table of the store and of the trust work.
    static ReadEpochs& Shared();

    ReadEpochs(const ReadEpochs&) = delete;
    ReadEpochs& operator=(const ReadEpochs&) = delete;

    // While one lives on a thread, nothing retired after it began is freed.
    // Guards nest; only the outermost one of a thread counts. Hold one for
    // a lookup, never across a suspension or a wait.
    class ReadGuard {
    public:
        ReadGuard();
        ~ReadGuard();
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        struct Slot* slot_;
    };

    // Frees with free, on the calling thread or a later caller's, once every
    // reader that entered its guard before the call has left it. The writer
    // unlinks first: what Retire gets is already out of every reader's reach
    // but those inside a guard.
    void Retire(std::function<void()> free);
    // Frees what may be freed now; Retire does it too.
    void Collect();
    // Retired and not yet freed.
    size_t Pending() const;

private:
    ReadEpochs() = default;

    struct Retired {
        uint64_t epoch;
        std::function<void()> free;
    };
    // The smallest epoch of a reader inside a guard, or UINT64_MAX.
    uint64_t oldestReader() const;
    // What may be freed now, taken out of retired_: the caller frees it
    // with no lock held.
    std::vector<Retired> takeFreeable();
    static Slot* slotOfThisThread();

    // Starts at 1: a slot's 0 is a thread outside every guard.
    std::atomic<uint64_t> epoch_{1};
    // Every slot ever made, newest first; a slot is never freed, and a
    // thread that ends leaves its slot to the next thread that reads.
    std::atomic<Slot*> slots_{nullptr};
    mutable std::mutex retiredLock_;
    std::vector<Retired> retired_;

    friend class ReadGuard;
};

using ReadGuard = ReadEpochs::ReadGuard;

}  // namespace debcache
