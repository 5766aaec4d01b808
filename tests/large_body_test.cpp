// Large bodies through the built program: every byte must arrive intact on
// misses and hits, a slow client must hold the remote back instead of piling
// data up in the proxy, and a transfer cut short on either side must leave
// nothing in the cache that a later start would take for a complete file.
//
// Neither side of the test ever holds a whole body: the remote generates its
// answers piece by piece from a seed, and the client checks what it reads
// against the same data regenerated at the offset where each piece lands.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kKiB = uint64_t{1} << 10;
// The proxy relays in small chunks; a whole large body held in memory, or a
// fast remote read far ahead of a slow client, goes well past this.
constexpr long kPeakLimitKiB = 64 * 1024 + kSanitizerSlackKiB;
constexpr std::chrono::milliseconds kIdle = testio::kDefaultTimeout;

// Body bytes that can be regenerated at any offset: each 8-byte word is the
// seed and its index run through a 64-bit mixer. With a period the bytes
// repeat, which compresses well; a prime period keeps a lost or doubled
// piece of a power-of-two size from lining up with the data again.
struct Pattern {
    uint64_t seed = 1;
    uint64_t period = 0;  // 0: never repeats

    void fill(uint64_t offset, char* out, size_t n) const {
        while (n > 0) {
            uint64_t at = period ? offset % period : offset;
            size_t run = period ? static_cast<size_t>(std::min<uint64_t>(n, period - at)) : n;
            fillWords(at, out, run);
            out += run;
            offset += run;
            n -= run;
        }
    }

private:
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    void fillWords(uint64_t offset, char* out, size_t n) const {
        uint64_t word = offset / 8;
        size_t skip = offset % 8;
        while (n > 0) {
            uint64_t v = mix(seed + word * 0x9E3779B97F4A7C15ULL);
            char bytes[8];
            std::memcpy(bytes, &v, sizeof v);
            size_t take = std::min<size_t>(8 - skip, n);
            std::memcpy(out, bytes + skip, take);
            out += take;
            n -= take;
            skip = 0;
            ++word;
        }
    }
};

// Compares a body, fed to it in pieces as they arrive, with the pattern.
class BodyCheck {
public:
    BodyCheck(Pattern pattern, uint64_t size) : pattern_(pattern), size_(size) {}

    void feed(std::string_view piece) {
        if (!mismatch_ && received_ + piece.size() <= size_) {
            want_.resize(piece.size());
            pattern_.fill(received_, want_.data(), piece.size());
            if (std::memcmp(want_.data(), piece.data(), piece.size()) != 0) {
                size_t i = 0;
                while (want_[i] == piece[i]) ++i;
                mismatch_ = received_ + i;
            }
        }
        received_ += piece.size();
    }

    uint64_t received() const { return received_; }
    // Every byte so far is the pattern's (a cut-off body may still be a good prefix).
    bool prefixIntact() const { return !mismatch_ && received_ <= size_; }
    bool intact() const { return prefixIntact() && received_ == size_; }

    std::string describe() const {
        std::string text = std::to_string(received_) + " of " + std::to_string(size_) + " bytes";
        if (mismatch_) text += ", first wrong byte at offset " + std::to_string(*mismatch_);
        return text;
    }

private:
    Pattern pattern_;
    uint64_t size_;
    uint64_t received_ = 0;
    std::optional<uint64_t> mismatch_;
    std::string want_;
};

// ---- the remote's side ----

enum class Delivery { Length, Chunked, UntilClose };

void PrintTo(Delivery how, std::ostream* os) {
    *os << (how == Delivery::Length ? "Content-Length" : how == Delivery::Chunked ? "chunked" : "until close");
}

std::string hex(uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIx64, n);
    return buf;
}

