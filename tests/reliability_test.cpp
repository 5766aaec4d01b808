// Faults and load through the built program: remotes that break off or stall
// in the middle of a body, clients that leave, the program killed in the
// middle of a miss, a full disk, many concurrent misses of one key, a soak
// of a thousand keep-alive connections and ten thousand idle ones.
//
// Every case checks the body each client got against a SHA-256 digest of
// what the remote meant to send, what the cache directory holds afterwards,
// the access-log line, and then what a program restarted over the same cache
// directory makes of the path: a cache file only ever appears under a key's
// name once its whole body was relayed, so a restart finds either a miss or
// a complete hit, never a cut-off one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_flight.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKiB = size_t{1} << 10;
// Typed as size_t, so products such as 64 * kMiB are computed in size_t and pass to sizes, offsets
// and piece lengths without a sign conversion.
constexpr size_t kMiB = size_t{1} << 20;
// Bound of every single wait on the program; whole phases get their own.
constexpr std::chrono::milliseconds kWait = 20s;

// ------------------------------------------------------------ digests

class Sha256 {
public:
    // Fills the partly used block first, then compresses whole blocks straight from the caller's
    // memory and keeps the tail. A first call with 100 bytes compresses 64 and keeps 36; a second
    // with 30 copies 28 to complete that block, compresses it and keeps 2. How the input is split
    // over calls does not change the digest, which is what lets the answer parser feed it whatever
    // a read brought.
    void update(std::string_view data) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        size_t n = data.size();
        total_ += n;
        if (used_ > 0) {
            size_t take = std::min(n, sizeof block_ - used_);
            std::memcpy(block_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            // The input ran out before the block was full. Returning here matters: the code below
            // copies to the start of block_ and would overwrite what has been gathered.
            if (used_ < sizeof block_) return;
            compress(block_);
            used_ = 0;
        }
        for (; n >= sizeof block_; p += sizeof block_, n -= sizeof block_) compress(p);
        // Fewer than 64 bytes are left at this point, so they fit and used_ stays below the block
        // size between calls. hex() relies on that when it works out the padding.
        std::memcpy(block_, p, n);
        used_ = n;
    }

    // Lower-case hex of the digest of everything so far; the object itself
    // stays usable for more input.
    std::string hex() const {
        // The padding goes into a copy, so a digest can be taken in the middle of a stream and
        // more input may follow.
        Sha256 end = *this;
        const uint64_t bits = total_ * 8;
        unsigned char pad[72] = {0x80};
        // Pads with 0x80 and zeros so that 8 bytes remain in the last block for the bit length.
        // With 55 bytes pending one pad byte is enough (55 + 1 + 8 = 64); with 56 the length no
        // longer fits, so 64 pad bytes carry it into another block (56 + 64 + 8 = 128). That
        // second case needs 72 bytes, exactly the size of pad.
        const size_t padLen = (used_ < 56 ? 56 : 120) - used_;
        // The length goes in big-endian: i = 0 shifts by 56 and writes the top byte, i = 7 shifts
        // by 0 and writes the lowest.
        for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        end.update(std::string_view(reinterpret_cast<const char*>(pad), padLen + 8));
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (uint32_t w : end.h_)
            for (int s = 28; s >= 0; s -= 4) out += digits[(w >> s) & 15];
        return out;
    }

private:
    // n must lie between 1 and 31, since a shift of a 32-bit value by 32 is undefined. The callers
    // here pass constants from 2 to 25.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    // Mixes one 64-byte block into h_. p may point anywhere in the caller's data: the words are
    // put together byte by byte, so neither alignment nor the machine's byte order matters.
    void compress(const unsigned char* p) {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
                   uint32_t(p[4 * i + 3]);
        // Each further word is derived from the words 16, 15, 7 and 2 places before it, so the
        // array has to be filled in rising order.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The eight working values move down one place, from the last to the first, so that
            // each is read before it is overwritten. e takes d + t1 before d itself is replaced by
            // c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The round's result is added to the state from before the block rather than replacing it,
        // which chains the blocks: the digest depends on their order as well as their content.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    // The starting state is set here, so a new object is ready for input and hex() on it gives the
    // digest of no bytes. All members are plain values, which makes the copy taken in hex() a full
    // one.
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

std::string digestOf(std::string_view data) {
    Sha256 sha;
    sha.update(data);
    return sha.hex();
}

// ------------------------------------------------------------ bodies and names

// The cache file name of a request path: every byte outside the unreserved
// set written as %XX.
std::string keyOf(std::string_view path) {
    // Upper-case digits here, unlike the lower-case ones of the digest and of hexSize(): the names
    // are compared with directory entries byte for byte. For example /a b becomes %2Fa%20b.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string key;
    for (unsigned char c : path) {
        // The loop variable is an unsigned char because isalnum is undefined for negative values,
        // which a plain char above 127 could give. The percent sign is not in the set, so it
        // becomes %25 and an escaped name cannot be confused with a literal one.
        if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
            key += static_cast<char>(c);
        } else {
            key += '%';
            key += hex[c >> 4];
            key += hex[c & 15];
        }
    }
    return key;
}

// The size field of a chunk: hexadecimal without a prefix or leading zeros, so 65536 gives 10000.
std::string hexSize(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Announces the full length whatever is sent afterwards. The tests that cut a body short use this:
// the head promises all of it, and only part follows.
std::string lengthHead(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// Sends data as chunks of at most `piece` bytes, without the last chunk.
Result<> sendChunks(UpstreamConn& conn, std::string_view data, size_t piece = 64 * kKiB) {
    // Empty data sends no chunk at all, which is right here: a chunk of size zero would tell the
    // reader that the body is over. The callers send that last chunk themselves when the body is
    // meant to be complete.
    for (size_t off = 0; off < data.size(); off += piece) {
        std::string_view part = data.substr(off, piece);
        // Size line, data and closing CRLF go out in a single send, so a remote that stops between
        // two calls stops on a chunk boundary. The case that closes between chunks depends on it.
        std::string frame = hexSize(part.size()) + "\r\n";
        frame.append(part).append("\r\n");
        if (auto sent = conn.send(frame); !sent) return sent;
    }
    return {};
}

// Sends data in pieces, so a large body never needs a second copy.
Result<> sendPieces(UpstreamConn& conn, std::string_view data, size_t piece = kMiB) {
    // Stops at the first failed send and hands the error up. The handlers mostly ignore it,
    // because a proxy that has gone away is what some tests bring about.
    for (size_t off = 0; off < data.size(); off += piece)
        if (auto sent = conn.send(data.substr(off, piece)); !sent) return sent;
    return {};
}

// Counts occurrences that do not overlap, as the search goes on behind each match. The needle must
// not be empty: the position would then not advance and the loop would not end.
size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Reads the resident memory of a process from the Linux proc file system, in KiB. It gives -1 when
// the status file cannot be opened or has no such line, for instance once the process is gone.
long vmRssKiB(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Counts the entries of the process's fd directory. Errors go to ec rather than being thrown: an
// unreadable directory counts as 0, and an error on the way ends the count early. The number is a
// snapshot of a running program, so callers poll it or allow some slack.
size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// ------------------------------------------------------------ answers

// Frames one HTTP/1.1 answer from bytes fed to it as they arrive, and
// digests the decoded body on the way, so even a large body is never held.
class ResponseParser {
public:
    explicit ResponseParser(bool keepBody = false) : keepBody_(keepBody) {}

    // Takes what it can from the front of buf; true once the answer ended.
    // Bytes beyond the answer stay in buf.
    Result<bool> feed(std::string& buf) {
        // step() moves pos over what it used, and the erase then drops exactly that, also when
        // step() failed. An incomplete head or chunk size line stays in buf and is looked at again
        // with the next bytes.
        size_t pos = 0;
        auto result = step(buf, pos);
        buf.erase(0, pos);
        if (!result) return std::unexpected(result.error());
        return done_;
    }

    // The connection ended: that completes a body delimited by the close
    // and cuts anything else short.
    void endOfStream() {
        if (done_) return;
        // Only a body without length or chunks is completed by the close. In the other states,
        // including a head that never came in full, the close means that something is lacking and
        // the answer counts as truncated.
        if (state_ == State::UntilClose) {
            done_ = true;
        } else {
            truncated_ = true;
        }
        ended_ = true;
    }

    bool headSeen() const { return state_ != State::Head; }
    // Complete and truncated are not opposites: while the answer is still arriving both are false.
    // A test that wants to know how an answer ended has to read until ended() holds first.
    bool complete() const { return done_ && !truncated_; }
    bool truncated() const { return truncated_; }
    bool ended() const { return done_ || ended_; }
    int status() const { return status_; }
    const HeaderPairs& headers() const { return headers_; }
    uint64_t bodySize() const { return bodySize_; }
    std::string digest() const { return sha_.hex(); }
    const std::string& body() const { return body_; }

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };

    // The single place where body bytes are counted, digested and, if asked for, kept, so that
    // size, digest and body describe the same decoded bytes without chunk framing.
    void take(std::string_view data) {
        sha_.update(data);
        bodySize_ += data.size();
        if (keepBody_) body_.append(data);
    }

    Result<> step(const std::string& buf, size_t& pos) {
        // Runs as long as there is input, so one call can pass through several states, such as a
        // head, its chunks and the trailer. It stops as soon as the answer is done, which leaves
        // later bytes for the caller to notice.
        while (!done_ && pos < buf.size()) {
            switch (state_) {
            case State::Head: {
                size_t end = buf.find("\r\n\r\n", pos);
                if (end == std::string::npos) {
                    // A head that is still incomplete is allowed to wait for more bytes, but only
                    // up to 64 KiB, so a peer that never sends the empty line yields an error
                    // rather than an ever growing buffer.
                    if (buf.size() - pos > 64 * kKiB) return Fail("answer head longer than 64 KiB");
                    return {};
                }
                auto head = testio::ParseHead(std::string_view(buf).substr(pos, end + 4 - pos));
                if (!head) return Wrap("answer head", head.error());
                pos = end + 4;
                std::string_view line = head->startLine;
                // The shortest line accepted, HTTP/1.1 200, has 12 characters. The code is then
                // taken from the three characters starting at offset 9.
                if (!line.starts_with("HTTP/1.") || line.size() < 12) return Fail("bad status line: " + head->startLine);
                status_ = std::atoi(std::string(line.substr(9, 3)).c_str());
                headers_ = std::move(head->headers);
                // These statuses have no body whatever their headers say, so the answer ends with
                // the head. Looking at the framing would have the parser wait for bytes that do
                // not come.
                if (status_ < 200 || status_ == 204 || status_ == 304) {
                    done_ = true;
                    break;
                }
                auto framing = testio::BodyFraming(headers_, testio::Framing::UntilClose);
                if (!framing) return Wrap("answer framing", framing.error());
                switch (framing->kind) {
                case testio::Framing::Length:
                    remaining_ = framing->length;
                    state_ = State::Length;
                    // An empty body has to be finished here: the loop only runs while input
                    // remains, so with no byte to follow, the Length state would not be entered
                    // and the answer would seem unfinished.
                    done_ = remaining_ == 0;
                    break;
                case testio::Framing::Chunked: state_ = State::ChunkSize; break;
                default: state_ = State::UntilClose; break;
                }
                break;
            }
            case State::Length:
            case State::ChunkData: {
                // Takes the smaller of what the body or chunk still lacks and what has arrived.
                // Both states share this step; they differ only in what follows once remaining_ is
                // zero: the end of the answer or the CRLF behind the chunk.
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size() - pos));
                take(std::string_view(buf).substr(pos, n));
                pos += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    if (state_ == State::Length) {
                        done_ = true;
                    } else {
                        state_ = State::ChunkEnd;
                    }
                }
                break;
            }
            case State::ChunkSize: {
                size_t eol = buf.find("\r\n", pos);
                if (eol == std::string::npos) return buf.size() - pos > 256 ? Fail("chunk size line too long") : Result<>{};
                std::string sizeText = buf.substr(pos, std::min(eol, buf.find(';', pos)) - pos);
                pos = eol + 2;
                // Checked by hand because the conversion below would accept signs, blanks and an
                // 0x prefix, and would throw on an empty text.
                if (sizeText.empty() || sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return Fail("bad chunk size line: " + sizeText);
                remaining_ = std::stoull(sizeText, nullptr, 16);
                // A size of zero is the last chunk, after which only trailer lines and an empty
                // line follow. Ending the answer here already would leave that empty line in the
                // buffer, to be taken for the start of the next answer.
                state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
                break;
            }
            case State::ChunkEnd:
                // The CRLF may be split over two reads; with only one byte there, wait for the
                // other.
                if (buf.size() - pos < 2) return {};
                if (buf.compare(pos, 2, "\r\n") != 0) return Fail("chunk data not followed by CRLF");
                pos += 2;
                state_ = State::ChunkSize;
                break;
            case State::Trailer: {
                size_t eol = buf.find("\r\n", pos);
                if (eol == std::string::npos) return {};
                // Trailer lines are skipped one by one, and the empty one ends the answer. After 0
                // CRLF CRLF the first line seen here is already empty; with a trailer field in
                // between it takes one more turn.
                done_ = eol == pos;
                pos = eol + 2;
                break;
            }
            case State::UntilClose:
                take(std::string_view(buf).substr(pos));
                pos = buf.size();
                break;
            }
        }
        return {};
    }

    bool keepBody_;
    State state_ = State::Head;
    bool done_ = false;
    bool ended_ = false;
    bool truncated_ = false;
    int status_ = 0;
    HeaderPairs headers_;
    // Bytes still expected of the whole body in the Length state, or of the current chunk in the
    // ChunkData state.
    uint64_t remaining_ = 0;
    uint64_t bodySize_ = 0;
    Sha256 sha_;
    std::string body_;
};

// One GET on a connection of its own, read as it arrives, so a test can act
// in the middle of a body (cut the remote off, kill the program, leave) and
// then see how the answer ended.
class StreamingGet {
public:
    // Connects and sends the request but reads nothing, so the caller decides how far the answer
    // is taken in. With keepBody the decoded bytes are held as well as digested, which the tests
    // need that compare a cut-off answer with the beginning of the body.
    static Result<std::unique_ptr<StreamingGet>> Start(int port, std::string_view path, bool keepBody = false) {
        auto fd = testio::ConnectLoopback(port, testio::After(kWait));
        if (!fd) return std::unexpected(fd.error());
        // The object owns the socket from here on, so a failed send below closes it through the
        // destructor. Plain new is used because the constructor is private and make_unique could
        // not reach it.
        std::unique_ptr<StreamingGet> get(new StreamingGet(*fd, keepBody));
        std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: reliability-test\r\n\r\n";
        if (auto sent = testio::SendAll(*fd, request, kWait); !sent) return Wrap("send request", sent.error());
        return get;
    }

