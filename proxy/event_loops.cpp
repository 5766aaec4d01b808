#include "proxy/event_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <pthread.h>
#include <sched.h>

#include "proxy/output.hpp"

namespace debcache {
namespace {

thread_local EventLoop* currentLoop = nullptr;

// One loop per CPU the process may run on (its affinity mask, which
// taskset and container CPU sets narrow), at most 64.
size_t loopCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n <= 0) n = 2;
    return n > 64 ? 64 : static_cast<size_t>(n);
}

}  // namespace

EventLoops& EventLoops::Get() {
    // Never destroyed: connections may still run when the process exits.
    static EventLoops* loops = [] {
        try {
            return new EventLoops(loopCount());
        } catch (const std::exception& e) {
            // Without its loops the process can serve nothing.
            Panic(std::string("event loops: ") + e.what());
        }
    }();
    return *loops;
}

EventLoops::EventLoops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<EventLoop>());
        loops_.back()->index = i;
        // The reactor (its epoll, timer and wake-up descriptors) is made on
        // first use; make it now, so that a process out of descriptors later
        // still has every loop it needs.
        boost::asio::ip::tcp::socket probe(loops_.back()->ioc);
        boost::asio::steady_timer timer(loops_.back()->ioc);
    }
    // A client that goes away makes sendfile(2) raise SIGPIPE; the loop
    // threads keep it blocked and see EPIPE instead. Threads inherit the mask
    // of their creator, so block it around their creation only.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    for (size_t i = 0; i < n; ++i) {
        EventLoop* loop = loops_[i].get();
        threads_.emplace_back([loop] {
            currentLoop = loop;
            auto work = boost::asio::make_work_guard(loop->ioc);
            // An exception escaping a completion handler ends only the
            // operation that threw; the loop and every other connection go on.
            for (;;) {
                try {
                    loop->ioc.run();
                    return;
                } catch (...) {
                }
            }
        });
        threads_.back().detach();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

EventLoop& EventLoops::next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

EventLoop* EventLoops::current() { return currentLoop; }

}  // namespace debcache