// Sends the pattern's first `size` bytes as the body of a 200 answer. With
// `upTo` below size it stops after that many bytes, leaving the body
// unfinished (no last chunk) for the caller to cut off. An answer delimited
// by the close is an HTTP/1.0 one and closes the connection at the end.
Result<> SendPatternAnswer(UpstreamConn& conn, const Pattern& pattern, uint64_t size, Delivery how,
                           uint64_t upTo = UINT64_MAX, std::atomic<uint64_t>* sent = nullptr) {
    std::string head;
    switch (how) {
    case Delivery::Length:
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(size) + "\r\n\r\n";
        break;
    case Delivery::Chunked:
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        break;
    case Delivery::UntilClose:
        head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        break;
    }
    if (auto r = conn.send(head); !r) return r;

    uint64_t end = std::min(size, upTo);
    uint64_t offset = 0;
    // Chunk sizes wander between 1 byte and 128 KiB, so chunk boundaries fall
    // anywhere within the proxy's own reads.
    uint64_t lcg = pattern.seed | 1;
    std::string piece;
    while (offset < end) {
        uint64_t n = std::min<uint64_t>(kMiB, end - offset);
        if (how == Delivery::Chunked) {
            lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
            n = std::min<uint64_t>(1 + (lcg >> 33) % (128 * kKiB), end - offset);
        }
        std::string prefix = how == Delivery::Chunked ? hex(n) + "\r\n" : "";
        piece.assign(prefix);
        piece.resize(prefix.size() + n);
        pattern.fill(offset, piece.data() + prefix.size(), n);
        if (how == Delivery::Chunked) piece += "\r\n";
        if (auto r = conn.send(piece); !r) return r;
        offset += n;
        if (sent) sent->store(offset);
    }
    if (end < size) return {};
    if (how == Delivery::Chunked) return conn.send("0\r\n\r\n");
    if (how == Delivery::UntilClose) conn.close();
    return {};
}

// The pattern's first `size` bytes in the gzip format, compressed piece by
// piece so the plain data never exists whole.
Result<std::string> GzipPattern(const Pattern& pattern, uint64_t size) {
    z_stream zs{};
    // 16 + MAX_WBITS asks zlib for the gzip wrapper.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return Fail("deflateInit2 failed");
    std::string out, plain(kMiB, '\0');
    char buf[65536];
    int rc = Z_OK;
    for (uint64_t offset = 0;;) {
        uint64_t n = std::min<uint64_t>(kMiB, size - offset);
        pattern.fill(offset, plain.data(), n);
        offset += n;
        int flush = offset == size ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(plain.data());
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0 && rc != Z_STREAM_ERROR);
        if (flush == Z_FINISH || rc == Z_STREAM_ERROR) break;
    }
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return Fail("deflate did not finish: " + std::to_string(rc));
    return out;
}

// ---- the client's side ----

// How slowly the client reads: it sleeps `pause` after every `every` body
// bytes while fewer than `slowUntil` have arrived.
struct Pace {
    std::chrono::milliseconds pause{0};
    uint64_t every = 64 * kKiB;
    uint64_t slowUntil = UINT64_MAX;
};

struct StreamedResponse {
    int status = 0;
    HeaderPairs headers;
    testio::Framing framing;
    uint64_t bodyBytes = 0;
    bool complete = false;  // the body ended where its framing says
    bool stopped = false;   // the sink stopped reading before that

    std::string header(std::string_view name) const { return testio::FindHeader(headers, name); }
    bool has(std::string_view name) const { return testio::HasHeader(headers, name); }
};

// Gets each piece of body as it arrives; returning false stops the reading.
using BodySink = std::function<bool(std::string_view)>;

// A client connection that takes the body of a response piece by piece
// instead of collecting it.
class StreamClient {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer, so that a slow
    // reader pushes back on the proxy after a few KiB instead of megabytes.
    static Result<std::unique_ptr<StreamClient>> Connect(int port, int receiveBuffer = 0) {
        auto fd = testio::ConnectLoopback(port, testio::After(kIdle));
        if (!fd) return std::unexpected(fd.error());
        if (receiveBuffer > 0) ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        return std::unique_ptr<StreamClient>(new StreamClient(*fd));
    }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    ~StreamClient() { close(); }