    StreamingGet(const StreamingGet&) = delete;
    StreamingGet& operator=(const StreamingGet&) = delete;
    ~StreamingGet() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads until `until` holds for the answer so far, or the answer ended.
    Result<> readUntil(const std::function<bool(const ResponseParser&)>& until, std::chrono::milliseconds limit = kWait) {
        // One deadline covers the whole call, however many reads it takes, so a peer that sends a
        // byte now and then cannot stretch the wait.
        const auto deadline = testio::After(limit);
        for (;;) {
            // Parsing comes before reading: bytes left from an earlier call may already satisfy
            // the condition, and waiting for more could then run into the deadline. The condition
            // is checked after everything buffered is parsed, so more body bytes may have been
            // taken than were asked for.
            auto done = parser_.feed(reader_.buffered());
            if (!done) return std::unexpected(done.error());
            if (parser_.ended() || until(parser_)) return {};
            auto more = reader_.fill(deadline);
            if (!more) return Wrap("reading the answer (" + std::to_string(parser_.bodySize()) + " body bytes so far)",
                                   more.error());
            // The end of the stream is not an error at this level. The next turn of the loop finds
            // ended() true and returns success; whether the answer was whole is for the caller to
            // ask.
            if (!*more) parser_.endOfStream();
        }
    }
    Result<> readToEnd(std::chrono::milliseconds limit = kWait) {
        return readUntil([](const ResponseParser&) { return false; }, limit);
    }
    Result<> readBodyBytes(uint64_t n, std::chrono::milliseconds limit = kWait) {
        return readUntil([n](const ResponseParser& p) { return p.bodySize() >= n; }, limit);
    }

    const ResponseParser& answer() const { return parser_; }

    // Leaves with an RST, as a client that gave up or crashed.
    void reset() {
        if (fd_ < 0) return;
        testio::ResetAndClose(fd_);
        // The descriptor is already closed; forgetting it keeps the destructor from closing the
        // same number again, which could by then belong to another connection of this process.
        fd_ = -1;
    }

private:
    StreamingGet(int fd, bool keepBody) : fd_(fd), reader_(fd), parser_(keepBody) {}

    int fd_;
    testio::SocketReader reader_;
    ResponseParser parser_;
};

// The whole answer to one GET, with its body's digest.
struct Fetched {
    int status = 0;
    bool complete = false;
    uint64_t size = 0;
    std::string digest;
    std::string error;  // set when no answer could be read at all
};

Fetched fetchWhole(int port, std::string_view path) {
    Fetched got;
    auto get = StreamingGet::Start(port, path);
    if (!get) {
        got.error = get.error().text;
        return got;
    }
    // A failed read does not stop the copying below: the status, size and digest of what did
    // arrive are still returned next to the error and make a failed comparison easier to explain.
    if (auto read = (*get)->readToEnd(); !read) got.error = read.error().text;
    const ResponseParser& p = (*get)->answer();
    got.status = p.status();
    got.complete = p.complete();
    got.size = p.bodySize();
    got.digest = p.digest();
    return got;
}

// ------------------------------------------------------------ many connections

// What a request must bring back: status 200 and a body of this size and digest.
struct Wanted {
    // Connections hold pointers to these, so a Wanted has to stay where it is until the
    // LoadClient's run is over.
    std::string path;
    uint64_t size = 0;
    std::string digest;
};

struct LoadOutcome {
    size_t ok = 0;
    size_t failed = 0;
    size_t openAtOnce = 0;               // connections open when the first request went out
    std::vector<std::string> failures;   // the first few, to explain a failure
    // The counts are followed by at most ten reasons, as note() keeps no more, so a load test that
    // fails thousands of times still prints something readable.
    std::string summary() const {
        std::string text = std::to_string(ok) + " ok, " + std::to_string(failed) + " failed";
        for (const auto& f : failures) text += "\n  " + f;
        return text;
    }
};

// Many keep-alive connections driven by one thread through epoll. Every
// connection is opened before any request goes out, so all of them are open
// at once; then each works through its own list of requests one after the
// other and checks every answer.
class LoadClient {
public:
    explicit LoadClient(int port) : port_(port) {}
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;
    ~LoadClient() {
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        if (epoll_ >= 0) ::close(epoll_);
    }

