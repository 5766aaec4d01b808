/*
 * Moves HTTP/1.1 messages over non-blocking loopback sockets and works out where a message ends.
 * Connecting, sending and receiving try the system call first and go to WaitFor when it would
 * block, so deadlines and the wake descriptor are handled in one place. A message is read in a
 * fixed order: readHead takes the head's text, ParseHead splits it into header pairs, BodyFraming
 * turns those into a Framing, and readBody follows that. The reads share buf_, which fill appends
 * to and the others consume from the front, so bytes of a following message wait there for the
 * next call.
 */
#include "support/http_io.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace debcache {
namespace testio {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, and a plain char above 0x7f can
        // be negative, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string FindHeader(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoreCase(n, name)) return v;
    }
    return "";
}

bool HasHeader(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoreCase(n, name)) return true;
    }
    return false;
}

namespace {

// Milliseconds poll may wait: -1 for no deadline, rounded up so a poll never
// returns just before the deadline and spins.
int msUntil(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void setNoDelay(int fd) {
    // Tests write requests in small pieces on purpose; Nagle would merge them
    // and add delayed-ACK stalls to pipelined exchanges.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

Result<bool> WaitFor(int fd, short events, Deadline deadline, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        nfds_t count = wakeFd >= 0 ? 2 : 1;
        int ms = msUntil(deadline);
        int n = ::poll(fds, count, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("poll: " + ErrnoText(errno));
        }
        // Looked at before fd, so shutdown wins when both are ready. A hang-up or error on the
        // wake descriptor counts as a wake too.
        if (count == 2 && fds[1].revents != 0) return Fail("shutting down");
        // Errors and hang-ups count as ready: the read or write that follows
        // reports them.
        if (n > 0 && fds[0].revents != 0) return true;
        // With a deadline already past, ms is 0 and poll still takes one look, so fd can be
        // reported ready late. A poll cut at INT_MAX ms before the deadline goes round again.
        if (ms == 0 || Clock::now() >= deadline) return false;
    }
}

Result<int> ConnectLoopback(int port, Deadline deadline) {
    std::string where = "connect to 127.0.0.1:" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(where + ": " + ErrnoText(errno));
    sockaddr_in addr = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            int err = errno;
            ::close(fd);
            return Fail(where + ": " + ErrnoText(err));
        }
        auto ready = WaitFor(fd, POLLOUT, deadline);
        if (!ready || !*ready) {
            ::close(fd);
            return ready ? Fail(where + ": timed out") : Wrap(where, ready.error());
        }
        // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the
        // outcome, 0 for connected.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return Fail(where + ": " + ErrnoText(err));
        }
    }
    setNoDelay(fd);
    return fd;
}

Result<int> LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return Fail("getsockname: " + ErrnoText(errno));
    return ntohs(addr.sin_port);
}

Result<std::pair<int, int>> ListenLoopback(int port, int backlog) {
    std::string where = "listen on 127.0.0.1:" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(where + ": " + ErrnoText(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        return Fail(where + ": " + ErrnoText(err));
    }
    auto bound = LocalPort(fd);
    if (!bound) {
        ::close(fd);
        return Wrap(where, bound.error());
    }
    return std::pair{fd, *bound};
}

Result<> SendAll(int fd, std::string_view data, std::chrono::milliseconds idle, int wakeFd) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A new idle period starts at each wait, so a slow send may take many times idle in
            // total as long as some bytes move in between.
            auto ready = WaitFor(fd, POLLOUT, After(idle), wakeFd);
            if (!ready) return Wrap("send", ready.error());
            if (!*ready) return Fail("send: timed out with " + std::to_string(data.size()) + " bytes unsent");
            continue;
        }
        return Fail("send: " + ErrnoText(errno));
    }
    return {};
}

