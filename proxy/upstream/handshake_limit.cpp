/*
 * Times a connection's set-up with one timer that serves two phases in turn. begin registers with
 * the Multi and arms the connect phase; look, run after libcurl's actions, switches to the
 * handshake phase, and end stops both.
 */
#include "proxy/upstream/handshake_limit.hpp"

#include <sys/socket.h>

#include "proxy/upstream/multi.hpp"

namespace debcache {

HandshakeLimit::HandshakeLimit(Multi& multi, std::function<void(std::string)> expired)
    : multi_(multi), expired_(std::move(expired)), timer_(multi.ioc()) {}

HandshakeLimit::~HandshakeLimit() {
    *alive_ = false;
    end();
}

void HandshakeLimit::begin(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &HandshakeLimit::onSockopt);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    phase_ = Phase::Connecting;
    multi_.watchHandshake(*this);
    // libcurl's own limit stays as a backstop for both together.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(connectLimit + handshakeLimit).count()));
    arm(connectLimit, "timeout was reached");
}

int HandshakeLimit::onSockopt(void* clientp, curl_socket_t fd, curlsocktype) {
    // libcurl may try several addresses at once, so one transfer can record more than one socket.
    static_cast<HandshakeLimit*>(clientp)->sockets_.push_back(fd);
    return CURL_SOCKOPT_OK;
}

bool HandshakeLimit::connected() const {
    for (curl_socket_t s : sockets_) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        // A connect still under way has no peer yet.
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
}

void HandshakeLimit::look() {
    if (phase_ != Phase::Connecting || !connected()) return;
    phase_ = Phase::Handshaking;
    sockets_.clear();
    // Counts from now: a connection up after 12 s has until 22 s.
    arm(handshakeLimit, "tls: handshake timed out after " + std::to_string(handshakeLimit.count()) + "s");
}

void HandshakeLimit::arm(std::chrono::steady_clock::duration limit, std::string cause) {
    timer_.expires_after(limit);
    const Phase armedIn = phase_;
    timer_.async_wait([this, alive = alive_, armedIn, cause = std::move(cause)](boost::system::error_code ec) {
        // A connect wait already queued when look re-armed the timer arrives without an error; the
        // changed phase stops it. alive comes before phase_, which is gone with the object.
        if (ec || !*alive || phase_ != armedIn) return;
        // Leaves the phase Done first, so an end() reached through expired_ does not unwatch
        // again.
        end();
        expired_(cause);
    });
}

void HandshakeLimit::closing(curl_socket_t s) {
    std::erase(sockets_, s);
}

void HandshakeLimit::end() {
    if (phase_ == Phase::Connecting || phase_ == Phase::Handshaking) multi_.unwatchHandshake(*this);
    // Idle stays Idle, so ending before begin changes nothing.
    if (phase_ != Phase::Idle) phase_ = Phase::Done;
    sockets_.clear();
    timer_.cancel();
}

}  // namespace debcache