    // A new connection, or an open one to carry the requests (taken over:
    // it is closed when its requests are done).
    void add(std::vector<const Wanted*> jobs, int connectedFd = -1) {
        Conn c;
        c.fd = connectedFd;
        c.jobs = std::move(jobs);
        c.state = connectedFd >= 0 ? State::Ready : State::Connecting;
        conns_.push_back(std::move(c));
    }

    // Runs in two phases. First all connections are established, with no request sent; then each
    // gets its first request and from there on moves itself forward through consume() and
    // startNext(). Each job ends up counted once, as ok or as failed, so the two numbers add up to
    // the jobs that were added. To be called once per object.
    LoadOutcome run(std::chrono::milliseconds limit) {
        const auto deadline = testio::After(limit);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            out_.failures.push_back("epoll_create1: " + ErrnoText(errno));
            for (auto& c : conns_) out_.failed += c.jobs.size();
            return out_;
        }
        size_t connecting = 0;
        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = conns_[i];
            if (c.state == State::Connecting) {
                c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (c.fd < 0) {
                    failRest(c, "socket: " + ErrnoText(errno));
                    continue;
                }
                int one = 1;
                ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                sockaddr_in addr = testio::LoopbackAddress(port_);
                if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                    failRest(c, "connect: " + ErrnoText(errno));
                    continue;
                }
                ++connecting;
            }
            epoll_event ev{};
            // A connection that was handed over open asks for no events yet. It waits like the
            // fresh ones until the requests start.
            ev.events = c.interest = c.state == State::Connecting ? uint32_t{EPOLLOUT} : 0u;
            ev.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        }

        std::vector<epoll_event> events(1024);
        bool started = false;
        for (;;) {
            // Reached once no handshake is outstanding, whether they succeeded or failed. Failed
            // connections are Done by then and are not counted as open.
            if (!started && connecting == 0) {
                started = true;
                // Counted in a loop of its own, before anything is sent: startNext() turns Ready
                // into Busy, or into Done if a send fails, so one common loop would count a
                // connection that may be closed before the next is looked at.
                for (auto& c : conns_)
                    if (c.state == State::Ready) ++out_.openAtOnce;
                for (auto& c : conns_)
                    if (c.state == State::Ready) startNext(c);
            }
            if (started && active() == 0) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testio::Clock::now());
            if (left <= 0ms) break;
            // The remaining time was cut to whole milliseconds, so one is added; otherwise the
            // last fraction would be spent in calls with a timeout of zero. No wait lasts longer
            // than a second.
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
            if (n < 0 && errno != EINTR) {
                out_.failures.push_back("epoll_wait: " + ErrnoText(errno));
                break;
            }
            for (int e = 0; e < n; ++e) {
                Conn& c = conns_[events[e].data.u64];
                const uint32_t ev = events[e].events;
                if (c.state == State::Connecting) {
                    // The first event on a connecting socket settles the attempt either way, so
                    // the count goes down before the outcome is known. If a failure were not
                    // counted, the second phase would never start.
                    --connecting;
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        failRest(c, "connect: " + ErrnoText(err));
                    } else {
                        c.state = State::Ready;
                        // Without this the socket would keep reporting that it can be written to,
                        // and the loop would spin while the other connections are still being set
                        // up.
                        setInterest(c, 0);
                    }
                    continue;
                }
                if (c.state != State::Busy) continue;
                if (ev & EPOLLOUT) flush(c);
                // The state is checked again because flush() may just have failed and closed the
                // connection. Hang-up and error also lead to receive(), so that the last bytes are
                // read before the connection is given up.
                if (c.state == State::Busy && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) receive(c);
            }
        }
        // What is left here ran out of time or was interrupted by a failing epoll_wait. Its open
        // jobs are counted as failed, so the sum of the outcome still matches.
        for (auto& c : conns_)
            if (c.state != State::Done) failRest(c, "no answer within " + std::to_string(limit.count()) + " ms");
        return out_;
    }

private:
    enum class State { Connecting, Ready, Busy, Done };
    struct Conn {
        int fd = -1;
        State state = State::Connecting;
        std::vector<const Wanted*> jobs;
        // Index of the job whose answer is awaited. check() moves it on, so jobs before it are
        // settled and jobs from it on are not.
        size_t next = 0;
        std::string out;
        size_t outOff = 0;
        std::string in;
        std::optional<ResponseParser> parser;
        uint32_t interest = 0;
    };

    size_t active() const {
        size_t n = 0;
        for (const auto& c : conns_) n += c.state != State::Done;
        return n;
    }

    void note(std::string text) {
        if (out_.failures.size() < 10) out_.failures.push_back(std::move(text));
    }

    // Gives up a connection and all of its unsettled jobs, including the one in progress. With 20
    // jobs and next at 7 this adds 13 failures but a single note. With nothing left to ask for it
    // only closes.
    void failRest(Conn& c, const std::string& why) {
        if (c.next < c.jobs.size()) {
            out_.failed += c.jobs.size() - c.next;
            note(c.jobs[c.next]->path + ": " + why);
        }
        c.next = c.jobs.size();
        close(c);
    }

    void close(Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.state = State::Done;
    }

    void setInterest(Conn& c, uint32_t events) {
        // Avoids a system call when nothing changes, which is the usual case: a request mostly
        // fits into the socket buffer at once, so a keep-alive connection stays at EPOLLIN from
        // answer to answer.
        if (c.interest == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        c.interest = events;
    }

    void startNext(Conn& c) {
        // All jobs are settled, and the client closes the connection. The Done state is what lets
        // active() drop to zero and run() return.
        if (c.next == c.jobs.size()) {
            close(c);
            return;
        }
        c.state = State::Busy;
        c.out = "GET " + c.jobs[c.next]->path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                "\r\nUser-Agent: reliability-test\r\n\r\n";
        c.outOff = 0;
        // A new parser for each answer, since size, digest and state belong to one answer only.
        c.parser.emplace();
        // Sends right away instead of waiting for a writable event. That can fail and close the
        // connection, so callers have to look at the state afterwards, as consume() does.
        flush(c);
    }

    void flush(Conn& c) {
        while (c.outOff < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
            if (n > 0) {
                c.outOff += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                failRest(c, "send: " + ErrnoText(errno));
                return;
            }
        }
        // Reading stays enabled even while part of the request is unsent, so an early answer or a
        // close is noticed. Writing is only asked for while there is something to write, as an
        // idle socket is nearly always writable.
        setInterest(c, c.outOff < c.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }

    void receive(Conn& c) {
        char buf[64 * 1024];
        // A bounded share per wake-up: one fast connection must not starve
        // the others into stalls long enough for a remote to give up.
        for (size_t taken = 0; taken < 4 * sizeof buf;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                taken += static_cast<size_t>(n);
                c.in.append(buf, static_cast<size_t>(n));
                // False means the connection is closed, so neither the descriptor nor the parser
                // may be used after it.
                if (!consume(c)) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The proxy closed the connection: only a close-delimited body
            // may end that way, and nothing may be left to ask for.
            const std::string why = n == 0 ? "connection closed by the proxy" : "recv: " + ErrnoText(errno);
            // The parser exists only while an answer is awaited. The close is reported to it
            // first, because for a body without length or chunks this is the regular end and the
            // answer still has to be checked.
            if (c.parser) {
                c.parser->endOfStream();
                if (c.parser->complete()) {
                    check(c);
                } else {
                    failRest(c, why + " after " + std::to_string(c.parser->bodySize()) + " body bytes");
                    return;
                }
            }
            // A close-delimited answer may have been fine, but jobs that were to follow on the
            // same connection can no longer be sent and count as failed.
            if (c.next < c.jobs.size()) {
                failRest(c, why);
            } else {
                close(c);
            }
            return;
        }
    }

    // Feeds what arrived to the answer in progress; false once the
    // connection is finished with.
    bool consume(Conn& c) {
        auto done = c.parser->feed(c.in);
        if (!done) {
            failRest(c, done.error().text);
            return false;
        }
        if (!*done) return true;
        check(c);
        // Only one request is outstanding at a time, so nothing may follow its answer. Extra bytes
        // mean that the answer was longer than its framing said, and the following answers could
        // not be told apart from them.
        if (!c.in.empty()) {
            failRest(c, "unexpected bytes after an answer");
            return false;
        }
        startNext(c);
        // startNext() may have closed the connection, either because the list is finished or
        // because sending failed. Only a Busy one is worth reading from again.
        return c.state == State::Busy;
    }

    // Settles the job in progress and moves to the next. A wrong answer fails only this job: its
    // framing was sound, so the connection can go on. Status, size and digest are compared in this
    // order, so the note names the plainest difference.
    void check(Conn& c) {
        const Wanted& want = *c.jobs[c.next];
        const ResponseParser& got = *c.parser;
        std::string problem;
        if (got.status() != 200) {
            problem = "status " + std::to_string(got.status());
        } else if (got.bodySize() != want.size) {
            problem = std::to_string(got.bodySize()) + " body bytes, want " + std::to_string(want.size);
        } else if (got.digest() != want.digest) {
            problem = "body digest " + got.digest() + ", want " + want.digest;
        }
        if (problem.empty()) {
            ++out_.ok;
        } else {
            ++out_.failed;
            note(want.path + ": " + problem);
        }
        ++c.next;
        // Marks that no answer is in progress. receive() would otherwise report a later close to a
        // parser whose answer has been settled already.
        c.parser.reset();
    }

    int port_;
    int epoll_ = -1;
    std::vector<Conn> conns_;
    LoadOutcome out_;
};

// A remote for the load tests: one epoll thread serving any number of
// keep-alive connections from a fixed catalogue (200 with the item's body,
// 404 for anything else), so a thousand concurrent fetches need no thousand
// threads. It never closes a connection itself.
class LoadUpstream {
public:
    struct Item {
        std::string body;
        bool chunked = false;
    };
    using Catalogue = std::unordered_map<std::string, Item>;

    // Gets the listener, the wake-up descriptor and epoll ready and starts the thread last, since
    // loop() uses them without a lock. If listening fails the port stays 0 and no thread runs; the
    // tests check the port before they go on.
    explicit LoadUpstream(std::shared_ptr<const Catalogue> catalogue) : catalogue_(std::move(catalogue)) {
        auto listening = testio::ListenLoopback(0, 4096);
        if (!listening) {
            ADD_FAILURE() << "load upstream: " << listening.error().text;
            return;
        }
        listenFd_ = listening->first;
        port_ = listening->second;
        // Lets the destructor end the loop, which waits without a timeout and would not notice a
        // flag.
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &ev);
        ev.data.fd = wakeFd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
        thread_ = std::thread([this] { loop(); });
    }
    LoadUpstream(const LoadUpstream&) = delete;
    LoadUpstream& operator=(const LoadUpstream&) = delete;
    ~LoadUpstream() {
        // The thread is stopped before a descriptor is closed. conns_ is not locked, and a number
        // closed while the loop still uses it could be given out again.
        if (thread_.joinable()) {
            uint64_t one = 1;
            ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
            (void)ignored;
            thread_.join();
        }
        for (auto& [fd, conn] : conns_) ::close(fd);
        for (int fd : {listenFd_, wakeFd_, epoll_})
            if (fd >= 0) ::close(fd);
    }

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // Returns a copy made under the lock, as the loop thread may be counting at the same time.
    // Queries are cut from the paths, and requests answered with 404 are included.
    std::unordered_map<std::string, size_t> requestCounts() const {
        std::lock_guard lock(mu_);
        return counts_;
    }
    size_t requestCount() const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& [path, count] : counts_) n += count;
        return n;
    }

