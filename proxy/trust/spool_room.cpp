#include "proxy/trust/spool_room.hpp"

#include <algorithm>

#include "proxy/cache/store_budget.hpp"

namespace debcache {

SpoolRoom& SpoolRoom::Shared() {
    // Never destroyed: a learner's job may hold a share while the process ends.
    static SpoolRoom* room = new SpoolRoom(defaultBound, &StoreBudget::Shared());
    return *room;
}

uint64_t SpoolRoom::used() const {
    std::lock_guard lock(mu_);
    return used_;
}

uint64_t SpoolRoom::bound() const {
    if (budget_ && budget_->cap() > 0) return std::min(bound_, budget_->cap() / capShare);
    return bound_;
}

bool SpoolRoom::Share::Cover(uint64_t size) {
    if (size <= held_) return true;
    // Whole steps: the store's budget is asked once a MiB, not per write.
    uint64_t want = (size + step - 1) / step * step;
    std::lock_guard lock(room_.mu_);
    const uint64_t bound = room_.bound();
    // Near the bound (a small cap), the step shrinks to what is asked.
    if (room_.used_ + (want - held_) > bound) want = size;
    const uint64_t more = want - held_;
    if (room_.used_ + more > bound) return false;
    if (room_.budget_ && !room_.budget_->KeepsFloor(more)) return false;
    room_.used_ += more;
    held_ = want;
    return true;
}

SpoolRoom::Share::~Share() {
    std::lock_guard lock(room_.mu_);
    room_.used_ -= held_;
}

}  // namespace debcache
