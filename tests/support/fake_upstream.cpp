/*
 * Runs an HTTP/1.1 server whose replies are decided by a handler the test supplies. The accept
 * thread starts one thread per connection, which reads a request, records it, calls the current
 * handler and repeats until the connection is closed or fails. The handler replies through
 * UpstreamConn, whose close only sends a FIN; the connection thread then drains the peer before
 * the descriptor is closed. Handler, request log and thread list are shared under mu_. Stopping
 * closes the write end of a pipe that the waits watch, then joins the accept thread before the
 * connection threads. Two gzip helpers work independently of the server.
 */
#include "support/fake_upstream.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace debcache {
namespace {

constexpr std::chrono::milliseconds kSendIdle{10000};
// How long a connection we sent a FIN on waits for the peer's FIN before it
// closes anyway. Closing with unread bytes would turn the FIN into an RST.
constexpr std::chrono::milliseconds kDrainLimit{10000};

// A string_view need not end in a null byte, so the length is passed as the precision.
void complain(std::string_view what) {
    std::fprintf(stderr, "fake upstream: %.*s\n", static_cast<int>(what.size()), what.data());
}

std::string statusLine(int status) {
    std::string line = "HTTP/1.1 " + std::to_string(status);
    line += ' ';
    line += ReasonPhrase(status);
    line += "\r\n";
    return line;
}

// respond uses this to leave out both the body and the Content-Length, whatever body it was given.
bool hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// Names and values go out unchecked, and the blank line that ends the head is left to the caller.
void appendHeaders(std::string& out, const HeaderPairs& headers) {
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
}

// Chunk sizes are written in hexadecimal, so a chunk of 255 bytes is announced as "ff".
std::string hex(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

}  // namespace

// A status not listed here still gets a phrase, so any number makes a complete status line.
std::string_view ReasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// The connection owns its descriptor. After reset() it is -1 and there is nothing left to close.
UpstreamConn::~UpstreamConn() {
    if (fd_ >= 0) ::close(fd_);
}

// Fails after close() or reset() without touching the descriptor. Passing wakeFd_ lets a stopping
// server interrupt a send to a peer that has stopped reading.
Result<> UpstreamConn::send(std::string_view raw) {
    if (closed()) return Fail("send: connection already closed");
    return testio::SendAll(fd_, raw, kSendIdle, wakeFd_);
}

// Head and body leave in one send. A body of "abc" gives Content-Length: 3, and a HEAD request
// gets that same header without the three bytes.
Result<> UpstreamConn::respond(int status, const HeaderPairs& headers, std::string_view body) {
    std::string out = statusLine(status);
    appendHeaders(out, headers);
    bool noBody = hasNoBody(status);
    if (!noBody && !testio::HasHeader(headers, "Content-Length"))
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out += "\r\n";
    if (!noBody && !headRequest_) out += body;
    return send(out);
}

Result<> UpstreamConn::respondChunked(int status, const HeaderPairs& headers, const std::vector<std::string>& chunks) {
    std::string head = statusLine(status);
    appendHeaders(head, headers);
    if (!testio::HasHeader(headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    // For HEAD and bodiless statuses the head is the whole response, so not even the closing chunk
    // may follow.
    if (auto r = send(head); !r || headRequest_ || hasNoBody(status)) return r;
    // One write per chunk, so the peer really receives them apart.
    for (const std::string& chunk : chunks) {
        if (chunk.empty()) continue;
        // "hello" goes out as "5", a line break, "hello" and another line break.
        if (auto r = send(hex(chunk.size()) + "\r\n" + chunk + "\r\n"); !r) return r;
    }
    return send("0\r\n\r\n");
}

// The connection is closed even when the send fails, and the result returned is that of the send.
Result<> UpstreamConn::respondCloseDelimited(int status, const HeaderPairs& headers, std::string_view body) {
    std::string out = statusLine(status);
    appendHeaders(out, headers);
    out += "\r\n";
    if (!headRequest_ && !hasNoBody(status)) out += body;
    auto r = send(out);
    close();
    return r;
}

// Only the sending half is shut down. The descriptor stays open so that serveConnection can still
// read what the peer sends, while closed() already turns true and ends its request loop. A second
// call does nothing.
void UpstreamConn::close() {
    if (closed()) return;
    ::shutdown(fd_, SHUT_WR);
    finSent_ = true;
}

// Tests fd_ and not closed(), so a connection that has already sent its FIN can still be reset.
// Setting fd_ to -1 keeps the destructor from closing a number that may since belong to another
// descriptor.
void UpstreamConn::reset() {
    if (fd_ < 0) return;
    testio::ResetAndClose(fd_);
    fd_ = -1;
}

bool UpstreamConn::sleepFor(std::chrono::milliseconds duration) {
    // The wake descriptor only turns readable when the server stops.
    auto woken = testio::WaitFor(wakeFd_, POLLIN, testio::After(duration));
    // True only if the full time passed; a failed wait counts as cut short.
    return woken && !*woken;
}

FakeUpstream::FakeUpstream() : FakeUpstream(UpstreamHandler{}) {}

FakeUpstream::FakeUpstream(UpstreamHandler handler) : FakeUpstream(ListeningSocket{}, std::move(handler)) {}

// The other constructors end up here with a descriptor of -1, which makes the server open its own
// loopback socket. The pipe has to exist before the accept thread starts, because that thread
// waits on it. An empty handler leaves handler_ null, which serveConnection answers with 404.
FakeUpstream::FakeUpstream(ListeningSocket socket, UpstreamHandler handler) {
    if (handler) handler_ = std::make_shared<const UpstreamHandler>(std::move(handler));
    listenFd_ = socket.fd;
    port_ = socket.port;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "fake upstream: pipe: " << ErrnoText(errno);
        return;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    if (listenFd_ < 0) {
        auto listening = testio::ListenLoopback(0);
        if (!listening) {
            ADD_FAILURE() << "fake upstream: " << listening.error().text;
            return;
        }
        listenFd_ = listening->first;
        port_ = listening->second;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// wakeRead_ is closed only after stop() has joined the threads, since they wait on it until they
// end.
FakeUpstream::~FakeUpstream() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
}

// The order matters: set the flag, wake the waits, join the accept thread, and only then collect
// the connection threads. A later call finds stopped_ set and returns at once.
void FakeUpstream::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (wakeWrite_ >= 0) {
        ::close(wakeWrite_);
        wakeWrite_ = -1;
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    // The accept loop has ended, so no thread is added after this.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        // The threads are moved out so they can be joined without the lock. A connection thread
        // takes mu_ to record a request and to fetch the handler, so joining it with mu_ held
        // could deadlock.
        threads.swap(connThreads_);
    }
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void FakeUpstream::acceptLoop() {
    for (;;) {
        auto ready = testio::WaitFor(listenFd_, POLLIN, testio::Deadline::max(), wakeRead_);
        if (!ready) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // None of these is a failure of the listening socket: the pending connection may have
            // vanished between the wait and the accept.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            complain("accept: " + ErrnoText(errno));
            // Out of descriptors, most likely: give the test a moment to free some.
            if (!testio::WaitFor(wakeRead_, POLLIN, testio::After(std::chrono::milliseconds(50))).value_or(true))
                continue;
            return;
        }
        // Turns off the merging of small writes, which could otherwise hold back a chunk until the
        // previous one is acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = ++accepted_;
        std::lock_guard lock(mu_);
        // Checked under the same lock that guards the thread list, so a connection accepted while
        // the server stops starts no thread. No UpstreamConn owns the descriptor yet, hence the
        // explicit close.
        if (stopped_) {
            ::close(fd);
            return;
        }
        connThreads_.emplace_back([this, fd, id] { serveConnection(fd, id); });
    }
}

// conn owns the descriptor and the reader only borrows it. One reader lives as long as the
// connection, so bytes of a pipelined request that were read early remain for the next round. A
// malformed request is reported on stderr and ends the connection without a response.
void FakeUpstream::serveConnection(int fd, int id) {
    UpstreamConn conn(fd, wakeRead_, id);
    testio::SocketReader reader(fd, wakeRead_);
    int sequence = 0;
    while (!conn.closed()) {
        // Waiting for the next request on an idle connection is no error: only
        // the peer closing or the server stopping ends the wait.
        auto head = reader.readHead(testio::Deadline::max(), true);
        if (!head) {
            if (head.error().text != "shutting down") complain(head.error().text);
            break;
        }
        // Success without a head means the peer closed between requests, which is a normal end.
        if (!*head) break;
        auto parsed = testio::ParseHead(**head);
        if (!parsed) {
            complain("bad request head: " + parsed.error().text);
            break;
        }
        UpstreamRequest req;
        std::string_view line = parsed->startLine;
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // Exactly two spaces are accepted. "GET /a HTTP/1.1" has them at 3 and 6, which gives the
        // target "/a"; a target containing a space is refused.
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
            complain("bad request line: " + parsed->startLine);
            break;
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
        req.headers = std::move(parsed->headers);
        req.rawHead = std::move(**head);
        req.connection = id;
        req.sequence = ++sequence;
        auto framing = testio::BodyFraming(req.headers, testio::Framing::None);
        if (!framing) {
            complain("bad request framing: " + framing.error().text);
            break;
        }
        // Unlike the wait for a head, the body has a deadline: once a request has begun, a stalled
        // peer is an error.
        auto body = reader.readBody(*framing, testio::After(testio::kDefaultTimeout));
        if (!body || body->truncated) {
            complain("request body incomplete: " + (body ? std::string("peer closed") : body.error().text));
            break;
        }
        req.body = std::move(body->bytes);
        req.chunked = framing->kind == testio::Framing::Chunked;
        // Only complete requests get here. Recording comes before the handler, so waitForRequests
        // can return while the handler is still at work.
        record(req);

        std::shared_ptr<const UpstreamHandler> handler;
        {
            // The shared pointer is copied under the lock and called outside it. A slow handler
            // then blocks no other connection, and setHandler can replace it while it runs.
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        // Set anew for each request before the handler runs, because the respond helpers read it
        // to decide whether a body may follow.
        conn.headRequest_ = req.method == "HEAD";
        if (handler) {
            (*handler)(req, conn);
        } else {
            conn.respond(404);
        }
    }
    if (conn.finSent_ && conn.fd_ >= 0) {
        // Read to the peer's FIN so the close that follows stays a clean one.
        auto deadline = testio::After(kDrainLimit);
        // What is read here is thrown away, including pipelined requests that were already
        // buffered, and clearing after each fill keeps the buffer from growing.
        reader.buffered().clear();
        while (reader.fill(deadline).value_or(false)) reader.buffered().clear();
    }
}

void FakeUpstream::record(const UpstreamRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // Wakes every waiter, since each may be waiting for a different count.
    recorded_.notify_all();
}

// An empty handler brings back the plain 404.
void FakeUpstream::setHandler(UpstreamHandler handler) {
    auto shared = handler ? std::make_shared<const UpstreamHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mu_);
    handler_ = std::move(shared);
}

void FakeUpstream::serveFiles(std::map<std::string, std::string> files, HeaderPairs extraHeaders) {
    // Shared and const, so copies of the handler use one table and connection threads can read it
    // without a lock.
    auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    setHandler([table, extraHeaders = std::move(extraHeaders)](const UpstreamRequest& req, UpstreamConn& conn) {
        auto found = table->find(req.target);
        // "/a?x=1" is tried whole first and then as "/a". Without a question mark find returns
        // npos, and the second lookup repeats the first.
        if (found == table->end()) found = table->find(req.target.substr(0, req.target.find('?')));
        if (found == table->end()) {
            conn.respond(404);
        } else {
            conn.respond(200, extraHeaders, found->second);
        }
    });
}

std::vector<UpstreamRequest> FakeUpstream::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t FakeUpstream::requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

// The count is tested before any waiting, so requests already recorded return true at once. It is
// the current size of the log, which clearRequests sets back to zero.
bool FakeUpstream::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeUpstream::clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

std::string GzipString(std::string_view data) {
    z_stream zs{};
    // 16 + MAX_WBITS asks zlib for the gzip wrapper instead of the zlib one.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return {};
    }
    // Sized from zlib's upper bound with some room to spare, so that a single deflate call can
    // finish the stream. The surplus is cut off below.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish: " << rc;
    return out;
}

// Inflates in pieces of up to 64 KiB until zlib reports something other than Z_OK. Only
// Z_STREAM_END counts as success, so empty, truncated or corrupt input returns an error and not
// the part decoded so far.
Result<std::string> GunzipString(std::string_view data) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what inflate left unused, so the difference is the number of bytes it
        // produced this time.
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return Fail("not a complete gzip stream (zlib status " + std::to_string(rc) + ")");
    return out;
}

}  // namespace debcache