private:
    struct Conn {
        std::string in;
        std::string out;
        // Start of the unsent part of out. Sent bytes are not erased each time; the buffer is
        // cleared once everything has gone, so a large body is not moved in memory after each
        // partial send.
        size_t outOff = 0;
        bool wantsOut = false;
    };

    void loop() {
        std::vector<epoll_event> events(512);
        for (;;) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                ADD_FAILURE() << "load upstream: epoll_wait: " << ErrnoText(errno);
                return;
            }
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                if (fd == wakeFd_) return;
                if (fd == listenFd_) {
                    acceptAll();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it == conns_.end()) continue;
                // The descriptor is closed and its entry erased together. The kernel may give the
                // same number to the next accepted connection, whose emplace would have no effect
                // while an old entry was still there.
                if (!serve(fd, it->second, events[e].events)) {
                    ::close(fd);
                    conns_.erase(it);
                }
            }
        }
    }

    void acceptAll() {
        // Accepts until the queue is empty, so a burst of connections needs one wake-up rather
        // than one each.
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // The listener stays readable; give descriptors time to come back.
                    ADD_FAILURE() << "load upstream: accept: " << ErrnoText(errno);
                    std::this_thread::sleep_for(10ms);
                }
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            // A request may have arrived already. It is not missed: the descriptor is watched
            // level-triggered and is reported on the next wait.
            conns_.emplace(fd, Conn{});
        }
    }

    // False once the connection is to be closed.
    bool serve(int fd, Conn& c, uint32_t events) {
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buf[16 * 1024];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c.in.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // Either the proxy closed the connection or it broke. Unsent answers are dropped
                // with it.
                return false;
            }
            // Requests from the proxy carry no body: each ends with its head.
            for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos; c.in.erase(0, end + 4)) {
                std::string_view line = std::string_view(c.in).substr(0, c.in.find("\r\n"));
                size_t sp1 = line.find(' ');
                size_t sp2 = line.find(' ', sp1 + 1);
                // The middle word of the request line: from GET /a?x HTTP/1.1 this takes /a?x, and
                // the catalogue is then asked for /a. Answers are appended to out in the order of
                // the requests, so several heads that came in one read are answered correctly too.
                std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
                answer(target.substr(0, target.find('?')), c.out);
            }
        }
        while (c.outOff < c.out.size()) {
            ssize_t n = ::send(fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
            if (n > 0) {
                c.outOff += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return false;
            }
        }
        if (c.outOff == c.out.size()) {
            c.out.clear();
            c.outOff = 0;
        }
        // out was cleared above if everything had been sent, so a buffer that is not empty means
        // that the socket was full. The registration is changed only when this differs from last
        // time.
        const bool wantsOut = !c.out.empty();
        if (wantsOut != c.wantsOut) {
            epoll_event ev{};
            ev.events = wantsOut ? EPOLLIN | EPOLLOUT : uint32_t{EPOLLIN};
            ev.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            c.wantsOut = wantsOut;
        }
        return true;
    }

    void answer(const std::string& path, std::string& out) {
        {
            // Guards the counters alone, which the test's thread reads. The catalogue needs no
            // lock, since it is not changed while the thread runs.
            std::lock_guard lock(mu_);
            ++counts_[path];
        }
        auto found = catalogue_->find(path);
        if (found == catalogue_->end()) {
            out += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        const Item& item = found->second;
        if (!item.chunked) {
            out += lengthHead(item.body.size());
            out += item.body;
            return;
        }
        out += kChunkedHead;
        // Two chunks, so the relay sees a body arrive in more than one frame.
        const size_t half = item.body.size() / 2;
        for (std::string_view part : {std::string_view(item.body).substr(0, half), std::string_view(item.body).substr(half)}) {
            // A one-byte body has an empty first half. Sent as a chunk, its size line would be 0
            // and end the body before the byte had been sent. For an empty body both halves are
            // skipped and only the closing chunk goes out.
            if (part.empty()) continue;
            out += hexSize(part.size()) + "\r\n";
            out += part;
            out += "\r\n";
        }
        out += "0\r\n\r\n";
    }

    std::shared_ptr<const Catalogue> catalogue_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int epoll_ = -1;
    int port_ = 0;
    // The map keeps its elements in place when it grows, so accepting connections does not disturb
    // the ones already there.
    std::unordered_map<int, Conn> conns_;  // touched by the loop thread only
    mutable std::mutex mu_;
    std::unordered_map<std::string, size_t> counts_;
    std::thread thread_;
};

// Opens n connections to port and returns them once every one is
// established, a batch at a time so the listener's backlog never overflows
// into dropped handshakes.
Result<std::vector<int>> openIdleConnections(int port, size_t n, std::chrono::milliseconds limit) {
    const auto deadline = testio::After(limit);
    std::vector<int> fds;
    fds.reserve(n);
    // Closes what has been opened so far, so the caller gets either all n connections or none. A
    // new socket is added to fds before its connect, which is why a failed connect is covered as
    // well.
    auto fail = [&](std::string why) {
        for (int fd : fds) ::close(fd);
        return Fail("after " + std::to_string(fds.size()) + " connections: " + why);
    };
    constexpr size_t kBatch = 500;
    while (fds.size() < n) {
        std::vector<pollfd> batch;
        for (size_t i = 0; i < kBatch && fds.size() < n; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket: " + ErrnoText(errno));
            fds.push_back(fd);
            sockaddr_in addr = testio::LoopbackAddress(port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
                return fail("connect: " + ErrnoText(errno));
            batch.push_back({fd, POLLOUT, 0});
        }
        // The next batch starts only when this one is fully established, so at most 500 handshakes
        // are under way at a time. For 10000 connections that makes 20 batches.
        size_t pending = batch.size();
        while (pending > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testio::Clock::now());
            if (left <= 0ms) return fail("timed out connecting");
            int ready = ::poll(batch.data(), batch.size(), static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR) return fail("poll: " + ErrnoText(errno));
            for (auto& p : batch) {
                if (p.fd < 0 || p.revents == 0) continue;
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) return fail("connect: " + ErrnoText(err));
                // Only the poll entry is blanked; the descriptor itself stays open in fds. The
                // entry is also skipped by the check above, so a connection is not counted down
                // twice.
                p.fd = -1;  // poll skips it from now on
                --pending;
            }
        }
    }
    return fds;
}

