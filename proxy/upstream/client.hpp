#pragma once
// The upstream HTTP client: libcurl's multi socket interface driven by the
// event loop of the calling thread (Multi, Transfer), so no thread ever
// blocks on the network. Redirects are followed here, not by libcurl, so
// that their rules (at most ten requests, which headers survive a move to
// another host, Referer) are ours.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/header.hpp"
#include "proxy/upstream/transfer.hpp"
#include "proxy/url.hpp"

namespace debcache {

// An upstream answer: status, headers as the proxy relays them, and body.
class UpstreamResponse {
public:
    explicit UpstreamResponse(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
    int status() const { return transfer_->status(); }
    const Header& header() const { return transfer_->header(); }
    // The body came in transfer codings besides chunked, which stay in it.
    bool otherTransferCoding() const { return transfer_->otherTransferCoding(); }
    // The next pieces of the body; none at its end.
    // While it waits, direct (if given) is offered the body as it arrives.
    boost::asio::awaitable<Result<std::span<const std::string_view>>> Read(BodyConsumer* direct = nullptr) {
        return transfer_->read(direct);
    }
    // Body bytes received from the remote so far.
    uint64_t bodyBytes() const { return transfer_->bodyBytesReceived(); }

private:
    std::unique_ptr<Transfer> transfer_;
};

// Whether a redirect may lead to a URL: nullopt if it may, else why not.
using HopCheck = std::function<std::optional<std::string>(const URL&)>;

// The client shared by every proxy of the process.
class Client {
public:
    static Client& Shared();

    // GETs url with the given request header map, following redirects, and
    // returns once the final answer's head arrived. Must run on an event loop,
    // the one that reads the answer. largeReads: the body goes to an eager
    // consumer (see BodyConsumer), which takes larger socket reads.
    // mayFollow (if given) is asked before each redirect is followed.
    boost::asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> Get(const URL& url, const Header& header,
                                                                           bool largeReads = false,
                                                                           const HopCheck* mayFollow = nullptr);
};

}  // namespace debcache
