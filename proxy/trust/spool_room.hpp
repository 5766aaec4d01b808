#pragma once
// The room that the learner's spools of indexes passing through may hold on
// disk, all together. Each spool is capped (IndexSpool::maxSize), but
// without a bound on their total a few hostile or endless indexes at once
// would hold gigabytes in unlinked files, invisible to du. A spool takes
// room in steps as it grows and holds it until the learner is done with
// its file; one that cannot take the next step stops copying, and its index
// is relayed and not read.
//
// Under a cap (StoreBudget) the spools together hold at most an eighth of
// it; under a floor a spool takes no step that would leave less than the
// floor free. A spool evicts nothing: it copies on the event loop, where no
// eviction may run, and an index that finds no room is simply not read.

#include <cstdint>
#include <memory>
#include <mutex>

namespace debcache {

class StoreBudget;

class SpoolRoom {
public:
    // All spools together hold at most this much by default, and at most
    // capShare of the cache's cap.
    static constexpr uint64_t defaultBound = 2ull << 30;
    // A spool takes room in steps of this much.
    static constexpr uint64_t step = 1ull << 20;
    static constexpr uint64_t capShare = 8;  // an eighth

    static SpoolRoom& Shared();
    // budget: the store's, or nullptr.
    SpoolRoom(uint64_t bound, StoreBudget* budget) : bound_(bound), budget_(budget) {}

    // What one spool holds; given back when the last holder lets go (the
    // spool, then the learner's job).
    class Share {
    public:
        explicit Share(SpoolRoom& room) : room_(room) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        // Room for size bytes in all; false when the room is full.
        bool Cover(uint64_t size);
        uint64_t held() const { return held_; }

    private:
        SpoolRoom& room_;
        uint64_t held_ = 0;  // guarded by the room's mutex
    };
    std::shared_ptr<Share> NewShare() { return std::make_shared<Share>(*this); }

    uint64_t used() const;
    // The bound now: the default, or less under a cap.
    uint64_t bound() const;

private:
    const uint64_t bound_;
    StoreBudget* const budget_;
    mutable std::mutex mu_;
    uint64_t used_ = 0;
};

}  // namespace debcache