// A one-shot signal from the test's thread to a remote's handler thread.
class Gate {
public:
    // Opening is final: a thread that calls wait() afterwards returns at once. It therefore does
    // not matter whether the test or the remote's handler gets there first.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // False means that the time ran out. The flag is tested under the lock, so neither a spurious
    // wake-up nor an open() just before the wait is mistaken.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// ------------------------------------------------------------ the fixture

class ReliabilityTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Replacing the object stops the program before its working directory is unmounted. Both
        // have to happen here, as the members are destroyed later and work_ then removes a plain
        // directory.
        proxy_ = RunningProxy{};
        if (mounted_ && ::umount2(work_.path().c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << work_.path() << ": " << ErrnoText(errno);
    }

    // Starts the program over work_'s cache directory (stopping a running one
    // first), forwarding to the remote on remotePort.
    // Its metrics show the requests in flight, whose access-log lines wait
    // for their end.
    void startProxy(int remotePort) {
        // The old program has to be gone before a new one is started over the same cache
        // directory. Each start also begins a new standard output, so after a restart the log
        // functions see only the new program's lines.
        proxy_ = RunningProxy{};
        remotePort_ = remotePort;
        auto started = StartProxyWithMetrics(work_, remotePort, metricsPort_, {}, kWait);
        // A failed ASSERT leaves only this function. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, since the test would otherwise go on with no program running.
        ASSERT_TRUE(started) << started.error().text;
        proxy_ = std::move(*started);
    }
    size_t missesInFlight() const { return RequestsInFlight(metricsPort_, proxy_.port, "miss"); }
    // The program killed and started anew over the same cache directory.
    void restartProxy() { startProxy(remotePort_); }

    int port() const { return proxy_.port; }
    pid_t pid() const { return proxy_.process->pid(); }
    std::string remote() const { return "127.0.0.1:" + std::to_string(remotePort_); }

    // The access-log lines of the requests for path so far, each as
    // "MODE -> OUTCOME" ("cache miss -> 200"), once at least `count` of them
    // are complete. For requests made one at a time: the halves of
    // concurrent lines interleave.
    std::vector<std::string> logFor(std::string_view path, size_t count = 1) {
        // The tail holds the remote, the whole path and the arrow, so a path that merely begins
        // the same way does not match. From a line GET (cache miss): REMOTE/a -> 200 the function
        // returns cache miss -> 200 when asked for /a.
        const std::string tail = "): " + remote() + std::string(path) + " -> ";
        const auto deadline = testio::After(kWait);
        for (;;) {
            const std::string log = proxy_.process->stdoutText();
            std::vector<std::string> found;
            for (size_t at = log.find("GET ("); at != std::string::npos; at = log.find("GET (", at + 1)) {
                const size_t modeEnd = log.find("): ", at);
                if (modeEnd == std::string::npos || log.compare(modeEnd, tail.size(), tail) != 0) continue;
                const size_t start = modeEnd + tail.size();
                const size_t eol = log.find('\n', start);
                // The last line has begun but is not complete, so its outcome would be cut off. It
                // is left for the next look at the log.
                if (eol == std::string::npos) break;
                found.push_back(log.substr(at + 5, modeEnd - at - 5) + " -> " + log.substr(start, eol - start));
            }
            // At the deadline whatever was found is returned, without an error of its own. The
            // caller's comparison then fails and shows the lines that were there.
            if (found.size() >= count || testio::Clock::now() >= deadline) return found;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The line of the one request for path, "" if there is none.
    std::string lineFor(std::string_view path) {
        auto all = logFor(path);
        // logFor() waits for one line at least; this check also catches a second one. It fits only
        // paths requested once since the program was started.
        EXPECT_EQ(all.size(), 1u) << "log lines for " << path << " in:\n" << proxy_.process->stdoutText();
        return all.empty() ? "" : all.back();
    }

    std::vector<std::string> cacheEntries() const {
        auto names = work_.listDir("cache");
        EXPECT_TRUE(names) << names.error().text;
        return names.value_or(std::vector<std::string>{});
    }
    std::string cachedDigest(std::string_view path) const {
        auto content = work_.readFile("cache/" + keyOf(path));
        // Without a file the result is a sentence that cannot equal a digest, so the comparison
        // fails and shows the reason at the same time.
        return content ? digestOf(*content) : "no cache file: " + content.error().text;
    }

    // The whole body in a complete 200 answer, the wanted log line, and the
    // same body in the cache file.
    void expectServedWholeAndStored(const std::string& path, const std::string& digest, std::string_view line) {
        Fetched got = fetchWhole(port(), path);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.digest, digest);
        // The log line is awaited before the cache file is read: the client can have its last byte
        // before the program is done with the request.
        EXPECT_EQ(lineFor(path), line);
        EXPECT_EQ(cachedDigest(path), digest);
    }

    TempDir work_;
    FakeUpstream upstream_;
    RunningProxy proxy_;
    int remotePort_ = 0;
    int metricsPort_ = 0;
    bool mounted_ = false;
};

// ------------------------------------------------------------ remotes that break off

enum class Ending {
    Reset,               // an RST after part of a body with Content-Length
    CloseShortOfLength,  // a FIN after part of a body with Content-Length
    CloseBetweenChunks,  // a FIN after whole chunks, without the last chunk
    CloseInsideChunk,    // a FIN in the middle of a chunk's data
    CloseWithoutLength,  // no length, no chunks: the FIN ends the body, which is complete
};

// Sends the head and the first quarter of body, waits until the test has
// seen body bytes reach its client, then ends the answer as told.
void answerAndEnd(UpstreamConn& conn, Ending how, std::string_view body, Gate& gate) {
    // The first part is a quarter, 1 MiB of the 4 MiB body used, which in the chunked cases makes
    // 16 whole chunks of 64 KiB.
    const std::string_view first = body.substr(0, body.size() / 4);
    const std::string_view rest = body.substr(first.size());
    Result<> sent;
    switch (how) {
    case Ending::Reset:
    case Ending::CloseShortOfLength:
        sent = conn.send(lengthHead(body.size()));
        if (sent) sent = sendPieces(conn, first);
        break;
    case Ending::CloseBetweenChunks:
    case Ending::CloseInsideChunk:
        sent = conn.send(kChunkedHead);
        if (sent) sent = sendChunks(conn, first);
        break;
    case Ending::CloseWithoutLength:
        sent = conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        if (sent) sent = sendPieces(conn, first);
        break;
    }
    // The answer is cut only after the client has body bytes. An earlier cut could reach the
    // program before it had passed on the head, which would be a different fault from the one
    // under test.
    if (!sent || !gate.wait(kWait)) {
        conn.close();
        return;
    }
    switch (how) {
    case Ending::Reset: conn.reset(); return;
    case Ending::CloseShortOfLength:
    case Ending::CloseBetweenChunks: break;
    case Ending::CloseInsideChunk: {
        // Announces 65536 bytes and sends 32768 of them, so the close falls into the chunk's data
        // rather than between two chunks.
        std::string frame = hexSize(64 * kKiB) + "\r\n";
        frame.append(rest.substr(0, 32 * kKiB));
        (void)conn.send(frame);
        break;
    }
    case Ending::CloseWithoutLength: (void)sendPieces(conn, rest); break;
    }
    // All endings but the reset arrive here. The same orderly close completes the body that has no
    // length and cuts the other three short.
    conn.close();
}

TEST_F(ReliabilityTest, RemoteEndingMidBodyLeavesNothingCachedUnlessTheBodyWasComplete) {
    struct Case {
        const char* name;
        Ending ending;
        bool complete;
    };
    const Case cases[] = {
        {"reset", Ending::Reset, false},
        {"close-short-of-length", Ending::CloseShortOfLength, false},
        {"close-between-chunks", Ending::CloseBetweenChunks, false},
        {"close-inside-chunk", Ending::CloseInsideChunk, false},
        {"close-without-length", Ending::CloseWithoutLength, true},
    };
    const std::string body = RandomBody(1, 4 * kMiB);
    const std::string digest = digestOf(body);
    auto pathOf = [](const Case& c) { return "/debian/pool/main/c/cut/" + std::string(c.name) + "_1.0_amd64.deb"; };
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));

    std::set<std::string> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathOf(c);
        // Shared between the test and the handler, which runs on a thread of the remote and may
        // still hold the gate when this turn of the loop is over.
        auto gate = std::make_shared<Gate>();
        upstream_.setHandler([&body, how = c.ending, gate](const UpstreamRequest&, UpstreamConn& conn) {
            answerAndEnd(conn, how, body, *gate);
        });
        auto get = StreamingGet::Start(port(), path, /*keepBody=*/true);
        ASSERT_TRUE(get) << get.error().text;
        auto first = (*get)->readBodyBytes(1);
        // Opened before the read is checked: if that check ends the test, the handler is not left
        // waiting for its full time limit.
        gate->open();
        ASSERT_TRUE(first) << first.error().text;
        auto rest = (*get)->readToEnd();
        ASSERT_TRUE(rest) << rest.error().text;

        const ResponseParser& got = (*get)->answer();
        EXPECT_EQ(got.status(), 200);
        if (c.complete) {
            EXPECT_TRUE(got.complete());
            EXPECT_EQ(got.digest(), digest);
            EXPECT_EQ(lineFor(path), "cache miss -> 200");
            stored.insert(keyOf(path));
            EXPECT_EQ(cachedDigest(path), digest);
        } else {
            // The core of the case: the client must be able to tell that bytes are lacking. A
            // proxy that ended its own chunks or connection neatly would pass a partial file off
            // as a whole one.
            EXPECT_TRUE(got.truncated()) << "the client was handed a complete-looking answer of "
                                         << got.bodySize() << " of " << body.size() << " bytes";
            EXPECT_LT(got.bodySize(), body.size());
            EXPECT_TRUE(got.body() == std::string_view(body).substr(0, got.body().size()))
                << "the bytes relayed before the cut are not the remote's";
            std::string line = lineFor(path);
            // Only the start of the line is compared, as the rest is the error text, which differs
            // between the endings.
            EXPECT_TRUE(line.starts_with("cache miss -> failed to copy: ")) << line;
        }
        // Nothing but complete bodies, and no temporary file left behind.
        auto entries = cacheEntries();
        // The set grows only with complete bodies, so each turn also shows that the cut-off
        // answers before it have left nothing behind since.
        EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), stored);
    }

    // A new start reads the cache directory afresh: what was cut off is a
    // miss that the remote, behaving now, answers in full.
    upstream_.setHandler([&body](const UpstreamRequest&, UpstreamConn& conn) {
        if (conn.send(lengthHead(body.size()))) (void)sendPieces(conn, body);
    });
    ASSERT_NO_FATAL_FAILURE(restartProxy());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Of the five paths only the one without a length was stored, so it is the only hit. The
        // other four are fetched again, and all five files are there afterwards.
        expectServedWholeAndStored(pathOf(c), digest, c.complete ? "cache hit -> 200" : "cache miss -> 200");
    }
    EXPECT_EQ(cacheEntries().size(), std::size(cases));
}

