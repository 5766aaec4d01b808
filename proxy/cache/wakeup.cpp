#include "proxy/cache/wakeup.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/loop_affinity.hpp"

namespace debcache {
namespace asio = boost::asio;

struct Wakeup::State {
    explicit State(asio::io_context& ioc) : ioc(ioc), timer(ioc) {}
    asio::io_context& ioc;
    asio::steady_timer timer;
    std::atomic<bool> posted{false};  // a wake is on its way to the loop
    bool signalled = false;           // loop thread only
};

Wakeup::Wakeup(asio::io_context& ioc) : state_(std::make_shared<State>(ioc)) {}

void Wakeup::wake() {
    // Many wakes before the owner runs make one.
    if (state_->posted.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(state_->ioc, [s = state_] {
        s->posted.store(false, std::memory_order_release);
        s->signalled = true;
        s->timer.cancel();
    });
}

asio::awaitable<void> Wakeup::wait() {
    // signalled and the timer belong to the owner's loop.
    AssertOnLoop(state_->ioc);
    if (!state_->signalled) {
        state_->timer.expires_at(asio::steady_timer::time_point::max());
        co_await state_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    state_->signalled = false;
}

}  // namespace debcache
