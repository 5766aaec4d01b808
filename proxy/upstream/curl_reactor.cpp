#include "proxy/upstream/curl_reactor.hpp"

#include <boost/asio/post.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/error.hpp"

namespace debcache {
namespace asio = boost::asio;

struct CurlReactor::Watch {
    Watch(asio::io_context& ioc, curl_socket_t s) : sd(ioc), fd(s) {}
    ~Watch() {
        // The descriptor belongs to libcurl: never close it here.
        if (sd.is_open()) sd.release();
    }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    CURL* easy = nullptr;  // the transfer that last asked for the socket
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool ended = false;
    bool reregistered = false;  // since the last wait that worked
    // Waits armed before a new registration carry an older generation: their
    // (aborted) completions must not touch the flags of the waits after it.
    uint64_t generation = 0;
};

CurlReactor::CurlReactor(asio::io_context& ioc, CURLM* multi, Events& events)
    : ioc_(ioc), multi_(multi), events_(events), timer_(ioc) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlReactor::socketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlReactor::timerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlReactor::~CurlReactor() {
    for (auto& [fd, w] : watches_) {
        w->ended = true;
        w->sd.release();
    }
}

void CurlReactor::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlReactor::openCallback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlReactor::closeCallback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

int CurlReactor::socketCallback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp) {
    static_cast<CurlReactor*>(userp)->onSocket(easy, s, what, socketp);
    return 0;
}

int CurlReactor::timerCallback(CURLM*, long timeoutMs, void* userp) {
    static_cast<CurlReactor*>(userp)->onTimer(timeoutMs);
    return 0;
}

curl_socket_t CurlReactor::openCallback(void* clientp, curlsocktype, curl_sockaddr* address) {
    int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s < 0) return CURL_SOCKET_BAD;
    static_cast<CurlReactor*>(clientp)->opened(s);
    return s;
}

int CurlReactor::closeCallback(void* clientp, curl_socket_t s) {
    static_cast<CurlReactor*>(clientp)->closing(s);
    return ::close(s);
}

void* CurlReactor::onSocket(CURL* easy, curl_socket_t s, int what, void* socketp) {
    affinity_.check();
    auto it = watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
        if (it != watches_.end()) end(s);
        return nullptr;
    }
    WatchPtr w;
    int gained = 0;
    if (it != watches_.end() && it->second.get() == socketp) {
        w = it->second;
        if (w->easy == easy) {
            gained = what & ~w->want;
        } else {
            // Another transfer names the same socket: one sharing a
            // connection, or one whose socket took a number that libcurl's
            // entry outlived. Register anew, which is right for both.
            w->easy = easy;
            w->want = what;
            if (!renew(w)) return nullptr;
            return w.get();
        }
    } else {
        // Whatever is held under the number was left by a socket that had it
        // before; drop it before registering, since dropping unregisters.
        if (it != watches_.end()) end(s);
        w = std::make_shared<Watch>(ioc_, s);
        boost::system::error_code ec;
        w->sd.assign(s, ec);
        if (ec) {
            events_.unwatchable(easy, unwatchableText(ec));
            return nullptr;
        }
        watches_.emplace(s, w);
        curl_multi_assign(multi_, s, w.get());
        // A new registration reports the socket's current state by itself.
    }
    w->easy = easy;
    w->want = what;
    if (gained) {
        // The reactor reports edges: readiness that arrived while nobody
        // waited in a direction would be missed, so look once before waiting.
        pollfd p{s, 0, 0};
        if (gained & CURL_POLL_IN) p.events |= POLLIN;
        if (gained & CURL_POLL_OUT) p.events |= POLLOUT;
        if (::poll(&p, 1, 0) > 0 && p.revents) {
            int ev = 0;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) ev |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
            if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
            // Never from inside the libcurl call that is running now.
            asio::post(ioc_, [this, w, ev] {
                if (!w->ended) events_.act(w->fd, ev);
            });
        }
    }
    arm(w);
    return w.get();
}

void CurlReactor::opened(curl_socket_t s) {
    // A watch still held under this number watched a file that is gone,
    // while libcurl's entry for the number may live on and be used for the
    // new socket without a word to us (it calls back only when what it
    // wants changes): the watch goes on, registered for the new socket.
    if (auto it = watches_.find(s); it != watches_.end()) renew(it->second);
}

void CurlReactor::closing(curl_socket_t s) {
    if (watches_.contains(s)) end(s);
    events_.closing(s);
}

