#pragma once
// One libcurl multi handle, bound to one event loop (and so to one thread):
// it runs the loop's upstream transfers, keeps their idle connections, and
// hands each transfer its result once libcurl is done with it.

#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/error.hpp"
#include "proxy/upstream/curl_handles.hpp"
#include "proxy/upstream/curl_reactor.hpp"

namespace debcache {

class HandshakeLimit;
class Transfer;

class Multi final : private CurlReactor::Events {
public:
    // Idle connections the process keeps open for reuse, over all loops and
    // remotes together. There is no smaller limit per remote: debcache
    // gathers many clients onto the one mirror of a rule, and keeping only
    // a couple of its connections would close all the others after every
    // burst of concurrent misses, so that the next burst connects anew
    // (a round trip each, more for TLS).
    static constexpr long idleInAll = 100;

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
    // The https connections being set up, to look at after every action.
    void watchHandshake(HandshakeLimit& h);
    void unwatchHandshake(HandshakeLimit& h);
    // Hands finished transfers their result. Never called from a callback.
    void checkDone();
    // Whether this loop keeps any idle connection at all.
    bool keepsIdle() const { return idleShare_ > 0; }

private:
    void act(curl_socket_t s, int events) override;
    void unwatchable(CURL* easy, std::string text) override;
    void closing(curl_socket_t s) override;
    // Keeps libcurl's connection limit at the running transfers plus this
    // loop's idle share.
    void limitIdle();

    boost::asio::io_context& ioc_;
    MultiHandle multi_;
    std::unique_ptr<CurlReactor> reactor_;
    // The transfers in the multi handle, by easy handle; each with the number
    // it was added under, so a late word about a handle since reused for
    // another transfer finds the number changed.
    std::unordered_map<CURL*, std::pair<Transfer*, uint64_t>> live_;
    uint64_t added_ = 0;
    long idleShare_ = 0;  // this loop's part of idleInAll
    std::vector<EasyHandle> pool_;
    std::vector<std::unique_ptr<char[]>> chunkPool_;
    std::vector<Transfer*> queuedFor_;  // transfers to offer their queue after an action
    std::vector<HandshakeLimit*> handshakes_;
};

}  // namespace debcache
