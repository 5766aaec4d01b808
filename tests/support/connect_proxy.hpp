#pragma once
// ConnectProxy: a small outgoing proxy of the tests that speaks CONNECT
// alone. It takes "CONNECT host:port", records the target, and tunnels the
// connection to 127.0.0.1:port whatever the host, so that a remote named
// by a name nobody resolves is reached through it; anything but CONNECT is
// answered 405. All of it runs on one thread of its own.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace debcache {

class ConnectProxy {
public:
    ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy();

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // The request line of every request, in order ("CONNECT mirror.test:443 HTTP/1.1").
    std::vector<std::string> requests() const;

private:
    struct Loop;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace debcache
