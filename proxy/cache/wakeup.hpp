#pragma once
// Wakes one task on its own loop, from any thread: how a task that waits
// for another loop's work (a herd's client for its fill, a fill for its
// clients) hears that there is something to do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace debcache {

// A wake before the task waits is kept.
class Wakeup {
public:
    explicit Wakeup(boost::asio::io_context& ioc);
    // From any thread.
    void wake();
    // On the owner's loop: returns at once after a wake since the last wait.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace debcache
