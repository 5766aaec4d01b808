#pragma once
// TlsFront: a TLS server in front of a plain one, so that every fake
// remote of the tests can be an https remote. It takes TLS connections on
// 127.0.0.1 (or on a socket that listens elsewhere, in a lab host), and
// relays each one's plain bytes over a connection of its own to
// 127.0.0.1:backendPort, where a FakeUpstream answers. One backend
// connection per TLS connection, so the backend's connection count is the
// front's. All of it runs on one thread of its own.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_upstream.hpp"
#include "support/test_certs.hpp"

namespace debcache {

class TlsFront {
public:
    TlsFront(int backendPort, const TlsIdentity& identity, ListeningSocket socket = {});
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    ~TlsFront();

    int port() const { return port_; }
    // Handshakes completed, and of them those that resumed a session.
    int handshakes() const { return handshakes_.load(); }
    int resumed() const { return resumed_.load(); }

private:
    struct Loop;
    int port_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_{0};
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace debcache
