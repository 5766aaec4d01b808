#pragma once
// The time limits of an https connection's set-up, each on its own: 30 s
// until the TCP connection is up (the name lookup included), then 10 s for
// the TLS handshake. libcurl has one limit for the two together
// (CURLOPT_CONNECTTIMEOUT) and tells nothing of the moment between them
// until the handshake is over, so the transfer watches its own sockets:
// libcurl hands each one over before it connects (CURLOPT_SOCKOPTFUNCTION),
// and after every run of libcurl on the loop the watch looks whether one of
// them is connected now. The connection is ready when libcurl is about to
// send the request (the transfer's CURLOPT_PREREQFUNCTION calls ready),
// which a reused connection is at once. Through an outgoing proxy, the TCP connection is the one to the
// proxy, and the 10 s cover the tunnel's CONNECT as well.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace debcache {

class Multi;

class HandshakeLimit {
public:
    static constexpr std::chrono::seconds connectLimit{30};
    static constexpr std::chrono::seconds handshakeLimit{10};

    // expired ends the transfer with the cause; it is called from the loop,
    // never from inside libcurl.
    HandshakeLimit(Multi& multi, std::function<void(std::string)> expired);
    ~HandshakeLimit();
    HandshakeLimit(const HandshakeLimit&) = delete;
    HandshakeLimit& operator=(const HandshakeLimit&) = delete;

    // Installs the callbacks on easy, before it is added; the connect
    // limit runs from here.
    void begin(CURL* easy);
    // libcurl ran: starts the handshake limit once a socket is connected.
    void look();
    // libcurl is about to send the request: the connection is ready.
    void ready() { end(); }
    // The transfer is over; nothing is watched any more.
    void end();
    // libcurl closes socket s (of this transfer or another of the loop).
    void closing(curl_socket_t s);

private:
    static int onSockopt(void* clientp, curl_socket_t fd, curlsocktype purpose);
    bool connected() const;
    void arm(std::chrono::steady_clock::duration limit, std::string cause);

    enum class Phase { Idle, Connecting, Handshaking, Done };
    Multi& multi_;
    std::function<void(std::string)> expired_;
    Phase phase_ = Phase::Idle;
    // Each until libcurl closes it (see closing): its number may name
    // another file, of any thread, right after.
    std::vector<curl_socket_t> sockets_;
    boost::asio::steady_timer timer_;
    // A wait that had fired before it was cancelled still runs: it looks
    // here first whether this limit is still there.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace debcache