void ResetAndClose(int fd) {
    // Lingering on with a zero timeout makes close drop unsent data and send the RST, so it has to
    // be set before close.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

// Takes LF and CRLF endings alike and stops at the first blank line after the start line; text
// beyond it is ignored. "GET / HTTP/1.1\r\nHost: a:80\r\n\r\n" gives that start line and the pair
// Host, a:80, since the first colon is the one that splits.
Result<ParsedHead> ParseHead(std::string_view raw) {
    ParsedHead head;
    bool first = true;
    while (!raw.empty()) {
        size_t nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        raw.remove_prefix(nl == std::string_view::npos ? raw.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            head.startLine = line;
            first = false;
            continue;
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t')
            return Fail("folded header line: " + std::string(line));
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return Fail("malformed header line: " + std::string(line));
        std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos)
            return Fail("malformed header name: " + std::string(line));
        head.headers.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
    }
    if (first) return Fail("empty head");
    return head;
}

// Repeated Transfer-Encoding fields are joined in order into one list, so "gzip" followed by
// "chunked" is judged as "gzip,chunked". A malformed Content-Length is an error even when
// Transfer-Encoding would override it.
Result<Framing> BodyFraming(const HeaderPairs& headers, Framing::Kind fallback) {
    std::string codings;
    bool hasLength = false;
    size_t length = 0;
    for (const auto& [name, value] : headers) {
        if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            if (!codings.empty()) codings += ',';
            codings += value;
        } else if (EqualsIgnoreCase(name, "Content-Length")) {
            std::string_view v = trimBlanks(value);
            // Digits alone pass, because stoull would also take a sign. Eighteen of them stay
            // below 2^64, so the conversion cannot throw.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos || v.size() > 18)
                return Fail("bad Content-Length: " + value);
            size_t n = std::stoull(std::string(v));
            if (hasLength && n != length) return Fail("conflicting Content-Length values");
            hasLength = true;
            length = n;
        }
    }
    if (!codings.empty()) {
        // Transfer-Encoding overrides Content-Length; only a final "chunked"
        // delimits the body by itself.
        std::string_view last = codings;
        if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
        if (lower(trimBlanks(last)) == "chunked") return Framing{Framing::Chunked, 0};
        // Without a final chunked the body can still be ended by closing the connection, which the
        // UntilClose fallback allows; with another fallback its end cannot be found.
        if (fallback == Framing::UntilClose) return Framing{Framing::UntilClose, 0};
        return Fail("unsupported Transfer-Encoding: " + codings);
    }
    if (hasLength) return Framing{Framing::Length, length};
    return Framing{fallback, 0};
}

// Returns after the first successful recv, up to 64 KiB, so callers loop until buf_ holds what
// they need. recv comes before the wait, so data that has already arrived is taken even past the
// deadline.
Result<bool> SocketReader::fill(Deadline deadline) {
    char chunk[65536];
    while (!eof_) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            // Stays set, so later calls return false without touching the socket, while bytes
            // already in buf_ can still be consumed.
            eof_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) {
            eof_ = true;
            reset_ = true;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("recv: " + ErrnoText(errno));
        auto ready = WaitFor(fd_, POLLIN, deadline, wakeFd_);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return Fail("timed out waiting for data");
    }
    return false;
}

Result<std::optional<std::string>> SocketReader::readHead(Deadline deadline, bool skipLeadingBlankLines,
                                                         size_t limit) {
    for (;;) {
        // Repeated after each fill, as a blank line may arrive in pieces: a lone "\r" is left
        // until its "\n" is there.
        while (skipLeadingBlankLines && (buf_.starts_with("\r\n") || buf_.starts_with("\n")))
            buf_.erase(0, buf_[0] == '\r' ? 2 : 1);
        size_t start = 0;
        for (;;) {
            size_t nl = buf_.find('\n', start);
            if (nl == std::string::npos) break;
            size_t lineLen = nl - start;
            // Without skipping, a blank line at the very front also matches and is returned as a
            // head of one or two bytes, which ParseHead turns into an empty start line.
            if (lineLen == 0 || (lineLen == 1 && buf_[start] == '\r')) {
                std::string head = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return std::optional<std::string>(std::move(head));
            }
            start = nl + 1;
        }
        // Reached when buf_ holds no complete head, so body bytes that came in together with one
        // do not count towards the limit.
        if (buf_.size() > limit) return Fail("head longer than " + std::to_string(limit) + " bytes");
        auto more = fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            if (buf_.empty()) return std::optional<std::string>();
            return Fail("connection closed in the middle of a head");
        }
    }
}