TEST_F(ReliabilityTest, RemoteStallingMidBodyThenGoingOnIsStoredWhole) {
    struct Case {
        const char* name;
        bool chunked;
    };
    const Case cases[] = {{"length", false}, {"chunked", true}};
    const std::string body = RandomBody(2, 4 * kMiB);
    const std::string digest = digestOf(body);
    upstream_.setHandler([&body](const UpstreamRequest& req, UpstreamConn& conn) {
        // The two cases share one handler and are told apart by the case name, which is part of
        // the requested path.
        const bool chunked = req.target.find("chunked") != std::string::npos;
        const std::string_view all = body;
        const std::string_view first = all.substr(0, all.size() / 2), rest = all.substr(first.size());
        if (chunked) {
            // Two seconds of silence after half the body. The program has to take this for a slow
            // remote, not for the end of the answer; sleepFor() giving false ends the handler
            // early.
            if (!conn.send(kChunkedHead) || !sendChunks(conn, first) || !conn.sleepFor(2s)) return;
            if (sendChunks(conn, rest)) (void)conn.send("0\r\n\r\n");
        } else {
            if (!conn.send(lengthHead(all.size())) || !sendPieces(conn, first) || !conn.sleepFor(2s)) return;
            (void)sendPieces(conn, rest);
        }
    });
    auto pathOf = [](const Case& c) { return "/debian/pool/main/s/stall/" + std::string(c.name) + "_1.0_all.deb"; };
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectServedWholeAndStored(pathOf(c), digest, "cache miss -> 200");
    }

    ASSERT_NO_FATAL_FAILURE(restartProxy());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathOf(c);
        Fetched got = fetchWhole(port(), path);
        EXPECT_EQ(got.digest, digest);
        EXPECT_EQ(lineFor(path), "cache hit -> 200");
    }
    // Two requests for two paths over both runs: the answers after the restart came from the cache
    // alone.
    EXPECT_EQ(upstream_.requestCount(), std::size(cases));
}

// ------------------------------------------------------------ clients that leave

TEST_F(ReliabilityTest, ClientLeavingMidMissStoresNothingAndTheProxyGoesOn) {
    const std::string path = "/debian/pool/main/l/leave/leave_1.0_amd64.deb";
    const std::string body = RandomBody(3, 32 * kMiB);
    const std::string digest = digestOf(body);
    auto gate = std::make_shared<Gate>();
    upstream_.setHandler([&body, gate](const UpstreamRequest&, UpstreamConn& conn) {
        const std::string_view all = body;
        // With 1 MiB sent and 31 held back, the miss cannot be finished when the client leaves.
        // The program is bound to meet the closed connection while it still has data to pass on.
        if (!conn.send(lengthHead(all.size())) || !sendPieces(conn, all.substr(0, kMiB))) return;
        // The rest only once the client is gone, so the proxy has to write to it.
        if (gate->wait(kWait)) (void)sendPieces(conn, all.substr(kMiB));
    });
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));

    auto get = StreamingGet::Start(port(), path);
    ASSERT_TRUE(get) << get.error().text;
    auto first = (*get)->readBodyBytes(1);
    (*get)->reset();
    // Opened after the reset, so the rest of the body is sent towards a client that is already
    // gone.
    gate->open();
    ASSERT_TRUE(first) << first.error().text;

    std::string line = lineFor(path);
    EXPECT_TRUE(line.starts_with("cache miss -> failed to copy: ")) << line;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // Still serving: the same path again is a miss, stored in full this time.
    upstream_.serveFiles({{path, body}});
    Fetched again = fetchWhole(port(), path);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.digest, digest);
    // The second request has to be a miss again. A hit here would mean that the part fetched for
    // the first client had been kept as if it were the whole.
    EXPECT_EQ(logFor(path, 2), (std::vector<std::string>{line, "cache miss -> 200"}));
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{keyOf(path)});
    EXPECT_EQ(cachedDigest(path), digest);

    ASSERT_NO_FATAL_FAILURE(restartProxy());
    Fetched hit = fetchWhole(port(), path);
    EXPECT_EQ(hit.digest, digest);
    EXPECT_EQ(lineFor(path), "cache hit -> 200");
}

TEST_F(ReliabilityTest, ClientLeavingMidHitLeavesTheFileIntact) {
    const std::string path = "/debian/pool/main/l/leave/stay_1.0_amd64.deb";
    // The body has to be far larger than what the socket buffers take. A small one could be handed
    // to the kernel in full before the reset arrives, and the request would then be logged as a
    // success.
    const std::string body = RandomBody(4, 32 * kMiB);
    const std::string digest = digestOf(body);
    upstream_.serveFiles({{path, body}});
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));
    Fetched miss = fetchWhole(port(), path);
    ASSERT_EQ(miss.digest, digest);
    ASSERT_EQ(lineFor(path), "cache miss -> 200");

    auto get = StreamingGet::Start(port(), path);
    ASSERT_TRUE(get) << get.error().text;
    auto first = (*get)->readBodyBytes(1);
    (*get)->reset();
    ASSERT_TRUE(first) << first.error().text;
    auto lines = logFor(path, 2);
    // An empty text stands in if the second line never came, so the check below fails rather than
    // reading past the end of the vector.
    std::string line = lines.size() == 2 ? lines[1] : "";
    EXPECT_TRUE(line.starts_with("cache hit -> failed to copy: ")) << line;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{keyOf(path)});
    EXPECT_EQ(cachedDigest(path), digest);

    Fetched hit = fetchWhole(port(), path);
    EXPECT_EQ(hit.digest, digest);
    EXPECT_EQ(logFor(path, 3), (std::vector<std::string>{"cache miss -> 200", line, "cache hit -> 200"}));

    ASSERT_NO_FATAL_FAILURE(restartProxy());
    Fetched afterRestart = fetchWhole(port(), path);
    EXPECT_EQ(afterRestart.digest, digest);
    EXPECT_EQ(lineFor(path), "cache hit -> 200");
    // One request in all: neither the broken hit nor the two after it, one of them in a new
    // process, made the program ask the remote again.
    EXPECT_EQ(upstream_.requestCount(), 1u);
}

// ------------------------------------------------------------ concurrent misses of one key

TEST_F(ReliabilityTest, ConcurrentMissesOfOneLargeKeyAllGetTheWholeBody) {
    constexpr size_t kClients = 16;
    const std::string path = "/debian/pool/main/b/big/big_1.0_amd64.deb";
    const std::string body = RandomBody(5, 64 * kMiB);
    const Wanted want{path, body.size(), digestOf(body)};
    upstream_.setHandler([this, &body, &path](const UpstreamRequest&, UpstreamConn& conn) {
        // Held back until every client's miss has reached the proxy, so the
        // sixteen clients really overlap.
        for (auto deadline = testio::After(kWait);
             missesInFlight() < kClients && testio::Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        if (conn.send(lengthHead(body.size()))) (void)sendPieces(conn, body);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));

    LoadClient clients(port());
    for (size_t i = 0; i < kClients; ++i) clients.add({&want});
    // The limit covers 16 bodies of 64 MiB, 1 GiB in total, which this one thread receives and
    // digests, besides the time the remote holds back.
    LoadOutcome result = clients.run(240s);
    EXPECT_EQ(result.ok, kClients) << result.summary();
    EXPECT_EQ(result.failed, 0u) << result.summary();

    std::string log;
    for (auto deadline = testio::After(kWait); testio::Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        log = proxy_.process->stdoutText();
        // Waits for the line endings instead of calling logFor(), because the lines of requests
        // that end together may be mixed. Counting heads and outcomes separately works whatever
        // the order.
        if (countOf(log, "200\n") >= kClients) break;
    }
    EXPECT_EQ(countOf(log, "GET (cache miss): " + remote() + path + " -> "), kClients);
    EXPECT_EQ(countOf(log, "200\n"), kClients);
    // The same number as the misses of this path, so there is no further line of another kind,
    // such as a hit.
    EXPECT_EQ(countOf(log, "GET ("), kClients);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{keyOf(path)});
    EXPECT_EQ(cachedDigest(path), want.digest);

    ASSERT_NO_FATAL_FAILURE(restartProxy());
    Fetched hit = fetchWhole(port(), path);
    EXPECT_EQ(hit.digest, want.digest);
    EXPECT_EQ(lineFor(path), "cache hit -> 200");
}

// ------------------------------------------------------------ the program killed mid-miss

