#pragma once
// Socket and HTTP/1.1 framing plumbing shared by the fake upstream and the raw
// client. Every socket here is non-blocking and close-on-exec (so a spawned
// proxy never inherits a test's connection), and every wait is a poll with a
// deadline, optionally cut short by a wake descriptor that turns readable when
// its owner shuts down.

#include <chrono>
#include <netinet/in.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/error.hpp"
#include "support/printers.hpp"

namespace debcache {

// Header fields in the order they appeared, names with their original case.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

namespace testio {

// The first value of the named field (case-insensitive name), "" if absent.
std::string FindHeader(const HeaderPairs& headers, std::string_view name);
bool HasHeader(const HeaderPairs& headers, std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

inline Deadline After(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// The address 127.0.0.1:port.
sockaddr_in LoopbackAddress(int port);
// Connects to 127.0.0.1:port, giving up at the deadline.
Result<int> ConnectLoopback(int port, Deadline deadline);
// Listens on 127.0.0.1:port (0 picks a free one); returns the socket and the port.
Result<std::pair<int, int>> ListenLoopback(int port, int backlog = 64);
// The local port a socket is bound to.
Result<int> LocalPort(int fd);

// Waits for events on fd. Returns true when they arrived, false at the
// deadline; an error when the wake descriptor fired or poll failed.
Result<bool> WaitFor(int fd, short events, Deadline deadline, int wakeFd = -1);

// Writes all of data. The wait is bounded by idle: loopback writes only stall
// when the reader stops reading, and a large body must not need a large bound.
Result<> SendAll(int fd, std::string_view data, std::chrono::milliseconds idle, int wakeFd = -1);

// Closes with an RST rather than a FIN.
void ResetAndClose(int fd);

struct ParsedHead {
    std::string startLine;  // without its line ending
    HeaderPairs headers;    // values with surrounding blanks removed
};
Result<ParsedHead> ParseHead(std::string_view raw);

// How a message body is delimited.
struct Framing {
    enum Kind { None, Length, Chunked, UntilClose } kind = None;
    size_t length = 0;
};
// Framing from Transfer-Encoding and Content-Length; `fallback` applies when
// neither is present (None for requests, UntilClose for responses).
Result<Framing> BodyFraming(const HeaderPairs& headers, Framing::Kind fallback);

struct Body {
    std::string bytes;        // decoded content
    bool sawEof = false;      // the peer closed while (or by) ending this body
    bool truncated = false;   // it closed before the framing said the body ended
};

// A socket together with the bytes already read from it but not yet consumed,
// so pipelined messages are taken one at a time.
class SocketReader {
public:
    explicit SocketReader(int fd = -1, int wakeFd = -1) : fd_(fd), wakeFd_(wakeFd) {}

    // Reads up to and including the blank line that ends a message head.
    // nullopt when the peer closed before sending any byte of it. Servers
    // skip blank lines before a request; a client must not, since a stray
    // line ending after a response is a framing fault worth seeing.
    Result<std::optional<std::string>> readHead(Deadline deadline, bool skipLeadingBlankLines = false,
                                                size_t limit = 1 << 20);
    Result<Body> readBody(const Framing& framing, Deadline deadline);

    // Reads whatever arrives next. False at end of stream.
    Result<bool> fill(Deadline deadline);

    std::string& buffered() { return buf_; }
    int fd() const { return fd_; }
    // The stream ended with an RST instead of a FIN (the end still counts as
    // an end of stream for the reads above).
    bool sawReset() const { return reset_; }

private:
    // One line without its ending; nullopt when the stream ends first.
    Result<std::optional<std::string>> readLine(Deadline deadline);
    Result<> readChunked(Deadline deadline, Body& body);

    int fd_;
    int wakeFd_;
    std::string buf_;
    bool eof_ = false;
    bool reset_ = false;
};

}  // namespace testio
}  // namespace debcache