void CurlReactor::end(curl_socket_t s) {
    auto it = watches_.find(s);
    WatchPtr w = std::move(it->second);
    watches_.erase(it);
    // Pending waits finish as aborted and find the watch ended.
    w->ended = true;
    w->sd.release();
}

void CurlReactor::arm(const WatchPtr& w) {
    using base = asio::posix::descriptor_base;
    if (w->want & CURL_POLL_IN) waitFor(w, base::wait_read, &Watch::reading, CURL_CSELECT_IN, CURL_POLL_IN);
    if (w->want & CURL_POLL_OUT) waitFor(w, base::wait_write, &Watch::writing, CURL_CSELECT_OUT, CURL_POLL_OUT);
}

void CurlReactor::waitFor(const WatchPtr& w, asio::posix::descriptor_base::wait_type type, bool Watch::*waiting,
                          int selectBit, int pollBit) {
    if ((*w).*waiting) return;
    (*w).*waiting = true;
    const uint64_t generation = w->generation;
    w->sd.async_wait(type, [this, w, waiting, generation, selectBit, pollBit](boost::system::error_code ec) {
        if (w->ended || generation != w->generation) return;
        (*w).*waiting = false;
        ready(w, ec, selectBit, pollBit);
    });
}

void CurlReactor::ready(const WatchPtr& w, boost::system::error_code ec, int selectBit, int pollBit) {
    if (ec == asio::error::operation_aborted) return;  // the loop is shutting down
    if (ec) {
        reregister(w, ec);
        return;
    }
    w->reregistered = false;
    // A direction libcurl stopped wanting since the wait began is not reported.
    if (w->want & pollBit) events_.act(w->fd, selectBit);
    if (!w->ended) arm(w);
}

bool CurlReactor::renew(const WatchPtr& w) {
    ++w->generation;
    w->reading = w->writing = false;
    w->sd.release();
    boost::system::error_code ec;
    w->sd.assign(w->fd, ec);
    if (ec) {
        giveUp(w, ec);
        return false;
    }
    // A new registration reports the socket's current state by itself.
    arm(w);
    return true;
}

void CurlReactor::reregister(const WatchPtr& w, boost::system::error_code ec) {
    // The registration failed us (epoll refused a change to it, say): make a
    // new one, once. A socket that cannot be watched ends its transfer.
    if (!w->reregistered) {
        w->reregistered = true;
        renew(w);
        return;
    }
    giveUp(w, ec);
}

void CurlReactor::giveUp(const WatchPtr& w, boost::system::error_code ec) {
    CURL* easy = w->easy;
    end(w->fd);
    events_.unwatchable(easy, unwatchableText(ec));
}

std::string CurlReactor::unwatchableText(boost::system::error_code ec) { return "watch socket: " + ErrnoText(ec.value()); }

void CurlReactor::onTimer(long timeoutMs) {
    // libcurl tells the deadline only when it changes: whatever we do, the
    // last deadline it gave must be met, or its timeout is lost for good.
    if (timeoutMs < 0) {
        timerWant_.reset();
        return;  // an armed timer that fires finds nothing wanted
    }
    if (timeoutMs == 0) {
        // "As soon as possible": from the loop, never from inside the
        // libcurl call that set the timer; once however often it is asked.
        timerWant_.reset();
        if (!soonPosted_) {
            soonPosted_ = true;
            asio::post(ioc_, [this] {
                soonPosted_ = false;
                events_.act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return;
    }
    timerWant_ = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeoutMs);
    // A timer already armed for an earlier time is kept (re-arming costs a
    // system call, and libcurl moves its deadline often); when it fires
    // early it is armed again for the deadline then wanted.
    if (!timerArmed_ || timerAt_ > *timerWant_) armTimer(*timerWant_);
}

void CurlReactor::armTimer(asio::steady_timer::time_point when) {
    timerArmed_ = true;
    timerAt_ = when;
    const uint64_t generation = ++timerGeneration_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation](boost::system::error_code ec) {
        if (ec || generation != timerGeneration_) return;
        timerArmed_ = false;
        if (!timerWant_) return;
        if (asio::steady_timer::clock_type::now() < *timerWant_) {
            armTimer(*timerWant_);
            return;
        }
        timerWant_.reset();
        events_.act(CURL_SOCKET_TIMEOUT, 0);
    });
}

}  // namespace debcache