Result<std::optional<std::string>> SocketReader::readLine(Deadline deadline) {
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        auto more = fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::optional<std::string>();
    }
}

// Appends decoded chunks to body: "5\r\nhello\r\n0\r\n\r\n" adds "hello". An early end of stream
// is a success with truncated set, so callers have to look at that flag as well as the result.
Result<> SocketReader::readChunked(Deadline deadline, Body& body) {
    for (;;) {
        auto line = readLine(deadline);
        if (!line) return std::unexpected(line.error());
        if (!*line) {
            body.sawEof = body.truncated = true;
            return {};
        }
        std::string_view sizeText = **line;
        // Chunk extensions are dropped: "1a;x=y" is read as 1a, which is 26 bytes.
        if (size_t semi = sizeText.find(';'); semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
        sizeText = trimBlanks(sizeText);
        // Fifteen hex digits stay below 2^60, so neither stoull nor the size + 2 below can
        // overflow.
        if (sizeText.empty() || sizeText.size() > 15 ||
            sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return Fail("bad chunk size line: " + **line);
        size_t size = std::stoull(std::string(sizeText), nullptr, 16);
        if (size == 0) {
            // Trailer fields, up to the blank line that ends the message.
            for (;;) {
                auto trailer = readLine(deadline);
                if (!trailer) return std::unexpected(trailer.error());
                if (!*trailer) {
                    body.sawEof = body.truncated = true;
                    return {};
                }
                if ((*trailer)->empty()) return {};
            }
        }
        while (buf_.size() < size + 2) {
            auto more = fill(deadline);
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                // The ending may have come in part: with size 5 and "hello\r" buffered, min keeps
                // the "\r" out of the content.
                body.bytes.append(buf_, 0, std::min(size, buf_.size()));
                buf_.clear();
                body.sawEof = body.truncated = true;
                return {};
            }
        }
        if (buf_.compare(size, 2, "\r\n") != 0) return Fail("chunk data not followed by CRLF");
        body.bytes.append(buf_, 0, size);
        buf_.erase(0, size + 2);
    }
}

// Fills use the same absolute deadline, so it bounds the whole body rather than the gap between
// two reads.
Result<Body> SocketReader::readBody(const Framing& framing, Deadline deadline) {
    Body body;
    switch (framing.kind) {
    case Framing::None:
        break;
    case Framing::Length:
        while (buf_.size() < framing.length) {
            auto more = fill(deadline);
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                // Fewer than length bytes arrived, so buf_ holds nothing but this body. The clear
                // gives the moved-from string a known state.
                body.bytes = std::move(buf_);
                buf_.clear();
                body.sawEof = body.truncated = true;
                return body;
            }
        }
        body.bytes = buf_.substr(0, framing.length);
        buf_.erase(0, framing.length);
        break;
    case Framing::Chunked:
        if (auto r = readChunked(deadline, body); !r) return std::unexpected(r.error());
        break;
    case Framing::UntilClose:
        for (;;) {
            auto more = fill(deadline);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
        }
        body.bytes = std::move(buf_);
        buf_.clear();
        // Closing is how this framing ends, so truncated stays false, after a reset as well;
        // sawReset tells the two apart.
        body.sawEof = true;
        break;
    }
    return body;
}

}  // namespace testio
}  // namespace debcache
