#pragma once
// The memory that request heads still being read may hold, shared by every
// connection of the process. One connection may send a head of up to 1 MiB,
// and a thousand slow ones would hold a gigabyte; under the budget, a head
// that would pass it sheds the largest unfinished heads first (they are
// answered 431 and closed), and is itself refused when it is the largest.
//
// Only heads whose buffer has grown past a connection's first 16 KiB are
// charged, so that the usual request of a few hundred bytes costs no lock.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace debcache {

struct HeadLimits {
    // Bytes that unfinished heads may hold in all.
    uint64_t budget = 64u << 20;
    // Time from a head's first byte to its end.
    std::chrono::milliseconds timeout{60'000};
};

// Set once at start, before any connection is served.
void SetHeadLimits(HeadLimits limits);
const HeadLimits& CurrentHeadLimits();

// A buffer of up to this many bytes is the connection's own, never charged.
constexpr uint64_t unchargedHeadBytes = 16 * 1024;

class HeadBudget {
public:
    // The budget of the process, with CurrentHeadLimits().budget.
    static HeadBudget& Get();
    explicit HeadBudget(uint64_t limit) : limit_(limit) {}

    // One connection's part of the budget.
    struct Share : std::enable_shared_from_this<Share> {
        explicit Share(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        // The connection's loop, where interrupt runs.
        boost::asio::any_io_executor executor;
        // Wakes the connection's read once it was shed; set and cleared on
        // its loop only.
        std::function<void()> interrupt;
        // The budget took this share away for a larger head's sake.
        std::atomic<bool> shed{false};

    private:
        friend class HeadBudget;
        uint64_t bytes_ = 0;  // under the budget's lock
    };

    // Sets the share to bytes. When the total would pass the budget, larger
    // shares of other connections are shed (their interrupt posted to their
    // loop) until it fits; false, and nothing changed, when this share is the
    // largest, or was shed itself.
    bool Grow(Share& share, uint64_t bytes);
    void Release(Share& share);
    // Bytes charged now, in all.
    uint64_t Used();

private:
    std::mutex mu_;
    const uint64_t limit_;
    uint64_t used_ = 0;
    std::set<std::pair<uint64_t, Share*>> bySize_;
};

}  // namespace debcache
