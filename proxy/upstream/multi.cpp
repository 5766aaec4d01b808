#include "proxy/upstream/multi.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>

#include "proxy/event_loops.hpp"
#include "proxy/upstream/curl_global.hpp"
#include "proxy/upstream/handshake_limit.hpp"
#include "proxy/upstream/transfer.hpp"

namespace debcache {
namespace asio = boost::asio;

Multi::Multi(asio::io_context& ioc) : ioc_(ioc) {
    EnsureCurlGlobal();
    multi_.reset(curl_multi_init());
    reactor_ = std::make_unique<CurlReactor>(ioc, multi_.get(), static_cast<CurlReactor::Events&>(*this));
    // The idle connections kept for reuse are shared out over the loops,
    // each loop its part of idleInAll (the first ones one more).
    static std::atomic<long> made{0};
    const long loops = static_cast<long>(std::max<size_t>(1, EventLoops::Get().size()));
    const long nth = made++ % loops;
    idleShare_ = idleInAll / loops + (nth < idleInAll % loops ? 1 : 0);
    limitIdle();
}

Multi::~Multi() {
    // libcurl tells the reactor of the sockets it closes while cleaning up.
    multi_.reset();
    reactor_.reset();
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
    if (chunkPool_.empty()) return std::make_unique_for_overwrite<char[]>(Transfer::chunkSize);
    auto c = std::move(chunkPool_.back());
    chunkPool_.pop_back();
    return c;
}

void Multi::giveChunk(std::unique_ptr<char[]> chunk) {
    // Enough for the chunks of a few dozen running transfers.
    if (chunk && chunkPool_.size() < 64) chunkPool_.push_back(std::move(chunk));
}

Result<> Multi::add(Transfer& t) {
    AssertOnLoop(ioc_);
    CURL* easy = t.easy_.get();
    reactor_->attach(easy);
    CURLMcode rc = curl_multi_add_handle(multi_.get(), easy);
    if (rc != CURLM_OK) return Fail(curl_multi_strerror(rc));
    t.inMulti_ = true;
    live_[easy] = {&t, ++added_};
    limitIdle();
    return {};
}

void Multi::remove(Transfer& t) {
    AssertOnLoop(ioc_);
    if (!t.inMulti_) return;
    live_.erase(t.easy_.get());
    curl_multi_remove_handle(multi_.get(), t.easy_.get());
    t.inMulti_ = false;
    limitIdle();
}

void Multi::watchHandshake(HandshakeLimit& h) { handshakes_.push_back(&h); }
void Multi::unwatchHandshake(HandshakeLimit& h) { std::erase(handshakes_, &h); }

void Multi::closing(curl_socket_t s) {
    for (HandshakeLimit* h : handshakes_) h->closing(s);
}

void Multi::limitIdle() {
    // libcurl's limit counts the connections in use too, and when a transfer
    // ends and its connection would pass it, the oldest idle one is closed.
    // So it follows the transfers: those running but the one that ends, plus
    // the idle ones allowed. (0 would mean no limit at all.) Transfers that
    // libcurl ends within one call all return their connections before the
    // limit is set again, so such a burst may leave one or two more idle
    // until they are used again or reach their 90 s.
    const long running = static_cast<long>(live_.size());
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, std::max(1L, running - 1 + idleShare_));
}

void Multi::markQueued(Transfer& t) { queuedFor_.push_back(&t); }
void Multi::unmarkQueued(Transfer& t) { std::erase(queuedFor_, &t); }

void Multi::act(curl_socket_t s, int events) {
    AssertOnLoop(ioc_);
    int running = 0;
    curl_multi_socket_action(multi_.get(), s, events, &running);
    // No transfer ends inside the call above (readers only run from the
    // loop), so every listed one is alive.
    for (size_t i = 0; i < queuedFor_.size(); ++i) {
        Transfer* t = queuedFor_[i];
        t->offerDue_ = false;
        t->offerQueued(true);
    }
    queuedFor_.clear();
    // A connection that came up in this action starts its handshake's limit.
    for (HandshakeLimit* h : handshakes_) h->look();
    checkDone();
}

void Multi::unwatchable(CURL* easy, std::string text) {
    auto it = live_.find(easy);
    if (it == live_.end()) return;
    // The handle cannot leave the multi inside a libcurl callback, which this
    // may be: end the transfer from the loop, if it is still the same one.
    asio::post(ioc_, [this, easy, number = it->second.second, text = std::move(text)]() mutable {
        auto found = live_.find(easy);
        if (found == live_.end() || found->second.second != number) return;
        found->second.first->abort(std::move(text));
    });
}

void Multi::checkDone() {
    AssertOnLoop(ioc_);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        // msg is not touched after the handle leaves the multi.
        live_.erase(easy);
        curl_multi_remove_handle(multi_.get(), easy);
        limitIdle();
        if (t) {
            t->inMulti_ = false;
            t->completed(rc);
        }
    }
}

}  // namespace debcache
