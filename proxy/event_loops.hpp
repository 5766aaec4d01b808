#pragma once
// The pool of event-loop threads: one io_context per thread, so everything a
// connection does (its socket, its upstream transfer, libcurl's multi handle
// of that thread) stays on one thread without locks.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace debcache {

class Multi;
class OpenFiles;

class EventLoop {
public:
    boost::asio::io_context ioc{1};
    // libcurl's multi handle of this thread, created on first use.
    Multi& multi();
    // The cache files this thread keeps open, made on first use.
    OpenFiles& openFiles();
    ~EventLoop();

private:
    std::unique_ptr<Multi> multi_;
    std::unique_ptr<OpenFiles> openFiles_;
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
