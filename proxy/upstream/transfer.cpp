#include "proxy/upstream/transfer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>

#include "proxy/loop_affinity.hpp"
#include "proxy/upstream/curl_global.hpp"
#include "proxy/upstream/multi.hpp"
#include "proxy/upstream/tls.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// The body a transfer holds before it is paused.
constexpr size_t maxQueued = 4 * Transfer::chunkSize;
// libcurl reads the socket in pieces of this size, which the queue splits
// into chunks: one receive call then fills what four would (a socket read
// costs libcurl a readiness check of its own besides the recv).
constexpr size_t socketRead = maxQueued;
// For a body that an eager consumer takes as it comes: larger reads cost
// far less per byte on loopback and fast links (the receiving thread sleeps
// and wakes less often), and the queue is mostly passed by.
constexpr size_t largeSocketRead = 1 << 20;
// A paused transfer resumes once the consumer is down to this much, so one
// pause moves several chunks rather than one.
constexpr size_t resumeBelow = Transfer::chunkSize + 1;
// Redirect answers are read and dropped up to this size (so their
// connection can be reused); a longer one is cut off.
constexpr size_t maxRedirectBody = 2048;

}  // namespace

Transfer::Transfer(Multi& multi)
    : multi_(multi), idle_(multi.ioc(), [this](std::string cause) { abort(std::move(cause)); }), wake_(multi.ioc()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

Transfer::~Transfer() {
    if (offerDue_) multi_.unmarkQueued(*this);
    multi_.remove(*this);
    for (auto& c : chunks_) multi_.giveChunk(std::move(c.data));
    for (auto& c : current_) multi_.giveChunk(std::move(c.data));
    multi_.giveBack(std::move(easy_));
}

Result<> Transfer::start(const std::string& url, Slist headers, const std::string& proxy, bool https,
                         bool addedGzip, bool largeReads) {
    easy_ = multi_.takeEasy();
    if (!easy_) return Fail("out of memory");
    headers_ = std::move(headers);
    https_ = https;
    addedGzip_ = addedGzip;
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Each hop is made in its own scheme alone (redirects are ours to follow).
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
    // HTTP/1.1 to https remotes too: HTTP/2 measured no faster for one
    // file and far slower for many clients passing through (a stream's
    // pauses and window updates), and one file a connection needs no
    // multiplexing.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    // A loop without a share of the idle connections closes each after use.
    if (!multi_.keepsIdle()) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(largeReads ? largeSocketRead : socketRead));
    // An empty proxy turns off libcurl's own reading of the environment:
    // the proxy was chosen by us.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    // One DNS cache and one store of TLS sessions for the process: every
    // loop finds the mirror's address once any of them looked it up, and
    // resumes the TLS session that any of them made.
    if (CURLSH* share = ProcessShare()) curl_easy_setopt(e, CURLOPT_SHARE, share);
    if (https) {
        ApplyTrustAnchors(e);
        handshake_.emplace(multi_, [this](std::string cause) { abort(std::move(cause)); });
        handshake_->begin(e);
    }
    errbuf_[0] = 0;
    return multi_.add(*this);
}

uint64_t Transfer::bodyBytesReceived() const {
    curl_off_t n = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_DOWNLOAD_T, &n) != CURLE_OK || n < 0) return 0;
    return static_cast<uint64_t>(n);
}

int Transfer::onPrereq(void* clientp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(clientp);
    if (t->handshake_) t->handshake_->ready();
    t->idle_.start();
    return CURL_PREREQFUNC_OK;
}

size_t Transfer::onHeader(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    t->idle_.heard();
    if (t->headDone_) return len;  // trailers are not relayed
    auto ended = t->head_.addLine(std::string_view(buf, len));
    if (!ended) {
        // A head that cannot be relayed: the transfer stops here, and the
        // fetch fails before the client is sent anything.
        t->failure_ = ended.error().text;
        return 0;
    }
    if (*ended && !t->finishHead()) return 0;
    return len;
}

bool Transfer::finishHead() {
    auto decode = head_.finish(addedGzip_);
    if (!decode) {
        failure_ = decode.error().text;
        return false;
    }
    headDone_ = true;
    if (*decode) gzip_.emplace();
    notify();
    return true;
}