    Result<> send(std::string_view bytes) { return testio::SendAll(fd_, bytes, kIdle); }

    // Closing with bytes still unread makes the kernel answer with an RST:
    // the proxy's next write fails at once, as with a client that crashed.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    Result<StreamedResponse> read(bool forHead, const BodySink& sink, const Pace& pace = {});

private:
    explicit StreamClient(int fd) : fd_(fd), reader_(fd) {}

    int fd_;
    testio::SocketReader reader_;
};

Result<StreamedResponse> StreamClient::read(bool forHead, const BodySink& sink, const Pace& pace) {
    auto head = reader_.readHead(testio::After(kIdle));
    if (!head) return Wrap("read response head", head.error());
    if (!*head) return Fail("connection closed before a response");
    auto parsed = testio::ParseHead(**head);
    if (!parsed) return Wrap("read response head", parsed.error());
    StreamedResponse resp;
    std::string_view line = parsed->startLine;
    if (!line.starts_with("HTTP/1.") || line.size() < 12) return Fail("bad status line: " + parsed->startLine);
    resp.status = std::atoi(std::string(line.substr(9, 3)).c_str());
    resp.headers = std::move(parsed->headers);
    bool noBody = forHead || resp.status < 200 || resp.status == 204 || resp.status == 304;
    if (noBody) {
        resp.complete = true;
        return resp;
    }
    auto framing = testio::BodyFraming(resp.headers, testio::Framing::UntilClose);
    if (!framing) return Wrap("read response", framing.error());
    resp.framing = *framing;

    std::string& buf = reader_.buffered();
    uint64_t pauses = 0;
    // Hands up to n buffered bytes to the sink; false once it wants no more.
    auto deliver = [&](size_t n) {
        n = std::min(n, buf.size());
        bool more = sink(std::string_view(buf).substr(0, n));
        buf.erase(0, n);
        resp.bodyBytes += n;
        while (pace.pause.count() > 0 && resp.bodyBytes < pace.slowUntil &&
               resp.bodyBytes >= (pauses + 1) * pace.every) {
            std::this_thread::sleep_for(pace.pause);
            ++pauses;
        }
        if (!more) resp.stopped = true;
        return more;
    };
    // More bytes into buf; false at the end of the stream.
    auto fill = [&]() { return reader_.fill(testio::After(kIdle)); };

    switch (resp.framing.kind) {
    case testio::Framing::None:
        resp.complete = true;
        break;
    case testio::Framing::Length: {
        uint64_t left = resp.framing.length;
        for (;;) {
            uint64_t n = std::min<uint64_t>(left, buf.size());
            if (n > 0 && !deliver(n)) return resp;
            left -= n;
            if (left == 0) break;
            auto more = fill();
            if (!more) return Wrap("read body", more.error());
            if (!*more) return resp;
        }
        resp.complete = true;
        break;
    }
    case testio::Framing::UntilClose:
        for (;;) {
            if (!buf.empty() && !deliver(buf.size())) return resp;
            auto more = fill();
            if (!more) return Wrap("read body", more.error());
            if (!*more) break;
        }
        resp.complete = true;
        break;
    case testio::Framing::Chunked:
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) == std::string::npos) {
                auto more = fill();
                if (!more) return Wrap("read chunk size", more.error());
                if (!*more) return resp;
            }
            std::string sizeLine = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
            std::string digits = sizeLine.substr(0, sizeLine.find(';'));
            if (digits.empty() || digits.size() > 15 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return Fail("bad chunk size line: " + sizeLine);
            uint64_t left = std::stoull(digits, nullptr, 16);
            if (left == 0) {
                // Trailer fields up to the blank line that ends the message.
                for (;;) {
                    while ((nl = buf.find('\n')) == std::string::npos) {
                        auto more = fill();
                        if (!more) return Wrap("read trailer", more.error());
                        if (!*more) return resp;
                    }
                    bool blank = nl == 0 || (nl == 1 && buf[0] == '\r');
                    buf.erase(0, nl + 1);
                    if (blank) break;
                }
                resp.complete = true;
                break;
            }
            while (left > 0) {
                if (buf.empty()) {
                    auto more = fill();
                    if (!more) return Wrap("read chunk", more.error());
                    if (!*more) return resp;
                }
                uint64_t n = std::min<uint64_t>(left, buf.size());
                if (!deliver(n)) return resp;
                left -= n;
            }
            while (buf.size() < 2) {
                auto more = fill();
                if (!more) return Wrap("read chunk end", more.error());
                if (!*more) return resp;
            }
            if (buf.compare(0, 2, "\r\n") != 0) return Fail("chunk data not followed by CRLF");
            buf.erase(0, 2);
        }
        break;
    }
    return resp;
}