TEST_F(ReliabilityTest, KilledMidMissRestartsWithAMissOrACompleteHit) {
    struct Case {
        const char* name;
        size_t killAfter;  // body bytes the client has when the program is killed
    };
    constexpr size_t kSize = 16 * kMiB;
    // The last case kills the program when the client has the whole body, which may be just before
    // or just after the file gets its final name. Both results are accepted below, provided the
    // file is whole.
    const Case cases[] = {{"early", kMiB}, {"halfway", kSize / 2}, {"after-last-byte", kSize}};
    const std::string body = RandomBody(6, kSize);
    const std::string digest = digestOf(body);
    const std::string_view all = body;

    std::set<std::string> earlier;  // keys the cases before stored
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/debian/pool/main/k/kill/" + std::string(c.name) + "_1.0_amd64.deb";
        const std::string key = keyOf(path);
        upstream_.setHandler([all](const UpstreamRequest&, UpstreamConn& conn) {
            // A slow remote: the kill lands while the transfer is under way.
            if (!conn.send(lengthHead(all.size()))) return;
            for (size_t off = 0; off < all.size(); off += 64 * kKiB)
                if (!conn.send(all.substr(off, 64 * kKiB)) || !conn.sleepFor(3ms)) return;
        });
        ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));
        auto get = StreamingGet::Start(port(), path, /*keepBody=*/true);
        ASSERT_TRUE(get) << get.error().text;
        auto progress = (*get)->readBodyBytes(c.killAfter, 60s);
        // Killed even if too little had arrived, and only then is the progress checked. SIGKILL
        // cannot be handled, so the program has no chance to tidy up its cache directory.
        proxy_.process->kill(SIGKILL);
        ASSERT_TRUE(proxy_.process->waitExit(kWait));
        ASSERT_TRUE(progress) << progress.error().text;
        // A line is written whole once its request is done: killed before
        // that, the request left none; killed after, one that ends with 200.
        const std::string out = proxy_.process->stdoutText();
        const std::string head = "GET (cache miss): " + remote() + path + " -> ";
        // Having no line is as valid as having one. What is ruled out is a line with another
        // outcome, or one broken off before its end.
        if (size_t at = out.find(head); at != std::string::npos) {
            EXPECT_EQ(out.substr(at + head.size(), 4), "200\n") << out;
        }
        // Bytes already in the kernel's buffers still reach the client after the kill, so reading
        // on shows the state the answer really ended in.
        auto rest = (*get)->readToEnd();
        ASSERT_TRUE(rest) << rest.error().text;
        const ResponseParser& got = (*get)->answer();
        if (!got.complete()) {
            EXPECT_TRUE(got.truncated());
            EXPECT_TRUE(got.body() == all.substr(0, got.body().size()));
        } else {
            EXPECT_EQ(got.digest(), digest);
        }

        // Anything under the key's name is the whole body; anything else
        // carries a name no request path can map to.
        for (const std::string& entry : cacheEntries()) {
            if (earlier.contains(entry)) continue;
            if (entry == key) {
                EXPECT_EQ(cachedDigest(path), digest) << "a cut-off file under the key's name";
            } else {
                // An exclamation mark is outside the set that keyOf() leaves as it is and would be
                // written as %21. A name that contains one is therefore not the key of a path.
                EXPECT_NE(entry.find('!'), std::string::npos) << "leftover " << entry << " could be taken for a key";
            }
        }

        upstream_.serveFiles({{path, body}});
        ASSERT_NO_FATAL_FAILURE(restartProxy());
        // Answered by a new program over the directory as the kill left it, leftovers included,
        // with a remote that now sends the body without delays.
        Fetched after = fetchWhole(port(), path);
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.digest, digest);
        // Whether the kill came before or after the file was published, the
        // answer is whole; only the log tells which it was.
        std::string line = lineFor(path);
        EXPECT_TRUE(line == "cache miss -> 200" || line == "cache hit -> 200") << line;
        EXPECT_EQ(cachedDigest(path), digest);
        earlier.insert(key);
    }
}

// ------------------------------------------------------------ a full disk

TEST_F(ReliabilityTest, DiskFullDuringMissRelaysWholePublishesNothingAndTheProxyGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the working directory";
    // Mounted over the working directory before the program starts, so its cache lies on the small
    // file system. The 16 MiB body cannot fit into 8 MiB, while the 1 MiB one can.
    if (::mount("tmpfs", work_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount an 8 MiB tmpfs on " << work_.path() << ": " << ErrnoText(errno);
    // Set only after the mount has succeeded. TearDown() goes by it and would otherwise report a
    // failing unmount for a skipped test.
    mounted_ = true;

    const std::string bigPath = "/debian/pool/main/f/full/big_1.0_amd64.deb";
    const std::string smallPath = "/debian/pool/main/f/full/small_1.0_amd64.deb";
    const std::string big = RandomBody(7, 16 * kMiB), small = RandomBody(8, kMiB);
    upstream_.serveFiles({{bigPath, big}, {smallPath, small}});
    ASSERT_NO_FATAL_FAILURE(startProxy(upstream_.port()));

    auto get = StreamingGet::Start(port(), bigPath, /*keepBody=*/true);
    ASSERT_TRUE(get) << get.error().text;
    auto read = (*get)->readToEnd();
    ASSERT_TRUE(read) << read.error().text;
    const ResponseParser& got = (*get)->answer();
    EXPECT_EQ(got.status(), 200);
    // The client must not suffer from the full disk: storing has failed halfway, yet relaying goes
    // on to the last byte.
    EXPECT_FALSE(got.truncated()) << got.bodySize() << " of " << big.size() << " bytes";
    EXPECT_TRUE(got.body() == big);
    EXPECT_EQ(lineFor(bigPath), "cache miss -> not stored: write cache/" + keyOf(bigPath) +
                                    ": no space left on device");
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // The failed file's space comes back at once: nothing holds on to it.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(work_.path().c_str(), &fs), 0) << ErrnoText(errno);
    // Measured before the small file is fetched, which would itself use 1 MiB. A file that was
    // deleted but still open would keep its blocks, and far less than 7 of the 8 MiB would then be
    // available.
    EXPECT_GE(uint64_t{fs.f_bavail} * fs.f_frsize, 7 * kMiB);

    Fetched miss = fetchWhole(port(), smallPath);
    EXPECT_EQ(miss.digest, digestOf(small));
    EXPECT_EQ(lineFor(smallPath), "cache miss -> 200");
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{keyOf(smallPath)});
    EXPECT_EQ(cachedDigest(smallPath), digestOf(small));

    ASSERT_NO_FATAL_FAILURE(restartProxy());
    Fetched hit = fetchWhole(port(), smallPath);
    EXPECT_EQ(hit.digest, digestOf(small));
    EXPECT_EQ(lineFor(smallPath), "cache hit -> 200");
}

// ------------------------------------------------------------ load

// A catalogue of package files and repository indexes, with what a client
// must get back for each path.
struct LoadSet {
    std::shared_ptr<LoadUpstream::Catalogue> catalogue = std::make_shared<LoadUpstream::Catalogue>();
    std::map<std::string, Wanted> wanted;

    // Body, size and framing follow from the seed alone, so a failure can be repeated. Seed 1037
    // is 17 times 61 and gives 262144 + 1037 = 263181 bytes. Odd seeds are sent in chunks, even
    // ones with a length. The returned pointer stays valid while more paths are added, because a
    // std::map does not move its elements.
    const Wanted* add(std::string path, uint64_t seed) {
        // Mostly small bodies, some empty, every so often a large one.
        size_t size = seed % 61 == 0 ? 256 * kKiB + seed % 4099 : (seed * 2654435761u) % (12 * kKiB);
        // Comes last and so wins over the large size: seed 1007, which is 19 times 53, gives an
        // empty body, and so does 12932, a multiple of both 53 and 61.
        if (seed % 53 == 0) size = 0;
        std::string body = RandomBody(seed, size);
        Wanted& w = wanted[path];
        w = Wanted{path, size, digestOf(body)};
        (*catalogue)[path] = LoadUpstream::Item{std::move(body), seed % 2 == 1};
        return &w;
    }
};

// Three names per suite: i = 4 gives /debian/dists/d1/main/binary-amd64/Packages. The 51 indexes
// of the soak are thus 17 suites with three files each.
std::string indexPath(size_t i) {
    static const char* const names[] = {"InRelease", "main/binary-amd64/Packages", "main/Contents-amd64"};
    return "/debian/dists/d" + std::to_string(i / 3) + "/" + names[i % 3];
}

TEST_F(ReliabilityTest, SoakOfAThousandKeepAliveConnections) {
    constexpr size_t kConnections = 1000;
    constexpr size_t kPerConnection = 20;
    constexpr size_t kWarm = 200, kHits = 10000, kMisses = 5000, kIndexes = 51, kPassThroughs = 5000;
    // Each connection takes an equal slice of the job list, so the three kinds of request have to
    // add up to 1000 times 20.
    static_assert(kHits + kMisses + kPassThroughs == kConnections * kPerConnection);
    // Each side holds a thousand client sockets and up to as many upstream ones.
    auto limit = RaiseOpenFileLimit(8192, 4096);
    if (!limit) GTEST_SKIP() << limit.error().text;

    LoadSet set;
    std::vector<const Wanted*> warm, jobs;
    for (size_t i = 0; i < kWarm; ++i)
        warm.push_back(set.add("/debian/pool/main/w/warm/warm-" + std::to_string(i) + ".deb", 1000 + i));
    for (size_t i = 0; i < kMisses; ++i)
        jobs.push_back(set.add("/debian/pool/main/c/cold/cold-" + std::to_string(i) + ".deb", 10000 + i));
    std::vector<const Wanted*> indexes;
    for (size_t i = 0; i < kIndexes; ++i) indexes.push_back(set.add(indexPath(i), 50000 + i));
    // Hits repeat the 200 warm paths 50 times each, whereas each cold path occurs once in the
    // list. A path requested twice there would be a hit the second time and upset the counts
    // below.
    for (size_t i = 0; i < kHits; ++i) jobs.push_back(warm[i % kWarm]);
    for (size_t i = 0; i < kPassThroughs; ++i) jobs.push_back(indexes[i % kIndexes]);
    // A fixed seed gives the same order in each run with the same library, while hits, misses and
    // indexes are still mixed on each connection.
    std::mt19937_64 rng(42);
    std::shuffle(jobs.begin(), jobs.end(), rng);

    LoadUpstream remote(set.catalogue);
    ASSERT_NE(remote.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startProxy(remote.port()));
    {
        // Stores the warm files before the soak, four on each of 50 connections. They have to be
        // complete by then, or some of the expected hits would be logged as misses.
        LoadClient warmUp(port());
        for (size_t i = 0; i < kWarm; i += 4) warmUp.add({warm.begin() + i, warm.begin() + std::min(i + 4, kWarm)});
        LoadOutcome result = warmUp.run(60s);
        ASSERT_EQ(result.ok, kWarm) << result.summary();
    }

    LoadClient soak(port());
    for (size_t c = 0; c < kConnections; ++c)
        soak.add({jobs.begin() + c * kPerConnection, jobs.begin() + (c + 1) * kPerConnection});
    const auto began = testio::Clock::now();
    LoadOutcome result = soak.run(180s);
    const double seconds = std::chrono::duration<double>(testio::Clock::now() - began).count();
    std::cout << "soak: " << result.openAtOnce << " connections open at once, " << jobs.size() << " requests, "
              << result.ok << " verified, " << result.failed << " failed, " << seconds << " s\n";
    RecordProperty("connections", static_cast<int>(result.openAtOnce));
    RecordProperty("requests", static_cast<int>(jobs.size()));
    EXPECT_EQ(result.openAtOnce, kConnections);
    EXPECT_EQ(result.ok, jobs.size()) << result.summary();
    EXPECT_EQ(result.failed, 0u) << result.summary();

    // Every request has its line; hits never reached the remote and
    // pass-throughs did, but those that came at the same moment as another
    // of their index shared its transfer.
    const size_t total = kWarm + jobs.size();
    std::string log;
    for (auto deadline = testio::After(kWait); testio::Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        log = proxy_.process->stdoutText();
        if (countOf(log, "200\n") >= total) break;
    }
    EXPECT_EQ(countOf(log, "GET (cache hit): "), kHits);
    // The log covers the program's whole life, so the 200 misses of the warm-up are counted along
    // with the 5000 cold ones.
    EXPECT_EQ(countOf(log, "GET (cache miss): "), kWarm + kMisses);
    EXPECT_EQ(countOf(log, "GET (no cache): "), kPassThroughs);
    EXPECT_EQ(countOf(log, "GET ("), total);
    EXPECT_EQ(countOf(log, "200\n"), total);
    auto counts = remote.requestCounts();
    std::map<std::string, size_t> asked;
    // Each warm path reaches the remote once, during the warm-up. The loop below leaves them out,
    // as their later requests are hits, and adds up the cold paths and the indexes.
    for (const Wanted* w : warm) asked[w->path] = 1;
    for (const Wanted* w : jobs)
        if (!w->path.starts_with("/debian/pool/main/w/")) ++asked[w->path];
    std::map<std::string, size_t> got(counts.begin(), counts.end());
    size_t shared = 0;
    for (auto& [path, n] : asked) {
        // Among the indexes InRelease is excepted: its requests have to match exactly, one at the
        // remote for each client's. The others may be fewer.
        const bool index = path.starts_with("/debian/dists/") && !path.ends_with("/InRelease");
        if (index && got[path] >= 1 && got[path] <= n) {
            // Takes the lower count as the expected one and remembers the difference. With 98
            // requests by clients and 95 at the remote, 3 were shared. A count of zero or one
            // above n is not accepted and makes the comparison below fail.
            shared += n - got[path];
            n = got[path];
        }
    }
    EXPECT_EQ(got, asked);

    // The cache holds every package file whole, and no index, no leftover.
    auto entries = cacheEntries();
    std::set<std::string> wantEntries;
    for (const auto& [path, w] : set.wanted)
        if (!path.starts_with("/debian/dists/")) wantEntries.insert(keyOf(path));
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), wantEntries);
    // All damaged files are counted but only the first five are reported, to keep the output short
    // if many are wrong.
    size_t badFiles = 0;
    for (const auto& [path, w] : set.wanted)
        if (!path.starts_with("/debian/dists/") && cachedDigest(path) != w.digest && ++badFiles <= 5)
            ADD_FAILURE() << "cache file of " << path << " is not the remote's body";

    // After a restart every stored file is a hit.
    ASSERT_NO_FATAL_FAILURE(restartProxy());
    // The 200 warm and 5000 cold files, each requested once by the new program, with up to 100 on
    // one connection.
    std::vector<const Wanted*> again;
    for (const auto& [path, w] : set.wanted)
        if (!path.starts_with("/debian/dists/")) again.push_back(&w);
    LoadClient afterRestart(port());
    for (size_t i = 0; i < again.size(); i += 100)
        afterRestart.add({again.begin() + i, again.begin() + std::min(i + 100, again.size())});
    LoadOutcome hits = afterRestart.run(120s);
    EXPECT_EQ(hits.ok, again.size()) << hits.summary();
    for (auto deadline = testio::After(kWait); testio::Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        log = proxy_.process->stdoutText();
        if (countOf(log, "200\n") >= again.size()) break;
    }
    EXPECT_EQ(countOf(log, "GET (cache hit): "), again.size());
    EXPECT_EQ(countOf(log, "200\n"), again.size());
    // Still the number from before the restart: 20200 requests less the 10000 hits and the shared
    // ones. The 5200 requests after the restart have added nothing.
    EXPECT_EQ(remote.requestCount(), total - kHits - shared);
}

