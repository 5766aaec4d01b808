#pragma once
// Connections idle between requests (or before their first), longest idle
// first, per event loop. When the process runs out of descriptors, the
// listener closes the longest idle of them so that a new client still gets
// in, as nginx drains its reusable connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace debcache {

class IdleConnections {
public:
    using Clock = std::chrono::steady_clock;

    // A connection's place in its loop's list, kept by the connection.
    struct Entry {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        boost::asio::ip::tcp::socket* sock = nullptr;  // set while listed
        Clock::time_point since;
    };

    explicit IdleConnections(boost::asio::io_context&) {}
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // The list of the loop that runs the caller, or nullptr off the
    // process's event loops (where nothing is ever closed for want of
    // descriptors).
    static IdleConnections* OfThisLoop(boost::asio::ip::tcp::socket& sock);

    // sock waits for the first byte of a head, idle since the given time
    // (which may come before that of connections listed already).
    void Add(Entry& e, boost::asio::ip::tcp::socket& sock, Clock::time_point since);
    void Remove(Entry& e);

    // When the longest idle of the list went idle, at most n of them.
    std::vector<Clock::time_point> Oldest(size_t n) const;
    // Closes, longest idle first, up to n connections idle since before or
    // at cutoff; returns how many.
    size_t CloseIdleSince(Clock::time_point cutoff, size_t n);

private:
    Entry* head_ = nullptr;  // the longest idle
    Entry* tail_ = nullptr;
};

// Closes up to n connections of every loop of the process, those idle
// longest first, and returns how many it closed.
boost::asio::awaitable<size_t> CloseLongestIdle(size_t n);

}  // namespace debcache