// The last queued chunk if it has room, else a new one (from the spares, so
// a running transfer allocates nothing).
Transfer::Chunk& Transfer::tailWithRoom() {
    if (chunks_.empty() || chunks_.back().len == chunkSize) {
        Chunk c;
        c.data = multi_.takeChunk();
        chunks_.push_back(std::move(c));
    }
    return chunks_.back();
}

void Transfer::append(const char* p, size_t n) {
    while (n > 0) {
        Chunk& back = tailWithRoom();
        size_t take = std::min(n, chunkSize - back.len);
        std::memcpy(back.data.get() + back.len, p, take);
        back.len += take;
        p += take;
        n -= take;
        queued_ += take;
    }
}

// Decodes pending gzip input into the queue while there is room. Returns
// false (with failure_ set) when the data is not valid gzip.
bool Transfer::decodeSome() {
    while (gzip_->hasPendingInput() && queued_ < maxQueued) {
        Chunk& back = tailWithRoom();
        auto n = gzip_->decode(back.data.get() + back.len, chunkSize - back.len);
        if (!n) {
            failure_ = n.error().text;
            return false;
        }
        if (*n == 0) break;
        back.len += *n;
        queued_ += *n;
    }
    if (!chunks_.empty() && chunks_.back().len == 0) {
        multi_.giveChunk(std::move(chunks_.back().data));
        chunks_.pop_back();
    }
    return true;
}

size_t Transfer::pause() {
    paused_ = true;
    idle_.pause();
    return CURL_WRITEFUNC_PAUSE;
}

size_t Transfer::onWrite(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    t->idle_.heard();
    if (t->discard_) {
        t->discarded_ += len;
        return t->discarded_ > maxRedirectBody ? 0 : len;
    }
    if (!t->gzip_) {
        if (t->direct_ && t->queued_ == 0 && t->direct_->eager()) {
            std::string_view piece(buf, len);
            auto taken = t->direct_->offer(std::span<const std::string_view>(&piece, 1));
            const size_t took = std::min(taken.bytes, len);
            if (!t->offerDue_) {
                t->offerDue_ = true;
                t->multi_.markQueued(*t);
            }
            if (took == len && !taken.failed) return len;
            // What it left is queued (an empty queue takes a whole read),
            // and a refusal wakes the reader.
            t->append(buf + took, len - took);
            if (taken.failed) t->notify();
            return len;
        }
        // Taken only while it fits, so the queue never holds more than
        // maxQueued (an empty queue takes a whole read).
        if (t->direct_ && t->queued_ > 0 && t->queued_ + len > maxQueued) t->offerQueued(false);
        if (t->queued_ > 0 && t->queued_ + len > maxQueued) return t->pause();
        t->append(buf, len);
        if (t->direct_) {
            // libcurl hands a socket read over in pieces of 16 KiB: they are
            // offered together once this round of reads is over.
            if (!t->offerDue_) {
                t->offerDue_ = true;
                t->multi_.markQueued(*t);
            }
        } else {
            t->notify();
        }
        return len;
    }
    if (t->gzip_->hasPendingInput() || t->queued_ >= maxQueued) return t->pause();
    t->gzip_->feed(std::string_view(buf, len));
    bool ok = t->decodeSome();
    t->notify();
    return ok ? len : 0;
}

void Transfer::offerQueued(bool mayResume) {
    if (!direct_) return;
    if (chunks_.empty()) {
        if (direct_->eager()) direct_->roundOver();
        return;
    }
    offerViews_.clear();
    for (const auto& c : chunks_) offerViews_.push_back(c.view());
    auto taken = direct_->offer(offerViews_);
    dropFront(taken.bytes);
    if (queued_ > 0 || taken.failed) {
        notify();
        return;
    }
    // Nobody else would resume it: the reader only does when it takes chunks.
    // What libcurl then hands over is listed for offering again.
    if (mayResume) maybeResume();
}

void Transfer::dropFront(size_t n) {
    queued_ -= n;
    while (n > 0) {
        Chunk& front = chunks_.front();
        size_t take = std::min(n, front.len - front.off);
        front.off += take;
        n -= take;
        if (front.off == front.len) {
            multi_.giveChunk(std::move(front.data));
            chunks_.pop_front();
        }
    }
}