std::string requestFor(int port, std::string_view method, std::string_view target) {
    std::string req(method);
    req.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port));
    return req + "\r\n\r\n";
}

// ---- the proxy's side ----

Result<> WritePatternFile(const std::filesystem::path& path, const Pattern& pattern, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
    std::string piece(kMiB, '\0');
    for (uint64_t offset = 0; offset < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - offset));
        pattern.fill(offset, piece.data(), n);
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, piece.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int err = errno;
                ::close(fd);
                return Fail("write " + path.string() + ": " + ErrnoText(err));
            }
            done += static_cast<size_t>(w);
        }
        offset += n;
    }
    ::close(fd);
    return {};
}

// Feeds a whole file to the check in pieces.
Result<> CheckFile(const std::filesystem::path& path, BodyCheck& check) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
    std::string piece(kMiB, '\0');
    for (;;) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Fail("read " + path.string() + ": " + ErrnoText(err));
        }
        if (n == 0) break;
        check.feed(std::string_view(piece.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return {};
}

BodySink checkInto(BodyCheck& check) {
    return [&check](std::string_view piece) {
        check.feed(piece);
        return true;
    };
}

class LargeBodyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(upstream.port(), 0); }

    // Starts the proxy, or starts it again over the same working directory
    // (and so the same cache) once the previous one was stopped.
    void startProxy() {
        auto running = StartProxy(work, upstream.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    void stopProxy() {
        proxy.process->kill(SIGKILL);
        ASSERT_TRUE(proxy.process->waitExit());
    }

    // What the n-th access-log line for mode and path says after " -> ",
    // once the line is complete; nullopt if it does not appear in time.
    std::optional<std::string> logOutcome(std::string_view mode, std::string_view path, int nth = 1) {
        std::string prefix = "GET (" + std::string(mode) + "): " + upstream.hostPort() + std::string(path) + " -> ";
        auto deadline = testio::After(kIdle);
        for (;;) {
            // Checked before reading, so a line written just before an exit is seen.
            bool ended = !proxy.process->alive();
            std::string out = proxy.process->stdoutText();
            size_t at = std::string::npos, from = 0;
            for (int i = 0; i < nth; ++i) {
                at = out.find(prefix, from);
                if (at == std::string::npos) break;
                from = at + prefix.size();
            }
            if (at != std::string::npos) {
                size_t nl = out.find('\n', from);
                if (nl != std::string::npos) return out.substr(from, nl - from);
            }
            if (ended || testio::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    // The names in cache/; a listing that fails shows up as one odd name.
    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        return names ? *names : std::vector<std::string>{"<" + names.error().text + ">"};
    }

    // The cache file of key holds the pattern's first size bytes, exactly.
    void expectStoredIntact(const std::string& key, const Pattern& pattern, uint64_t size) {
        BodyCheck stored(pattern, size);
        ASSERT_TRUE(CheckFile(work.file("cache/" + key), stored));
        EXPECT_TRUE(stored.intact()) << "cache file: " << stored.describe();
    }

    void expectPeakUnderLimit() {
        auto peak = PeakResidentKiB(proxy.process->pid());
        ASSERT_TRUE(peak) << peak.error().text;
        EXPECT_LT(*peak, kPeakLimitKiB) << "proxy peak resident set " << *peak << " KiB";
    }

    // One request on a new connection, each piece of the body handed to sink.
    Result<StreamedResponse> fetch(std::string_view target, const BodySink& sink, const Pace& pace = {},
                                   int receiveBuffer = 0, std::string_view method = "GET") {
        auto client = StreamClient::Connect(proxy.port, receiveBuffer);
        if (!client) return std::unexpected(client.error());
        if (auto sent = (*client)->send(requestFor(proxy.port, method, target)); !sent)
            return std::unexpected(sent.error());
        return (*client)->read(method == "HEAD", sink, pace);
    }

    TempDir work;
    FakeUpstream upstream;
    RunningProxy proxy;
};

// A body far larger than the memory budget, fetched (a miss: relayed and
// stored at once) and then served from the cache (a hit).
TEST_F(LargeBodyTest, MissThenHitOf256MiBArriveIntactWithFlatMemory) {
    constexpr uint64_t kSize = 256 * kMiB;
    const std::string path = "/pool/main/b/big/big_1.0_amd64.deb";
    const std::string key = "%2Fpool%2Fmain%2Fb%2Fbig%2Fbig_1.0_amd64.deb";
    const Pattern pattern{0x6c61726765000001};
    upstream.setHandler([=](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target != path) {
            conn.respond(404);
            return;
        }
        SendPatternAnswer(conn, pattern, kSize, Delivery::Length);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    struct Case {
        std::string mode;
        // A miss passes the remote's length on; a hit is sent without one.
        testio::Framing::Kind framing;
    };
    for (const Case& c : {Case{"cache miss", testio::Framing::Length}, Case{"cache hit", testio::Framing::Chunked}}) {
        BodyCheck check(pattern, kSize);
        auto resp = fetch(path, checkInto(check));
        ASSERT_TRUE(resp) << c.mode << ": " << resp.error().text;
        EXPECT_EQ(resp->status, 200) << c.mode;
        EXPECT_EQ(resp->framing.kind, c.framing) << c.mode;
        if (c.framing == testio::Framing::Length) {
            EXPECT_EQ(resp->framing.length, kSize) << c.mode;
        }
        EXPECT_TRUE(resp->complete) << c.mode;
        EXPECT_TRUE(check.intact()) << c.mode << ": " << check.describe();
        EXPECT_EQ(logOutcome(c.mode, path), "200") << c.mode;
    }
    EXPECT_EQ(upstream.requestCount(), 1u);

    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
    expectStoredIntact(key, pattern, kSize);

    expectPeakUnderLimit();
}

// A client that reads slowly from a remote that could send at once: the
// proxy must read the remote only as fast as the client takes the body.
TEST_F(LargeBodyTest, SlowClientOnMissHoldsTheRemoteBackWithFlatMemory) {
    constexpr uint64_t kSize = 64 * kMiB;
    const std::string path = "/pool/main/s/slow/slow_2.0_all.deb";
    const std::string key = "%2Fpool%2Fmain%2Fs%2Fslow%2Fslow_2.0_all.deb";
    const Pattern pattern{0x736c6f77000002};
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    upstream.setHandler([=](const UpstreamRequest&, UpstreamConn& conn) {
        SendPatternAnswer(conn, pattern, kSize, Delivery::Length, UINT64_MAX, sent.get());
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    // With an eighth of the body read, the kernel's socket buffers on the
    // way (a few MiB each) cannot hold the rest: a remote that is done by
    // then was read ahead into the proxy.
    constexpr uint64_t kProbeAt = kSize / 8;
    std::optional<uint64_t> remoteSentAtProbe;
    bool keyNamedAtProbe = false;
    std::optional<bool> keyNamedAtEnd;
    BodyCheck check(pattern, kSize);
    auto sink = [&](std::string_view piece) {
        check.feed(piece);
        if (!remoteSentAtProbe && check.received() >= kProbeAt) {
            remoteSentAtProbe = sent->load();
            keyNamedAtProbe = work.exists("cache/" + key);
        }
        if (!keyNamedAtEnd && check.received() == kSize) keyNamedAtEnd = work.exists("cache/" + key);
        return true;
    };
    // 1024 pauses of 4 ms: about four seconds for the whole body.
    auto resp = fetch(path, sink, Pace{4ms, 64 * kKiB, UINT64_MAX}, 64 * kKiB);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->complete);
    EXPECT_TRUE(check.intact()) << check.describe();

    ASSERT_TRUE(remoteSentAtProbe);
    EXPECT_LT(*remoteSentAtProbe, kSize) << "the remote had sent everything when the client had "
                                         << kProbeAt << " bytes";
    // The file takes the key's name only once the whole body is through,
    // and before the client has its last byte (so asking again is a hit).
    EXPECT_FALSE(keyNamedAtProbe);
    EXPECT_EQ(keyNamedAtEnd, std::optional<bool>(true));

    EXPECT_EQ(logOutcome("cache miss", path), "200");
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
    // The body went to the file partly while the client kept up and partly
    // while it lagged behind: every byte exactly once, in order.
    expectStoredIntact(key, pattern, kSize);
    expectPeakUnderLimit();
}

// A remote answer in gzip to a client that asked for no coding: the proxy
// decodes it, and a small compressed body that inflates to 128 MiB must not
// be inflated faster than the slow client reads it.
TEST_F(LargeBodyTest, GzipAnswerIsDecodedForPlainClientWithFlatMemory) {
    constexpr uint64_t kSize = 128 * kMiB;
    const std::string path = "/pool/main/z/zip/zip_3.0_all.deb";
    const std::string key = "%2Fpool%2Fmain%2Fz%2Fzip%2Fzip_3.0_all.deb";
    const Pattern pattern{0x677a6970000003, 4093};
    auto gz = GzipPattern(pattern, kSize);
    ASSERT_TRUE(gz) << gz.error().text;
    ASSERT_LT(gz->size(), 4 * kMiB) << "test data should compress well";
    auto compressed = std::make_shared<const std::string>(std::move(*gz));
    upstream.setHandler([compressed](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.header("Accept-Encoding").find("gzip") == std::string::npos) {
            conn.respond(406, {}, "no gzip accepted");
            return;
        }
        conn.respond(200, {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}}, *compressed);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    BodyCheck check(pattern, kSize);
    // Slow over the first 32 MiB (512 pauses of 5 ms), then at full speed.
    auto resp = fetch(path, checkInto(check), Pace{5ms, 64 * kKiB, 32 * kMiB}, 64 * kKiB);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_FALSE(resp->has("Content-Encoding")) << resp->header("Content-Encoding");
    EXPECT_FALSE(resp->has("Content-Length")) << resp->header("Content-Length");
    EXPECT_TRUE(resp->complete);
    EXPECT_TRUE(check.intact()) << check.describe();

    auto reqs = upstream.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");

    EXPECT_EQ(logOutcome("cache miss", path), "200");
    // The cache keeps the decoded bytes too.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
    expectStoredIntact(key, pattern, kSize);

    expectPeakUnderLimit();
}

// Remote answers without a length: chunked, and ended by the close.
class UnsizedAnswerTest : public LargeBodyTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(UnsizedAnswerTest, IsRelayedAndStoredInFull) {
    constexpr uint64_t kSize = 64 * kMiB;
    const std::string path = "/pool/main/u/unsized/unsized_1.0_all.deb";
    const std::string key = "%2Fpool%2Fmain%2Fu%2Funsized%2Funsized_1.0_all.deb";
    const Pattern pattern{0x756e73697a6504};
    const Delivery how = GetParam();
    upstream.setHandler([=](const UpstreamRequest&, UpstreamConn& conn) {
        SendPatternAnswer(conn, pattern, kSize, how);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    BodyCheck check(pattern, kSize);
    auto resp = fetch(path, checkInto(check));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->complete);
    EXPECT_TRUE(check.intact()) << check.describe();
    EXPECT_EQ(logOutcome("cache miss", path), "200");

    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
    expectStoredIntact(key, pattern, kSize);

    // And the key is in the index: a HEAD for it is answered from the cache.
    auto again = fetch(path, [](std::string_view) { return true; }, {}, 0, "HEAD");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(logOutcome("cache hit", path), "200");
    EXPECT_EQ(upstream.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Remote, UnsizedAnswerTest, ::testing::Values(Delivery::Chunked, Delivery::UntilClose),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                             return info.param == Delivery::Chunked ? "Chunked" : "CloseDelimited";
                         });

// A chunked answer to a client that falls behind again and again: frames
// the socket took only in part are finished before the next one starts.
TEST_F(LargeBodyTest, ChunkedAnswerToASlowClientKeepsItsFraming) {
    constexpr uint64_t kSize = 16 * kMiB;
    const std::string path = "/pool/main/c/chunky/chunky_1.0_all.deb";
    const std::string key = "%2Fpool%2Fmain%2Fc%2Fchunky%2Fchunky_1.0_all.deb";
    const Pattern pattern{0x6368756e6b7905};
    upstream.setHandler([=](const UpstreamRequest&, UpstreamConn& conn) {
        SendPatternAnswer(conn, pattern, kSize, Delivery::Chunked);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    BodyCheck check(pattern, kSize);
    // 512 pauses of 1 ms, with a small receive buffer.
    auto resp = fetch(path, checkInto(check), Pace{1ms, 32 * kKiB, UINT64_MAX}, 32 * kKiB);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->framing.kind, testio::Framing::Chunked);
    EXPECT_TRUE(resp->complete);
    EXPECT_TRUE(check.intact()) << check.describe();
    EXPECT_EQ(logOutcome("cache miss", path), "200");
    expectStoredIntact(key, pattern, kSize);
}

// The remote resets the connection halfway through a chunked body.
TEST_F(LargeBodyTest, RemoteResetMidBodyLeavesNothingInTheCache) {
    constexpr uint64_t kSize = 16 * kMiB;
    const std::string path = "/pool/main/r/reset/reset_1.0_all.deb";
    const std::string key = "%2Fpool%2Fmain%2Fr%2Freset%2Freset_1.0_all.deb";
    const Pattern pattern{0x7265736574000005};
    struct Shared {
        std::atomic<int> answers{0};
        std::atomic<bool> clientHasBytes{false};
    };
    auto shared = std::make_shared<Shared>();
    upstream.setHandler([=](const UpstreamRequest&, UpstreamConn& conn) {
        if (++shared->answers > 1) {
            SendPatternAnswer(conn, pattern, kSize, Delivery::Chunked);
            return;
        }
        if (!SendPatternAnswer(conn, pattern, kSize, Delivery::Chunked, kSize / 2)) return;
        // The reset must come after the proxy has begun relaying, not race it.
        for (int i = 0; i < 1000 && !shared->clientHasBytes; ++i) {
            if (!conn.sleepFor(10ms)) break;
        }
        conn.reset();
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    BodyCheck check(pattern, kSize);
    auto sink = [&](std::string_view piece) {
        check.feed(piece);
        if (check.received() >= kMiB) shared->clientHasBytes = true;
        return true;
    };
    auto resp = fetch(path, sink);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    // Cut off: the proxy must not end the body as if it were whole.
    // The answer must not be framed as complete: no last chunk after the
    // failed relay, so the client cannot take the first half for the whole.
    EXPECT_FALSE(resp->complete) << "the body was ended properly after " << check.describe();
    EXPECT_TRUE(check.prefixIntact()) << check.describe();
    EXPECT_LE(check.received(), kSize / 2);

    auto outcome = logOutcome("cache miss", path);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("failed to copy: ")) << *outcome;
    // Neither under the key's name nor under a temporary one.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // A new start scans the cache: with nothing there the path is a miss again.
    ASSERT_NO_FATAL_FAILURE(stopProxy());
    ASSERT_NO_FATAL_FAILURE(startProxy());
    BodyCheck full(pattern, kSize);
    auto second = fetch(path, checkInto(full));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(full.intact()) << full.describe();
    EXPECT_EQ(logOutcome("cache miss", path), "200");
    EXPECT_EQ(upstream.requestCount(), 2u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
}

// A client that goes away after the first few MiB of a large body.
class ClientGoneTest : public LargeBodyTest {
protected:
    static constexpr uint64_t kSize = 64 * kMiB;

    // Reads the first 4 MiB of path and drops the connection.
    void readSomeAndLeave(const std::string& path, const Pattern& pattern) {
        auto client = StreamClient::Connect(proxy.port);
        ASSERT_TRUE(client) << client.error().text;
        ASSERT_TRUE((*client)->send(requestFor(proxy.port, "GET", path)));
        BodyCheck check(pattern, kSize);
        auto resp = (*client)->read(false, [&](std::string_view piece) {
            check.feed(piece);
            return check.received() < 4 * kMiB;
        });
        ASSERT_TRUE(resp) << resp.error().text;
        EXPECT_EQ(resp->status, 200);
        EXPECT_TRUE(resp->stopped);
        EXPECT_TRUE(check.prefixIntact()) << check.describe();
        (*client)->close();
    }
};

TEST_F(ClientGoneTest, MidMissLeavesNoPartialFileAndProxyServesOn) {
    const std::string path = "/pool/main/g/gone/gone_1.0_amd64.deb";
    const std::string key = "%2Fpool%2Fmain%2Fg%2Fgone%2Fgone_1.0_amd64.deb";
    const Pattern pattern{0x676f6e65000006};
    upstream.setHandler([=](const UpstreamRequest&, UpstreamConn& conn) {
        SendPatternAnswer(conn, pattern, kSize, Delivery::Length);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    ASSERT_NO_FATAL_FAILURE(readSomeAndLeave(path, pattern));
    auto outcome = logOutcome("cache miss", path);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("failed to copy: ")) << *outcome;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // The next request is still a miss (nothing entered the index) and goes through.
    BodyCheck check(pattern, kSize);
    auto resp = fetch(path, checkInto(check));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(check.intact()) << check.describe();
    EXPECT_EQ(logOutcome("cache miss", path, 2), "200");
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
    EXPECT_TRUE(proxy.process->alive());
}

TEST_F(ClientGoneTest, MidHitLeavesTheFileAndProxyServesOn) {
    const std::string path = "/pool/main/h/hit/hit_1.0_amd64.deb";
    const std::string key = "%2Fpool%2Fmain%2Fh%2Fhit%2Fhit_1.0_amd64.deb";
    const Pattern pattern{0x686974000007};
    // Placed before the start, so the start's scan makes it a hit.
    ASSERT_TRUE(std::filesystem::create_directory(work.file("cache")));
    ASSERT_TRUE(WritePatternFile(work.file("cache/" + key), pattern, kSize));
    ASSERT_NO_FATAL_FAILURE(startProxy());

    ASSERT_NO_FATAL_FAILURE(readSomeAndLeave(path, pattern));
    auto outcome = logOutcome("cache hit", path);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("failed to copy: ")) << *outcome;

    BodyCheck check(pattern, kSize);
    auto resp = fetch(path, checkInto(check));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->complete);
    EXPECT_TRUE(check.intact()) << check.describe();
    EXPECT_EQ(logOutcome("cache hit", path, 2), "200");
    EXPECT_EQ(upstream.requestCount(), 0u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{key});
}

}  // namespace
}  // namespace debcache