TEST_F(ReliabilityTest, TenThousandIdleConnectionsHeldWhileServing) {
    constexpr size_t kIdle = 10000;
    // This process and the program each hold one end of every idle
    // connection, and a few more: a hard limit below 25000 that cannot be
    // raised still does if it leaves that much room.
    auto limit = RaiseOpenFileLimit(25000, kIdle + 2000);
    if (!limit) GTEST_SKIP() << limit.error().text;

    LoadSet set;
    std::vector<const Wanted*> pool, indexes;
    for (size_t i = 0; i < 20; ++i)
        pool.push_back(set.add("/debian/pool/main/i/idle/idle-" + std::to_string(i) + ".deb", 70000 + i));
    for (size_t i = 0; i < 6; ++i) indexes.push_back(set.add(indexPath(i), 80000 + i));
    LoadUpstream remote(set.catalogue);
    ASSERT_NE(remote.port(), 0);
    ASSERT_NO_FATAL_FAILURE(startProxy(remote.port()));

    // Taken before the connections are opened, since the program has descriptors of its own. Only
    // the increase tells how many clients it has accepted.
    const size_t before = openDescriptors(pid());
    auto held = openIdleConnections(port(), kIdle, 60s);
    ASSERT_TRUE(held) << held.error().text;
    // Closes the connections also when an ASSERT below returns early. It refers to the vector
    // itself, so entries set to -1 later on are skipped, and it is declared after held and
    // therefore destroyed first.
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        }
    } closer{*held};
    // Established is not accepted: wait until the program holds them all.
    // "before" may count a descriptor or two that were on their way out
    // (the start-up probe's connection), hence the slack.
    constexpr size_t slack = 8;
    size_t open = 0;
    for (auto deadline = testio::After(60s); testio::Clock::now() < deadline; std::this_thread::sleep_for(50ms))
        if ((open = openDescriptors(pid())) + slack >= before + kIdle) break;
    ASSERT_GE(open + slack, before + kIdle) << "descriptors open in the program, " << before << " before";

    // New connections are served meanwhile: misses, then hits, and indexes.
    LoadClient fresh(port());
    // Each of the 20 connections asks for a package, an index and the same package again, in this
    // order, so the third request finds the file that the first has stored: 60 answers in all.
    for (size_t i = 0; i < pool.size(); ++i) fresh.add({pool[i], indexes[i % indexes.size()], pool[i]});
    LoadOutcome served = fresh.run(60s);
    EXPECT_EQ(served.ok, 3 * pool.size()) << served.summary();

    const long rssKiB = vmRssKiB(pid());
    const size_t descriptors = openDescriptors(pid());
    std::cout << "idle: " << kIdle << " connections held, proxy VmRSS " << rssKiB << " KiB, " << descriptors
              << " descriptors open in it (open file limit " << *limit << ")\n";
    RecordProperty("held_connections", static_cast<int>(kIdle));
    RecordProperty("open_file_limit", static_cast<int>(*limit));
    RecordProperty("proxy_vmrss_kib", static_cast<int>(rssKiB));

    // None of them was dropped, and any of them can still carry a request.
    std::vector<pollfd> polls;
    // The sockets are idle, so any event is a bad sign: POLLIN for bytes nobody asked for,
    // POLLRDHUP for a close by the program. The poll has a timeout of zero and only looks at the
    // present state.
    for (int fd : *held) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0) << ErrnoText(errno);
    size_t dropped = 0;
    for (const auto& p : polls) dropped += p.revents != 0;
    EXPECT_EQ(dropped, 0u) << "idle connections closed or written to by the program";
    LoadClient sample(port());
    // Every hundredth connection, 100 in all, carries one request. This comes after the poll
    // above, which would otherwise see their answers or their closing as events.
    for (size_t i = 0; i < held->size(); i += 100) {
        sample.add({pool[(i / 100) % pool.size()]}, (*held)[i]);
        (*held)[i] = -1;
    }
    LoadOutcome sampled = sample.run(60s);
    EXPECT_EQ(sampled.ok, kIdle / 100) << sampled.summary();
    EXPECT_EQ(proxy_.process->stderrText(), "");

    for (int& fd : *held) {
        if (fd >= 0) ::close(fd);
        // Marks the entry as closed for the Closer, which still runs when the test ends.
        fd = -1;
    }
    ASSERT_NO_FATAL_FAILURE(restartProxy());
    Fetched hit = fetchWhole(port(), pool[0]->path);
    EXPECT_EQ(hit.digest, pool[0]->digest);
    // The file was stored while the 10000 connections were open, and a new program finds it whole.
    EXPECT_EQ(lineFor(pool[0]->path), "cache hit -> 200");
}

}  // namespace
}  // namespace debcache
