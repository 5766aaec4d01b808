/*
 * Drives one loopback TCP connection from a test and turns the bytes that come back into a
 * RawResponse. Connect opens the socket, send writes the given bytes unchanged, and readResponse
 * takes a head and then a body from the SocketReader. That reader keeps surplus bytes between
 * calls, so it travels with the descriptor through moves and is replaced on close. HttpGet chains
 * these steps for a single request.
 */
#include "support/raw_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace debcache {

std::vector<std::string> RawResponse::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        if (testio::EqualsIgnoreCase(n, name)) values.push_back(v);
    }
    return values;
}

Result<RawClient> RawClient::Connect(int port, std::chrono::milliseconds timeout) {
    auto fd = testio::ConnectLoopback(port, testio::After(timeout));
    if (!fd) return std::unexpected(fd.error());
    return RawClient(*fd);
}

// Sets the source to -1 so that its destructor finds nothing to close. With two owners the same
// number would be closed twice, perhaps after another file had reused it.
RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_), reader_(std::move(other.reader_)) {
    other.fd_ = -1;
    other.reader_ = testio::SocketReader();
}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        reader_ = std::move(other.reader_);
        other.fd_ = -1;
        other.reader_ = testio::SocketReader();
    }
    return *this;
}

RawClient::~RawClient() { close(); }

// May be called again, since fd_ is -1 by then. Buffered bytes are dropped with the reader, so
// read what the test needs first.
void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reader_ = testio::SocketReader();
}

void RawClient::shutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Result<> RawClient::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return Fail("send: not connected");
    return testio::SendAll(fd_, bytes, timeout);
}

Result<RawResponse> RawClient::readResponse(bool forHead, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return Fail("read response: not connected");
    auto deadline = testio::After(timeout);
    auto head = reader_.readHead(deadline);
    if (!head) return Wrap("read response head", head.error());
    if (!*head) return Fail("read response: connection closed before a response");
    auto parsed = testio::ParseHead(**head);
    if (!parsed) return Wrap("read response head", parsed.error());

    RawResponse resp;
    resp.statusLine = parsed->startLine;
    resp.headers = std::move(parsed->headers);
    resp.rawHead = std::move(**head);
    // "HTTP/1.1 200 OK": a version, a three-digit code, an optional reason.
    std::string_view line = resp.statusLine;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" sp is 8, the code starts at 9, and index 12 must be a space or past the
    // end, which rejects "2000". With no space in the line the code is empty and digits false, so
    // the check below stops before it indexes with sp + 4.
    std::string_view code = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3);
    bool digits = code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos;
    if (!line.starts_with("HTTP/") || !digits || (line.size() > sp + 4 && line[sp + 4] != ' '))
        return Fail("read response: malformed status line: " + resp.statusLine);
    resp.status = std::atoi(std::string(code).c_str());

    testio::Framing framing;
    bool noBody = forHead || resp.status < 200 || resp.status == 204 || resp.status == 304;
    if (!noBody) {
        auto f = testio::BodyFraming(resp.headers, testio::Framing::UntilClose);
        if (!f) return Wrap("read response", f.error());
        framing = *f;
    }
    auto body = reader_.readBody(framing, deadline);
    if (!body) return Wrap("read response body", body.error());
    resp.body = std::move(body->bytes);
    resp.chunked = framing.kind == testio::Framing::Chunked;
    resp.closedAfter = body->sawEof;
    resp.truncated = body->truncated;
    return resp;
}

bool RawClient::isClosedByPeer(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    // Unread bytes count as "not closed" even if a close is queued behind them, so read pending
    // responses before asking.
    if (!reader_.buffered().empty()) return false;
    auto more = reader_.fill(testio::After(timeout));
    return more && !*more;
}

Result<RawResponse> HttpGet(int port, std::string_view target, const HeaderPairs& extraHeaders,
                            std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    auto client = RawClient::Connect(port, timeout);
    if (!client) return std::unexpected(client.error());
    std::string req = "GET ";
    req.append(target).append(" HTTP/1.1\r\n");
    if (!testio::HasHeader(extraHeaders, "Host"))
        req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    for (const auto& [name, value] : extraHeaders) req.append(name).append(": ").append(value).append("\r\n");
    req.append("Connection: close\r\n\r\n");
    if (auto sent = client->send(req, timeout); !sent) return std::unexpected(sent.error());
    // The read gets what connecting and sending left over: of 5000 ms, 1200 spent leaves 3800.
    // Rounding up keeps a last fraction of a millisecond from becoming zero, and a deadline
    // already passed gives 0, not a negative wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - testio::Clock::now());
    return client->readResponse(false, std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace debcache
