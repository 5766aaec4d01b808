/*
 * Keeps one total of charged head bytes, with the shares behind it ordered by size, under one
 * mutex. When Grow takes a share away, its connection is told on its own loop, and its later
 * Release finds zero bytes. SetHeadLimits must run before the first Get, which reads the budget
 * once.
 */
#include "proxy/http/head_budget.hpp"

#include <boost/asio/post.hpp>

namespace debcache {
namespace {

HeadLimits limits;

}  // namespace

void SetHeadLimits(HeadLimits l) { limits = l; }
const HeadLimits& CurrentHeadLimits() { return limits; }

HeadBudget& HeadBudget::Get() {
    // Never destroyed: connections may still run when the process exits.
    static HeadBudget* budget = new HeadBudget(limits.budget);
    return *budget;
}

bool HeadBudget::Grow(Share& share, uint64_t bytes) {
    std::lock_guard lk(mu_);
    if (share.shed.load(std::memory_order_relaxed)) return false;
    if (bytes <= share.bytes_) return true;
    const uint64_t more = bytes - share.bytes_;
    while (used_ + more > limit_) {
        if (bySize_.empty()) return false;
        auto largest = std::prev(bySize_.end());
        Share* victim = largest->second;
        // One shed is enough: the victim held more than bytes, so the total falls even after the
        // growth. With the budget full, shedding 1 MiB lets a share go from 256 to 512 KiB. On a
        // tie the newcomer is refused.
        if (victim == &share || largest->first <= bytes) return false;
        bySize_.erase(largest);
        used_ -= victim->bytes_;
        victim->bytes_ = 0;
        victim->shed.store(true, std::memory_order_relaxed);
        // The handler owns the share, which may outlive its head; interrupt is null by then.
        boost::asio::post(victim->executor, [v = victim->shared_from_this()] {
            if (v->interrupt) v->interrupt();
        });
    }
    if (share.bytes_ > 0) bySize_.erase({share.bytes_, &share});
    share.bytes_ = bytes;
    bySize_.insert({bytes, &share});
    used_ += more;
    return true;
}

void HeadBudget::Release(Share& share) {
    std::lock_guard lk(mu_);
    if (share.bytes_ == 0) return;
    bySize_.erase({share.bytes_, &share});
    used_ -= share.bytes_;
    share.bytes_ = 0;
}

uint64_t HeadBudget::Used() {
    std::lock_guard lk(mu_);
    return used_;
}

}  // namespace debcache
