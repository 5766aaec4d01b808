#pragma once
// The pool of event-loop threads: one io_context per thread, so everything a
// connection does (its socket, its upstream transfer, the per-loop state of
// each layer) stays on one thread without locks.

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/loop_affinity.hpp"

namespace debcache {

namespace detail {
// Holds one T for an io_context, as an Asio service: made on the first
// LoopLocal<T> of that context, destroyed with it.
template <class T>
class LoopLocalService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LoopLocalService(boost::asio::io_context& ioc) : service(ioc), value(ioc) {}
    T value;

private:
    void shutdown() override {}
};
}  // namespace detail

// The T of a loop, made from its io_context on first use: how a layer keeps
// state per loop (libcurl's multi handle, the open cache files) without the
// loops knowing of it. Use it from that loop's thread only, with the
// io_context of a loop of the pool, which lives as long as the process.
template <class T>
T& LoopLocal(boost::asio::io_context& ioc) {
    // Another loop's T is that loop's alone, and so is this thread's cache.
    AssertOnLoop(ioc);
    // Asio's registry takes a lock to find a service, and a loop's thread
    // asks for its own loop's T on every request: the last answer is kept.
    thread_local boost::asio::io_context* lastIoc = nullptr;
    thread_local T* last = nullptr;
    if (lastIoc != &ioc) {
        last = &boost::asio::use_service<detail::LoopLocalService<T>>(ioc).value;
        lastIoc = &ioc;
    }
    return *last;
}

class EventLoop {
public:
    boost::asio::io_context ioc{1};
    // Its place among the process's loops, from 0: where per-loop tables
    // (the metrics' counters) keep this loop's row.
    size_t index = 0;
};

class EventLoops {
public:
    // The process's loops, started on first use, sized to the machine.
    static EventLoops& Get();

    // Loops are handed out round-robin to new connections.
    EventLoop& next();
    EventLoop& at(size_t i) { return *loops_[i]; }
    size_t size() const { return loops_.size(); }

    // The loop whose thread is running the caller, or nullptr.
    static EventLoop* current();

private:
    explicit EventLoops(size_t n);
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
};

}  // namespace debcache