void Transfer::discardBody() {
    discard_ = true;
    discarded_ += queued_;
    for (auto& c : chunks_) multi_.giveChunk(std::move(c.data));
    chunks_.clear();
    queued_ = 0;
    gzip_.reset();
    if (paused_) {
        paused_ = false;
        idle_.resume();
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
}

void Transfer::completed(CURLcode rc) {
    if (handshake_) handshake_->end();
    idle_.end();
    done_ = true;
    rc_ = rc;
    notify();
}

void Transfer::abort(std::string text) {
    failure_ = std::move(text);
    multi_.remove(*this);
    completed(CURLE_ABORTED_BY_CALLBACK);
}

std::string Transfer::failureText() const {
    if (!failure_.empty()) return failure_;
    if (https_) {
        if (auto tls = TlsFailureText(easy_.get(), rc_, errbuf_)) return *tls;
    }
    if (!headDone_) {
        // libcurl's words for a head it refused say what went wrong inside
        // libcurl ("out of memory", "a libcurl function was given a bad
        // argument"), not what the remote sent.
        switch (rc_) {
            case CURLE_OUT_OF_MEMORY:
                return "response header line too large: libcurl takes at most 100 KiB in one line";
            case CURLE_RECV_ERROR:
                if (std::string_view(errbuf_).starts_with("Too large response headers"))
                    return "response header block too large: libcurl takes at most 300 KiB";
                break;
            case CURLE_BAD_FUNCTION_ARGUMENT:
                return "invalid response header name: it holds a carriage return";
            default:
                break;
        }
    }
    std::string_view text = curl_easy_strerror(rc_);
    switch (rc_) {
        // libcurl's detailed words for these carry timings, ports and byte
        // counts that differ from one request to the next; the text of the
        // code itself reads the same every time.
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
            break;
        default:
            if (errbuf_[0]) text = errbuf_;
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n' || c == '\r') c = ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void Transfer::notify() {
    if (waiting_) wake_.cancel();
}

asio::awaitable<void> Transfer::wait() {
    waiting_ = true;
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
}

asio::awaitable<void> Transfer::waitHead() {
    while (!headDone_ && !done_) co_await wait();
}

asio::awaitable<void> Transfer::waitDone() {
    while (!done_) co_await wait();
}

void Transfer::maybeResume() {
    if (!paused_ || queued_ >= resumeBelow) return;
    if (gzip_ && gzip_->hasPendingInput()) return;
    paused_ = false;
    idle_.resume();
    // libcurl may deliver the held data right here, through onWrite.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

asio::awaitable<Result<std::span<const std::string_view>>> Transfer::read(BodyConsumer* direct) {
    // The body's queue and the easy handle belong to the multi's loop.
    AssertOnLoop(multi_.ioc());
    for (auto& c : current_) multi_.giveChunk(std::move(c.data));
    current_.clear();
    views_.clear();
    for (;;) {
        if (!failure_.empty()) co_return Fail(failure_);
        if (!chunks_.empty()) {
            // Everything queued goes out at once: one write to the cache file
            // and one to the client for several chunks.
            while (!chunks_.empty()) {
                current_.push_back(std::move(chunks_.front()));
                chunks_.pop_front();
            }
            queued_ = 0;
            for (const auto& c : current_) views_.push_back(c.view());
            if (gzip_ && gzip_->hasPendingInput() && !decodeSome()) co_return Fail(failure_);
            maybeResume();
            co_return std::span<const std::string_view>(views_);
        }
        if (gzip_ && gzip_->hasPendingInput()) {
            if (!decodeSome()) co_return Fail(failure_);
            maybeResume();
            if (!chunks_.empty()) continue;
        }
        if (done_) {
            if (rc_ != CURLE_OK) co_return Fail(failureText());
            if (gzip_) {
                if (auto r = gzip_->finish(); !r) co_return Fail(r.error().text);
            }
            co_return std::span<const std::string_view>();
        }
        if (paused_ && !(gzip_ && gzip_->hasPendingInput())) {
            // Paused while the consumer took everything queued directly.
            maybeResume();
            if (!chunks_.empty() || done_ || !failure_.empty()) continue;
        }
        struct Offering {
            BodyConsumer*& slot;
            ~Offering() { slot = nullptr; }
        } offering{direct_};
        direct_ = direct;
        co_await wait();
    }
}

}  // namespace debcache
