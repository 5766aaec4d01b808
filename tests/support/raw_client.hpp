#pragma once
// RawClient: a byte-level HTTP/1.1 client for talking to the proxy under test.
// The test writes requests exactly as it wants them on the wire (pipelined,
// split, malformed) and reads responses framed the way a client must frame
// them, keeping any bytes beyond one response for the next.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_io.hpp"

namespace debcache {

struct RawResponse {
    std::string statusLine;  // without its line ending
    int status = 0;
    HeaderPairs headers;     // in order, as sent
    std::string body;        // decoded from its framing
    std::string rawHead;     // status line through the blank line, as received
    bool chunked = false;
    // The connection ended while reading this response: its body was ended by
    // the close, or cut short by it. Whether a server closes after a response
    // with a length is asked with RawClient::isClosedByPeer.
    bool closedAfter = false;
    // The connection ended before the framing said the body was complete;
    // body holds what did arrive.
    bool truncated = false;

    // The first value of the named field (case-insensitive), "" if absent.
    std::string header(std::string_view name) const { return testio::FindHeader(headers, name); }
    bool has(std::string_view name) const { return testio::HasHeader(headers, name); }
    // Every value of the named field, in order.
    std::vector<std::string> headerValues(std::string_view name) const;
};

class RawClient {
public:
    static Result<RawClient> Connect(int port, std::chrono::milliseconds timeout = testio::kDefaultTimeout);

    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient();

    Result<> send(std::string_view bytes, std::chrono::milliseconds timeout = testio::kDefaultTimeout);

    // The next response. With forHead it has no body whatever its headers say
    // (the response to a HEAD request); 1xx, 204 and 304 never have one.
    // Fails on a timeout, a malformed head, or a connection that closed
    // before any byte of a response.
    Result<RawResponse> readResponse(bool forHead = false, std::chrono::milliseconds timeout = testio::kDefaultTimeout);

    // True once the peer has closed (FIN or RST) within the timeout. False on
    // a timeout, or when bytes arrive instead; those stay for readResponse.
    bool isClosedByPeer(std::chrono::milliseconds timeout = testio::kDefaultTimeout);
    // The peer's close was an RST.
    bool wasReset() const { return reader_.sawReset(); }

    // Half-closes the sending side, as a client that has no more requests.
    void shutdownSend();
    void close();
    int fd() const { return fd_; }

private:
    explicit RawClient(int fd) : fd_(fd), reader_(fd) {}

    int fd_ = -1;
    testio::SocketReader reader_;
};

// One request on a fresh connection with "Connection: close": a GET for
// target with Host 127.0.0.1:port (unless extraHeaders has its own Host) and
// extraHeaders, then the response.
Result<RawResponse> HttpGet(int port, std::string_view target, const HeaderPairs& extraHeaders = {},
                            std::chrono::milliseconds timeout = testio::kDefaultTimeout);

}  // namespace debcache
