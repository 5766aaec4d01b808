#pragma once
// libcurl's sockets and timer on one event loop: the glue between the multi
// socket interface and Asio's reactor.
//
// Socket state lives exactly as long as the file it watches:
// - A descriptor number is not an identity. libcurl closes some sockets it
//   handed to the socket callback with a plain close(): the threaded
//   resolver's socketpair (after CURL_POLL_REMOVE) and a connection attempt
//   that lost the happy-eyeballs race (without any REMOVE). The kernel gives
//   the number straight to the next socket, and a registration with epoll
//   dies with its file, so state kept under the number would watch nothing.
// - A socket's Watch mirrors libcurl's entry for the number: it begins at
//   libcurl's first CURL_POLL_* for it and ends at CURL_POLL_REMOVE or when
//   libcurl closes the socket through closing(). Its registration is always
//   for the file the number names now: when libcurl opens a new socket
//   under a number still watched (opened()), the watch is registered anew
//   for it, since libcurl may go on using its old entry without a call.
// - libcurl hands back the watch it was given with curl_multi_assign on
//   every call for the socket. That pointer is only compared, never followed:
//   it names the live watch only when it is the one held here for the
//   number; anything else held there is dropped and a new watch made. When
//   another transfer hands back the same watch, it is registered anew too.
// - A pause ends the watch (libcurl sends REMOVE) and the resume makes a new
//   one: a registration more, never a stale one.
// - A wait that fails registers the socket anew, once; a socket that cannot
//   be registered fails its transfer (Events::unwatchable). No socket is left
//   unwatched in silence, since after the connect nothing else would end it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxy/loop_affinity.hpp"

namespace debcache {

class CurlReactor {
public:
    // What the reactor reports to the multi handle.
    class Events {
    public:
        // Readiness of s (CURL_CSELECT_*), or the timer (CURL_SOCKET_TIMEOUT,
        // 0): time for curl_multi_socket_action.
        virtual void act(curl_socket_t s, int events) = 0;
        // A socket of easy's transfer cannot be watched; the transfer must
        // end with text. Called from inside libcurl's callbacks too.
        virtual void unwatchable(CURL* easy, std::string text) = 0;
        // libcurl is about to close s; its number may name another file
        // (of any thread) right after.
        virtual void closing(curl_socket_t s) = 0;

    protected:
        ~Events() = default;
    };

    // Installs the socket and timer callbacks on multi.
    CurlReactor(boost::asio::io_context& ioc, CURLM* multi, Events& events);
    ~CurlReactor();
    CurlReactor(const CurlReactor&) = delete;
    CurlReactor& operator=(const CurlReactor&) = delete;

    // Routes the sockets easy opens and closes through this reactor.
    void attach(CURL* easy);

    // The socket callback's work: what (CURL_POLL_*) is wanted of s by easy,
    // socketp as libcurl gives it. Returns the watch now assigned to s
    // (nullptr once it ended).
    void* onSocket(CURL* easy, curl_socket_t s, int what, void* socketp);
    // libcurl made a new socket with number s.
    void opened(curl_socket_t s);
    // libcurl is about to close s.
    void closing(curl_socket_t s);
    // The timer callback's work.
    void onTimer(long timeoutMs);

    // Sockets watched now.
    size_t watching() const { return watches_.size(); }

private:
    struct Watch;
    using WatchPtr = std::shared_ptr<Watch>;

    static int socketCallback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static int timerCallback(CURLM* multi, long timeoutMs, void* userp);
    static curl_socket_t openCallback(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int closeCallback(void* clientp, curl_socket_t s);

    void end(curl_socket_t s);
    // Waits for the wanted directions not waited for yet.
    void arm(const WatchPtr& w);
    // Waits for one direction, unless its flag says a wait is on already.
    void waitFor(const WatchPtr& w, boost::asio::posix::descriptor_base::wait_type type, bool Watch::*waiting,
                 int selectBit, int pollBit);
    void ready(const WatchPtr& w, boost::system::error_code ec, int selectBit, int pollBit);
    // Registers w's socket anew (the file under its number may have
    // changed) and waits again; false when that failed and ended it.
    bool renew(const WatchPtr& w);
    void reregister(const WatchPtr& w, boost::system::error_code ec);
    // Ends w's watch and its transfer: the socket cannot be watched.
    void giveUp(const WatchPtr& w, boost::system::error_code ec);
    static std::string unwatchableText(boost::system::error_code ec);
    void armTimer(boost::asio::steady_timer::time_point when);

    boost::asio::io_context& ioc_;
    // libcurl calls back on the thread of its multi handle, which is the
    // loop's that made this reactor.
    ThreadAffinity affinity_;
    CURLM* multi_;
    Events& events_;
    std::unordered_map<curl_socket_t, WatchPtr> watches_;

    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    boost::asio::steady_timer::time_point timerAt_;
    // The deadline libcurl last asked for, if any.
    std::optional<boost::asio::steady_timer::time_point> timerWant_;
    uint64_t timerGeneration_ = 0;
    bool soonPosted_ = false;
};

}  // namespace debcache
