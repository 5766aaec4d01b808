#pragma once
// The thread contract of the event loops, checked in builds with assertions
// (the sanitizer builds among them): state that belongs to one loop is used
// from that loop's thread only, and a call from another thread stops the
// process at the call, where a data race would show much later, if at all.

#include <boost/asio/io_context.hpp>
#include <cassert>
#include <thread>

namespace debcache {

// The caller runs inside ioc's loop.
inline void AssertOnLoop([[maybe_unused]] boost::asio::io_context& ioc) {
    assert(ioc.get_executor().running_in_this_thread() && "called off its event loop");
}

// The thread an object was made on, which alone may use it: for objects
// that a loop makes for itself, and that tests drive by hand from one
// thread without running the loop.
class ThreadAffinity {
public:
    void check() const {
#ifndef NDEBUG
        assert(owner_ == std::this_thread::get_id() && "used off the thread it belongs to");
#endif
    }

private:
#ifndef NDEBUG
    std::thread::id owner_ = std::this_thread::get_id();
#endif
};

}  // namespace debcache
