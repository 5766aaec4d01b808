#pragma once
// Reads one request head of a connection, within what the process allows
// every head together: the shared budget of unfinished heads, and a time
// limit from a head's first byte to its end (nginx's
// client_header_timeout). While it waits for a head's first byte, the
// connection is idle, and may be closed when descriptors run short.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>

#include "proxy/http/head_budget.hpp"
#include "proxy/http/idle_connections.hpp"
#include "proxy/http/request_parser.hpp"

namespace debcache {

struct HeadRead {
    // The parser's error, or the network's (end_of_stream for a client that
    // closed between requests); none once the head is complete.
    boost::system::error_code ec;
    // The head would pass the budget, and was the largest: answer 431.
    bool overBudget = false;
    // The head did not end in time.
    bool timedOut = false;
};

class HeadReader {
public:
    HeadReader(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf);
    HeadReader(const HeadReader&) = delete;
    HeadReader& operator=(const HeadReader&) = delete;
    ~HeadReader();

    // Reads until parser has the whole head; bytes after it stay in the
    // buffer. idleSince is when the connection's last answer went out, so
    // that the connection counts as idle from then (now when not given).
    boost::asio::awaitable<HeadRead> read(RequestParser& parser,
                                          std::optional<IdleConnections::Clock::time_point> idleSince = {});

private:
    // Makes room for the next read; false when the budget refuses it.
    bool makeRoom();
    void armTimer();
    // The head is done, one way or another: its charge, timer and interrupt go.
    void finish();

    // What the time limit's timer shares with its handler, which may run
    // after the head it watched is done.
    struct Watch {
        boost::asio::ip::tcp::socket* sock;
        bool fired = false;
    };

    boost::asio::ip::tcp::socket& sock_;
    boost::beast::flat_buffer& buf_;
    IdleConnections* idle_;
    IdleConnections::Entry idleEntry_;
    std::shared_ptr<HeadBudget::Share> share_;  // made once a head is charged
    std::optional<boost::asio::steady_timer> timer_;
    std::shared_ptr<Watch> watch_;
};

}  // namespace debcache
