#pragma once
// The upstream HTTP client: libcurl's multi socket interface driven by the
// event loop of the calling thread, so no thread ever blocks on the network.
// Redirects are followed here, not by libcurl, so that their rules (at most
// ten requests, which headers survive a move to another host, Referer) are
// ours. Bodies stream with backpressure: a transfer holds at most a few
// 32 KiB chunks and is paused while the consumer is behind. While the
// consumer keeps up, what each round of socket reads brought is handed to it
// right after the round (BodyConsumer), without waking the reading task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/curl_handles.hpp"
#include "proxy/error.hpp"
#include "proxy/gzip_decoder.hpp"
#include "proxy/header.hpp"
#include "proxy/url.hpp"

namespace debcache {

class Transfer;

// Takes body bytes as they arrive while the reader waits for more: what
// each round of socket reads queued is offered once the round is over, so
// the bytes leave in one write and the reader is not woken for them. What it
// does not take stays queued for the reader.
class BodyConsumer {
public:
    struct Taken {
        size_t bytes = 0;
        bool failed = false;  // the reader must wake up to see why
    };
    virtual Taken offer(std::span<const std::string_view> pieces) = 0;

protected:
    ~BodyConsumer() = default;
};

// One libcurl multi handle, bound to one event loop (and so to one thread).
class Multi {
public:
    explicit Multi(boost::asio::io_context& ioc);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }

    // A configured easy handle from the pool, or a new one.
    EasyHandle takeEasy();
    void giveBack(EasyHandle easy);
    // A body chunk buffer from the loop's spares, or a new one; spares are
    // shared by the loop's transfers so a request allocates none.
    std::unique_ptr<char[]> takeChunk();
    void giveChunk(std::unique_ptr<char[]> chunk);

    Result<> add(Transfer& t);
    void remove(Transfer& t);
    // t queued body bytes for its consumer during the current action.
    void markQueued(Transfer& t);
    void unmarkQueued(Transfer& t);
    // Hands finished transfers their result. Never called from a callback.
    void checkDone();

    // libcurl closes its sockets through here (set on every easy handle), so
    // a socket leaves the reactor before its descriptor can be reused.
    static int onCloseSocket(void* clientp, curl_socket_t s);

private:
    struct SocketWatch;
    static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* userp);
    void armTimer(boost::asio::steady_timer::time_point when);
    // gained: the directions an existing watch newly wants.
    void watch(const std::shared_ptr<SocketWatch>& w, int gained);
    void action(curl_socket_t s, int events);

    boost::asio::io_context& ioc_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    boost::asio::steady_timer::time_point timerAt_;
    // The deadline libcurl last asked for, if any.
    std::optional<boost::asio::steady_timer::time_point> timerWant_;
    uint64_t timerGeneration_ = 0;
    bool soonPosted_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::vector<EasyHandle> pool_;
    std::vector<std::unique_ptr<char[]>> chunkPool_;
    std::vector<Transfer*> queuedFor_;  // transfers to offer their queue after an action
};

// One upstream GET on the multi handle of the current loop.
class Transfer {
public:
    explicit Transfer(Multi& multi);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the request; headers must stay alive until the transfer ends.
    Result<> start(const std::string& url, Slist headers, const std::string& proxy, bool https, bool addedGzip);
    // Waits until the final answer's head arrived or the transfer ended.
    boost::asio::awaitable<void> waitHead();
    // Waits until libcurl is done with the transfer (used for redirect bodies).
    boost::asio::awaitable<void> waitDone();
    // The body that arrived since the last call, in a few pieces (at most
    // what a transfer holds before it is paused); no pieces means the body
    // is complete. The pieces stay valid until the next call. While it waits,
    // direct (if given) is offered what arrives.
    boost::asio::awaitable<Result<std::span<const std::string_view>>> read(BodyConsumer* direct = nullptr);
    // Drops the body instead of keeping it (redirect answers).
    void discardBody();

    bool headDone() const { return headDone_; }
    bool done() const { return done_; }
    // The failure text of a transfer that ended badly (libcurl's message).
    std::string failureText() const;

    int status = 0;
    Header header;

private:
    friend class Multi;
    static size_t onHeader(char* buf, size_t size, size_t n, void* userp);
    static size_t onWrite(char* buf, size_t size, size_t n, void* userp);
    void completed(CURLcode rc);
    void finishHead();
    struct Chunk;
    Chunk& tailWithRoom();
    void append(const char* p, size_t n);
    bool decodeSome();
    void maybeResume();
    // Offers the queue to the consumer; wakes the reader for what is left.
    // Outside libcurl's callbacks (mayResume) a transfer paused for want of
    // room goes on once the consumer took the queue.
    void offerQueued(bool mayResume);
    void dropFront(size_t n);
    void notify();
    boost::asio::awaitable<void> wait();

    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t len = 0;
        size_t off = 0;  // bytes already taken from the front
        std::string_view view() const { return {data.get() + off, len - off}; }
    };

    Multi& multi_;
    EasyHandle easy_;
    Slist headers_;
    bool inMulti_ = false;
    bool https_ = false;
    bool addedGzip_ = false;
    std::optional<GzipDecoder> gzip_;

    std::string lastName_;  // for folded header lines
    bool headDone_ = false;
    bool done_ = false;
    CURLcode rc_ = CURLE_OK;
    std::string failure_;  // set by a callback that made libcurl stop
    char errbuf_[CURL_ERROR_SIZE] = {};

    std::deque<Chunk> chunks_;
    std::vector<Chunk> current_;          // handed out by the last read
    std::vector<std::string_view> views_;
    size_t queued_ = 0;
    bool paused_ = false;
    bool discard_ = false;
    size_t discarded_ = 0;
    BodyConsumer* direct_ = nullptr;  // set while the reader waits
    bool offerDue_ = false;           // listed in the multi's queuedFor_
    std::vector<std::string_view> offerViews_;

    boost::asio::steady_timer wake_;
    bool waiting_ = false;
};

// An upstream answer: status, headers as the proxy relays them, and body.
class UpstreamResponse {
public:
    explicit UpstreamResponse(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
    int status() const { return transfer_->status; }
    const Header& header() const { return transfer_->header; }
    // The next pieces of the body; none at its end.
    // While it waits, direct (if given) is offered the body as it arrives.
    boost::asio::awaitable<Result<std::span<const std::string_view>>> Read(BodyConsumer* direct = nullptr) {
        return transfer_->read(direct);
    }

private:
    std::unique_ptr<Transfer> transfer_;
};

// The client shared by every proxy of the process.
class Client {
public:
    static Client& Shared();

    // GETs url with the given request header map, following redirects, and
    // returns once the final answer's head arrived. Must run on an event loop.
    boost::asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> Get(const URL& url, const Header& header);
};

}  // namespace debcache
