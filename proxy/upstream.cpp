#include "proxy/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <poll.h>

#include "proxy/event_loops.hpp"
#include "proxy/proxy_env.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

constexpr size_t chunkSize = 32 * 1024;
// The body a transfer holds before it is paused.
constexpr size_t maxQueued = 4 * chunkSize;
// libcurl reads the socket in pieces of this size, which the queue splits
// into chunks: one receive call then fills what four would (a socket read
// costs libcurl a readiness check of its own besides the recv).
constexpr size_t socketRead = maxQueued;
// A paused transfer resumes once the consumer is down to this much, so one
// pause moves several chunks rather than one.
constexpr size_t resumeBelow = chunkSize + 1;
// Redirect answers are read and dropped up to this size (so their
// connection can be reused); a longer one is cut off.
constexpr size_t maxRedirectBody = 2048;
constexpr int maxRequests = 10;
constexpr std::string_view defaultUserAgent = "debcache/" DEBCACHE_VERSION;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurlGlobal() {
    static CurlGlobal global;
}

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string base64(std::string_view in) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Whether sub is parent or one of its subdomains (IP literals only match themselves).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
    if (EqualFold(sub, parent)) return true;
    if (sub.find_first_of(":%") != std::string_view::npos) return false;
    if (sub.size() <= parent.size() + 1) return false;
    return sub[sub.size() - parent.size() - 1] == '.' && EqualFold(sub.substr(sub.size() - parent.size()), parent);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Host: x:" means the default port; send it without the colon.
std::string hostHeaderValue(std::string_view host) {
    if (!host.empty() && host.back() == ':') host.remove_suffix(1);
    return std::string(host);
}

}  // namespace

// ---------------------------------------------------------------- Multi

struct Multi::SocketWatch {
    SocketWatch(asio::io_context& ioc, curl_socket_t s) : sd(ioc), fd(s) {
        boost::system::error_code ec;
        sd.assign(s, ec);
        registered = !ec;
    }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
    bool registered = false;
    // Waits armed before the last cancel carry an older generation: their
    // (aborted) completions must not touch the flags of the waits after it.
    uint64_t generation = 0;
};

Multi::Multi(asio::io_context& ioc) : ioc_(ioc), timer_(ioc) {
    ensureCurlGlobal();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections kept open for reuse, shared out over the loops.
    long loops = static_cast<long>(EventLoops::Get().size());
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(4L, (100L + loops - 1) / loops));
}

Multi::~Multi() {
    for (auto& [fd, w] : sockets_) {
        w->closed = true;
        w->sd.release();
    }
    curl_multi_cleanup(multi_);
}

EasyHandle Multi::takeEasy() {
    if (!pool_.empty()) {
        EasyHandle e = std::move(pool_.back());
        pool_.pop_back();
        return e;
    }
    return EasyHandle(curl_easy_init());
}

void Multi::giveBack(EasyHandle easy) {
    if (!easy) return;
    curl_easy_reset(easy.get());
    // A few spare handles save setting one up per request; each keeps its
    // receive buffer, so not many.
    if (pool_.size() < 8) pool_.push_back(std::move(easy));
}

std::unique_ptr<char[]> Multi::takeChunk() {
    if (chunkPool_.empty()) return std::make_unique_for_overwrite<char[]>(chunkSize);
    auto c = std::move(chunkPool_.back());
    chunkPool_.pop_back();
    return c;
}

void Multi::giveChunk(std::unique_ptr<char[]> chunk) {
    // Enough for the chunks of a few dozen running transfers.
    if (chunk && chunkPool_.size() < 64) chunkPool_.push_back(std::move(chunk));
}

Result<> Multi::add(Transfer& t) {
    CURLMcode rc = curl_multi_add_handle(multi_, t.easy_.get());
    if (rc != CURLM_OK) return Fail(curl_multi_strerror(rc));
    t.inMulti_ = true;
    return {};
}

void Multi::remove(Transfer& t) {
    if (!t.inMulti_) return;
    curl_multi_remove_handle(multi_, t.easy_.get());
    t.inMulti_ = false;
}

