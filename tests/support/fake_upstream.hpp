#pragma once
// FakeUpstream: the repository server the proxy under test forwards to. It is
// an HTTP/1.1 server on 127.0.0.1 with a thread per connection that keeps
// connections alive and takes pipelined requests one at a time. Every request
// is recorded before the test's handler sees it, and the handler answers with
// whatever bytes and connection behaviour the test needs, well-formed or not.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_io.hpp"

namespace debcache {

struct UpstreamRequest {
    std::string method;
    std::string target;
    std::string version;
    HeaderPairs headers;  // in the order received, values trimmed
    std::string rawHead;  // request line through the blank line, as received
    std::string body;     // decoded, when framed by Content-Length or chunked
    bool chunked = false;
    int connection = 0;   // which accepted connection it came on, from 1
    int sequence = 0;     // its place on that connection, from 1

    std::string header(std::string_view name) const { return testio::FindHeader(headers, name); }
    bool has(std::string_view name) const { return testio::HasHeader(headers, name); }
};

// One accepted connection, as the handler sees it. Sends are bounded: a send
// fails once the peer has taken no bytes for 10 s, or when the server stops.
class UpstreamConn {
public:
    UpstreamConn(int fd, int wakeFd, int id) : fd_(fd), wakeFd_(wakeFd), id_(id) {}
    UpstreamConn(const UpstreamConn&) = delete;
    UpstreamConn& operator=(const UpstreamConn&) = delete;
    ~UpstreamConn();

    // Raw bytes, exactly as given.
    Result<> send(std::string_view raw);

    // A complete response with Content-Length (unless headers already carry
    // one, so a test can lie about the length). Only the head goes out for a
    // HEAD request, and no body or length at all for 1xx, 204 and 304.
    Result<> respond(int status, const HeaderPairs& headers = {}, std::string_view body = {});
    // Transfer-Encoding: chunked (unless headers already name a coding), one
    // chunk per element (empty elements are skipped, since an empty chunk
    // would end the body), then the last chunk.
    Result<> respondChunked(int status, const HeaderPairs& headers, const std::vector<std::string>& chunks);
    // No length: the body ends when the connection closes, which this does.
    Result<> respondCloseDelimited(int status, const HeaderPairs& headers, std::string_view body);

    // Ends the connection with a FIN; no further requests are read from it.
    void close();
    // Ends the connection with an RST.
    void reset();
    // Waits, cut short when the server stops; false then.
    bool sleepFor(std::chrono::milliseconds duration);

    bool closed() const { return fd_ < 0 || finSent_; }
    int id() const { return id_; }

private:
    friend class FakeUpstream;

    int fd_;
    int wakeFd_;
    int id_;
    bool finSent_ = false;
    bool headRequest_ = false;
};

using UpstreamHandler = std::function<void(const UpstreamRequest&, UpstreamConn&)>;

// The reason phrase used by the respond helpers ("OK", "Not Found", ...).
std::string_view ReasonPhrase(int status);

// A socket that already listens, for a FakeUpstream to take over: one made
// on another address or in another network namespace (see netlab.hpp).
struct ListeningSocket {
    int fd = -1;
    int port = 0;
};

class FakeUpstream {
public:
    // Starts listening on 127.0.0.1 with a free port at once. Until a handler
    // is installed every request gets an empty 404. A failure to listen is
    // recorded as a test failure and leaves port() at 0.
    FakeUpstream();
    explicit FakeUpstream(UpstreamHandler handler);
    // Serves on the given socket, which it then owns, instead. port() is the
    // socket's; hostPort() still says 127.0.0.1, so such a server is named by
    // its own address.
    explicit FakeUpstream(ListeningSocket socket, UpstreamHandler handler = {});
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;
    // Stops accepting, wakes every connection thread and joins them. A
    // handler blocked on something other than the UpstreamConn calls must
    // return by itself.
    ~FakeUpstream();

    int port() const { return port_; }
    // "127.0.0.1:PORT", as a proxy rule names the remote.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // Takes effect for requests read from now on, on every connection.
    void setHandler(UpstreamHandler handler);
    // Serves the given bodies by target: 200 with Content-Length for a known
    // target (matched exactly, or by its path without the query), 404 with an
    // empty body otherwise. extraHeaders go on every 200 response.
    void serveFiles(std::map<std::string, std::string> files, HeaderPairs extraHeaders = {});

    std::vector<UpstreamRequest> requests() const;
    size_t requestCount() const;
    // True once at least n requests have been recorded.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = testio::kDefaultTimeout) const;
    // Connections accepted so far.
    int connectionCount() const { return accepted_.load(); }
    // Forgets the recorded requests (the connection count stays).
    void clearRequests();

    // Stops early; the destructor does it otherwise.
    void stop();

private:
    void acceptLoop();
    void serveConnection(int fd, int id);
    void record(const UpstreamRequest& request);

    int listenFd_ = -1;
    int port_ = 0;
    // Closing the write end makes the read end readable for good, which wakes
    // every poll in the server at once.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<int> accepted_{0};

    mutable std::mutex mu_;
    mutable std::condition_variable recorded_;
    std::shared_ptr<const UpstreamHandler> handler_;
    std::vector<UpstreamRequest> requests_;
    std::vector<std::thread> connThreads_;
    bool stopped_ = false;

    std::thread acceptThread_;
};

// Data in the gzip format (as gunzip and apt read it), for serving .gz files.
std::string GzipString(std::string_view data);
Result<std::string> GunzipString(std::string_view data);

}  // namespace debcache
