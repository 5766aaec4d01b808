#pragma once
// One upstream GET on the multi handle of the current loop, and its body
// queue. Bodies stream with backpressure: a transfer holds at most a few
// 32 KiB chunks and is paused while the consumer is behind. While the
// consumer keeps up, what each round of socket reads brought is handed to it
// right after the round (BodyConsumer), without waking the reading task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "proxy/upstream/curl_handles.hpp"
#include "proxy/upstream/gzip_decoder.hpp"
#include "proxy/upstream/handshake_limit.hpp"
#include "proxy/upstream/idle_limit.hpp"
#include "proxy/upstream/response_head.hpp"

namespace debcache {

class Multi;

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
    // Whether it takes each piece as libcurl hands it over, with no copy
    // into the queue first: a consumer that only copies the bytes gains
    // nothing from one offer per round, which saves a client's socket many
    // small writes.
    virtual bool eager() const { return false; }
    // An eager consumer hears when a round of socket reads in which it took
    // pieces is over: what it holds back for larger writes may go on.
    virtual void roundOver() {}

protected:
    ~BodyConsumer() = default;
};

class Transfer {
public:
    static constexpr size_t chunkSize = 32 * 1024;

    explicit Transfer(Multi& multi);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the request; headers must stay alive until the transfer ends.
    // largeReads: the body goes to an eager consumer (see BodyConsumer).
    Result<> start(const std::string& url, Slist headers, const std::string& proxy, bool https, bool addedGzip,
                   bool largeReads = false);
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
    // Why a transfer that ended badly failed, in one line that reads the
    // same for every request that fails the same way.
    std::string failureText() const;

    int status() const { return head_.status; }
    bool otherTransferCoding() const { return head_.otherTransferCoding; }
    const Header& header() const { return head_.header; }
    // Body bytes of the final answer received from the remote so far, as
    // they came on the wire (before any decoding of ours).
    uint64_t bodyBytesReceived() const;

private:
    friend class Multi;
    static int onPrereq(void* clientp, char*, char*, int, int);
    static size_t onHeader(char* buf, size_t size, size_t n, void* userp);
    static size_t onWrite(char* buf, size_t size, size_t n, void* userp);
    void completed(CURLcode rc);
    // Ends the transfer from outside libcurl with a failure of ours.
    void abort(std::string text);
    // False (with failure_ set) when the head cannot be relayed.
    bool finishHead();
    struct Chunk;
    Chunk& tailWithRoom();
    void append(const char* p, size_t n);
    bool decodeSome();
    // Stops reading until the consumer took enough (see maybeResume).
    size_t pause();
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
    std::optional<HandshakeLimit> handshake_;  // https only
    IdleLimit idle_;

    ResponseHead head_;
    bool headDone_ = false;
    bool done_ = false;
    CURLcode rc_ = CURLE_OK;
    std::string failure_;  // set by a callback that made libcurl stop, or by abort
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

}  // namespace debcache