int Multi::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    auto it = self->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
        // libcurl no longer wants to hear of the socket (often a paused
        // transfer). It stays registered with the reactor until libcurl
        // closes it (onCloseSocket), so a pause costs no re-registration.
        if (it != self->sockets_.end()) {
            SocketWatch& w = *it->second;
            w.want = 0;
            ++w.generation;
            w.reading = w.writing = false;
            boost::system::error_code ec;
            w.sd.cancel(ec);
        }
        return 0;
    }
    std::shared_ptr<SocketWatch> w;
    int gained = 0;
    if (it == self->sockets_.end()) {
        w = std::make_shared<SocketWatch>(self->ioc_, s);
        // Without a registration with the reactor the socket cannot be
        // watched; libcurl's own time limits end the transfer.
        if (!w->registered) return 0;
        self->sockets_.emplace(s, w);
    } else {
        w = it->second;
        gained = what & ~w->want;
    }
    w->want = what;
    self->watch(w, gained);
    return 0;
}

void Multi::watch(const std::shared_ptr<SocketWatch>& w, int gained) {
    if (gained) {
        // The reactor reports edges: readiness of an already registered
        // socket that arrived while nobody waited would be missed, so look
        // once before waiting. A new registration reports the current state
        // by itself.
        pollfd p{w->fd, 0, 0};
        if (gained & CURL_POLL_IN) p.events |= POLLIN;
        if (gained & CURL_POLL_OUT) p.events |= POLLOUT;
        if (::poll(&p, 1, 0) > 0 && p.revents) {
            int ev = 0;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) ev |= CURL_CSELECT_IN;
            if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
            if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
            asio::post(ioc_, [this, w, ev] {
                if (!w->closed) action(w->fd, ev);
            });
        }
    }
    const uint64_t generation = w->generation;
    if ((w->want & CURL_POLL_IN) && !w->reading) {
        w->reading = true;
        w->sd.async_wait(asio::posix::descriptor_base::wait_read, [this, w, generation](boost::system::error_code ec) {
            if (generation != w->generation) return;
            w->reading = false;
            if (w->closed || ec) return;
            action(w->fd, CURL_CSELECT_IN);
            if (!w->closed) watch(w, 0);
        });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
        w->writing = true;
        w->sd.async_wait(asio::posix::descriptor_base::wait_write, [this, w, generation](boost::system::error_code ec) {
            if (generation != w->generation) return;
            w->writing = false;
            if (w->closed || ec) return;
            action(w->fd, CURL_CSELECT_OUT);
            if (!w->closed) watch(w, 0);
        });
    }
}

int Multi::onCloseSocket(void* clientp, curl_socket_t s) {
    auto* self = static_cast<Multi*>(clientp);
    if (auto it = self->sockets_.find(s); it != self->sockets_.end()) {
        // Pending waits finish as aborted and see closed.
        it->second->closed = true;
        it->second->sd.release();
        self->sockets_.erase(it);
    }
    return ::close(s);
}

int Multi::onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    // libcurl tells the deadline only when it changes: whatever we do, the
    // last deadline it gave must be met, or its timeout is lost for good.
    if (timeoutMs < 0) {
        self->timerWant_.reset();
        return 0;  // an armed timer that fires finds nothing wanted
    }
    if (timeoutMs == 0) {
        // "As soon as possible": from the loop, never from inside the
        // libcurl call that set the timer; once however often it is asked.
        self->timerWant_.reset();
        if (!self->soonPosted_) {
            self->soonPosted_ = true;
            asio::post(self->ioc_, [self] {
                self->soonPosted_ = false;
                self->action(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    self->timerWant_ = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeoutMs);
    // A timer already armed for an earlier time is kept (re-arming costs a
    // system call, and libcurl moves its deadline often); when it fires
    // early it is armed again for the deadline then wanted.
    if (!self->timerArmed_ || self->timerAt_ > *self->timerWant_) self->armTimer(*self->timerWant_);
    return 0;
}

void Multi::armTimer(asio::steady_timer::time_point when) {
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
        action(CURL_SOCKET_TIMEOUT, 0);
    });
}

void Multi::markQueued(Transfer& t) { queuedFor_.push_back(&t); }
void Multi::unmarkQueued(Transfer& t) { std::erase(queuedFor_, &t); }

void Multi::action(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    // No transfer ends inside the call above (readers only run from the
    // loop), so every listed one is alive.
    for (size_t i = 0; i < queuedFor_.size(); ++i) {
        Transfer* t = queuedFor_[i];
        t->offerDue_ = false;
        t->offerQueued(true);
    }
    queuedFor_.clear();
    checkDone();
}

void Multi::checkDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        // msg is not touched after the handle leaves the multi.
        curl_multi_remove_handle(multi_, easy);
        if (t) {
            t->inMulti_ = false;
            t->completed(rc);
        }
    }
}

