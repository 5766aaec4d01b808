#pragma once
// How long a remote may send nothing: 60 s unless set otherwise (nginx's
// proxy_read_timeout), from the moment the request is sent until the
// transfer ends, before the head and within the body alike. Every byte that
// comes (a header line, a piece of the body) starts it anew. A transfer
// paused because its consumer is behind (CURL_WRITEFUNC_PAUSE) reads nothing
// from its socket, so what the remote does then is not counted: the limit
// stops while paused and starts anew when the transfer goes on.
//
// libcurl's low-speed limit (CURLOPT_LOW_SPEED_TIME) would not do: it
// judges a rate averaged over the last few seconds, so a remote that sends
// a byte every few seconds fails it, and it wakes every transfer once a
// second. Here a byte only notes the time, and the one timer of a transfer
// fires at most once a limit while bytes come.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace debcache {

class IdleLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds defaultLimit{60};

    // The limit of every transfer started from now on. Set once at start,
    // before any transfer.
    static void SetLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds Limit();

    // expired ends the transfer with the cause; it is called from the loop,
    // never from inside libcurl.
    IdleLimit(boost::asio::io_context& ioc, std::function<void(std::string)> expired);
    ~IdleLimit();
    IdleLimit(const IdleLimit&) = delete;
    IdleLimit& operator=(const IdleLimit&) = delete;

    // The request is on its way (libcurl is about to send it): the remote's
    // turn. Again for each connection libcurl sends it on.
    void start();
    // Bytes came from the remote.
    void heard() { last_ = Clock::now(); }
    // The transfer stops reading, and goes on.
    void pause() { paused_ = true; }
    void resume();
    // The transfer is over.
    void end();

private:
    void arm(Clock::time_point at);
    void fired();

    std::chrono::milliseconds limit_;
    std::function<void(std::string)> expired_;
    boost::asio::steady_timer timer_;
    Clock::time_point last_;
    bool running_ = false;
    bool paused_ = false;
    bool pending_ = false;     // a wait of the current generation is pending
    uint64_t generation_ = 0;  // of the latest wait; an older one is stale
    // A wait that had fired before it was cancelled still runs: it looks
    // here first whether this limit is still there.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace debcache