// ---------------------------------------------------------------- Transfer

Transfer::Transfer(Multi& multi) : multi_(multi), wake_(multi.ioc()) {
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
                         bool addedGzip) {
    easy_ = multi_.takeEasy();
    if (!easy_) return Fail("out of memory");
    headers_ = std::move(headers);
    https_ = https;
    addedGzip_ = addedGzip;
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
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
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(socketRead));
    // An empty proxy turns off libcurl's own reading of the environment:
    // the proxy was chosen by us.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &multi_);
    errbuf_[0] = 0;
    return multi_.add(*this);
}

size_t Transfer::onHeader(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->headDone_) return len;  // trailers are not relayed
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a fresh header set (interim answers).
        t->header = Header();
        t->lastName_.clear();
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            int v = 0;
            for (char c : code) {
                if (c < '0' || c > '9') { v = -1; break; }
                v = v * 10 + (c - '0');
            }
            if (code.size() == 3 && v >= 0) t->status = v;
        }
        return len;
    }
    if (line.empty()) {
        if (t->status >= 100 && t->status < 200 && t->status != 101) return len;  // interim answer
        t->finishHead();
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // obsolete line folding: the continuation joins the previous value
        if (auto* values = const_cast<Header::Values*>(t->header.values(t->lastName_)); values && !values->empty()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            values->back().append(" ").append(line);
        }
        return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->lastName_ = CanonicalHeaderKey(name);
    t->header.Add(t->lastName_, std::string(value));
    return len;
}

void Transfer::finishHead() {
    headDone_ = true;
    bool chunked = false;
    if (auto* te = header.values("Transfer-Encoding")) {
        for (auto& v : *te) chunked = chunked || HasToken(v, "chunked");
        header.Del("Transfer-Encoding");
    }
    if (chunked) {
        header.Del("Content-Length");
        header.Del("Trailer");
    }
    if (auto* conn = header.values("Connection")) {
        bool close = false;
        for (auto& v : *conn) close = close || HasToken(v, "close");
        // An HTTP/1.0 answer's Connection header speaks of keep-alive; keep it.
        long httpVersion = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &httpVersion);
        if (close && httpVersion != CURL_HTTP_VERSION_1_0) header.Del("Connection");
    }
    if (header.Get("Pragma") == "no-cache" && !header.Has("Cache-Control")) header.Set("Cache-Control", "no-cache");
    if (addedGzip_ && EqualFold(header.Get("Content-Encoding"), "gzip")) {
        header.Del("Content-Encoding");
        header.Del("Content-Length");
        gzip_.emplace();
    }
    notify();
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

size_t Transfer::onWrite(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->discard_) {
        t->discarded_ += len;
        return t->discarded_ > maxRedirectBody ? 0 : len;
    }
    if (!t->gzip_) {
        // Taken only while it fits, so the queue never holds more than
        // maxQueued (an empty queue takes a whole read).
        if (t->direct_ && t->queued_ > 0 && t->queued_ + len > maxQueued) t->offerQueued(false);
        if (t->queued_ > 0 && t->queued_ + len > maxQueued) {
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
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
    if (t->gzip_->hasPendingInput() || t->queued_ >= maxQueued) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->gzip_->feed(std::string_view(buf, len));
    bool ok = t->decodeSome();
    t->notify();
    return ok ? len : 0;
}

void Transfer::offerQueued(bool mayResume) {
    if (!direct_ || chunks_.empty()) return;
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
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
}

void Transfer::completed(CURLcode rc) {
    done_ = true;
    rc_ = rc;
    notify();
}

std::string Transfer::failureText() const {
    if (!failure_.empty()) return failure_;
    if (errbuf_[0]) return lowerFirst(errbuf_);
    return lowerFirst(curl_easy_strerror(rc_));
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
    // libcurl may deliver the held data right here, through onWrite.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

asio::awaitable<Result<std::span<const std::string_view>>> Transfer::read(BodyConsumer* direct) {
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

// ---------------------------------------------------------------- Client

Client& Client::Shared() {
    static Client* client = new Client();
    return *client;
}

namespace {

struct Hop {
    URL url;
    bool dropSensitive = false;  // once the chain left the first host's domain
    std::string referer;
};

// The header lines of one upstream request, from the client's header map.
Slist buildHeaders(const Hop& hop, const Header& in, bool& addedGzip) {
    Slist list;
    list.append("Host: " + hostHeaderValue(hop.url.host));
    bool hasUserAgent = false;
    for (const auto& [name, values] : in) {
        if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
        if (hop.dropSensitive &&
            (name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" || name == "Cookie2"))
            continue;
        if (!hop.referer.empty() && name == "Referer") continue;
        if (name == "User-Agent") {
            hasUserAgent = true;
            if (!values.empty() && !values[0].empty()) list.append("User-Agent: " + values[0]);
            continue;
        }
        for (const auto& v : values) {
            std::string line = name;
            if (v.empty()) {
                line += ';';  // libcurl's way to send a header with an empty value
            } else {
                line += ": ";
                size_t at = line.size();
                line += v;
                for (size_t i = at; i < line.size(); ++i)
                    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
            }
            list.append(line);
        }
    }
    if (!hasUserAgent) list.append("User-Agent: " + std::string(defaultUserAgent));
    const bool hasAuth = !hop.dropSensitive && in.Has("Authorization");
    if (!hasAuth && hop.url.user) {
        std::string cred = hop.url.user->username + ":" + hop.url.user->password;
        list.append("Authorization: Basic " + base64(cred));
    }
    addedGzip = !in.Has("Accept-Encoding") && !in.Has("Range");
    if (addedGzip) list.append("Accept-Encoding: gzip");
    if (!in.Has("Accept")) list.append("Accept:");  // no default of libcurl's own
    if (!hop.referer.empty()) list.append("Referer: " + hop.referer);
    return list;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> Client::Get(const URL& url, const Header& header) {
    EventLoop* loop = EventLoops::current();
    if (!loop) co_return Fail("upstream request outside an event loop");
    Multi& multi = loop->multi();

    Hop hop{url, false, {}};
    for (int request = 1;; ++request) {
        URL target = hop.url;
        target.user.reset();
        target.fragment.clear();
        const std::string urlText = target.String();
        const std::string where = "GET " + hop.url.Redacted();
        if (hop.url.scheme != "http" && hop.url.scheme != "https")
            co_return Fail(where + ": unsupported protocol scheme \"" + hop.url.scheme + "\"");
        const bool https = hop.url.scheme == "https";

        auto proxy = ProxyFor(ProcessProxyConfig(), hop.url.scheme, hop.url.Hostname(), hop.url.Port());
        if (!proxy) co_return Fail(where + ": " + proxy.error().text);

        bool addedGzip = false;
        Slist lines = buildHeaders(hop, header, addedGzip);
        auto t = std::make_unique<Transfer>(multi);
        if (auto r = t->start(urlText, std::move(lines), *proxy, https, addedGzip); !r)
            co_return Fail(where + ": " + r.error().text);
        co_await t->waitHead();
        if (!t->headDone()) co_return Fail(where + ": " + t->failureText());

        if (!isRedirect(t->status)) co_return std::make_unique<UpstreamResponse>(std::move(t));
        std::string location(t->header.Get("Location"));
        if (location.empty()) {
            if (t->status == 307 || t->status == 308) co_return std::make_unique<UpstreamResponse>(std::move(t));
            co_return Fail(where + ": " + std::to_string(t->status) + " response missing Location header");
        }
        auto ref = Parse(location);
        if (!ref) co_return Fail(where + ": failed to parse Location header \"" + location + "\": " + ref.error().text);
        URL next = hop.url.ResolveReference(*ref);
        if (request >= maxRequests) co_return Fail("GET " + next.Redacted() + ": stopped after 10 redirects");

        // Read the redirect's body away so its connection can serve the next hop.
        t->discardBody();
        co_await t->waitDone();
        t.reset();

        Hop following;
        following.dropSensitive = hop.dropSensitive || !isDomainOrSubdomain(next.Hostname(), hop.url.Hostname());
        if (!(hop.url.scheme == "https" && next.scheme == "http")) following.referer = hop.url.Redacted();
        following.url = std::move(next);
        hop = std::move(following);
    }
}

}  // namespace debcache
