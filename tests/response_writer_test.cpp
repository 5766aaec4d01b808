// The response writer's immediate sends (what the relay uses while the client
// keeps up) mixed with its ordinary writes, against a reader slow enough that
// the kernel keeps taking frames in part: the bytes on the wire must still
// be one well-formed answer carrying the body exactly once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "proxy/http/response_writer.hpp"
#include "support/http_io.hpp"

namespace debcache {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string bodyOf(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 131 + i / 7) % 26);
    return body;
}

// Decodes a chunked body; false unless it is complete and well formed.
bool decodeChunked(std::string_view in, std::string& out) {
    for (;;) {
        size_t eol = in.find("\r\n");
        if (eol == std::string_view::npos || eol == 0) return false;
        size_t size = 0;
        for (char c : in.substr(0, eol)) {
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            size = size * 16 + static_cast<size_t>(d);
        }
        in.remove_prefix(eol + 2);
        if (size == 0) return in == "\r\n";
        if (in.size() < size + 2 || in.substr(size, 2) != "\r\n") return false;
        out.append(in.substr(0, size));
        in.remove_prefix(size + 2);
    }
}

struct Wire {
    std::string bytes;
    int zeroTakes = 0;     // immediate sends that took nothing
    int partialTakes = 0;  // and that took some of the pieces only
};

// Writes body as many small pieces, each first offered for an immediate send
// and its rest written the ordinary way; returns what the client read.
Wire relayThroughSlowReader(const std::string& body, bool http11, uint32_t seed) {
    asio::io_context ioc{1};
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = testio::LoopbackAddress(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    tcp::socket server = acceptor.accept();
    server.non_blocking(true);
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    Wire wire;
    std::thread reader([&] {
        std::mt19937 rng(seed);
        char buf[512];
        for (int i = 0;; ++i) {
            ssize_t n = ::read(client, buf, 1 + rng() % sizeof buf);
            if (n <= 0) break;
            wire.bytes.append(buf, static_cast<size_t>(n));
            if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    Request req;
    req.method = "GET";
    req.target = "/x";
    req.versionMinor = http11 ? 1 : 0;
    ResponseWriter w(
        server, req, {}, [](uint64_t) -> asio::awaitable<DrainResult> { co_return DrainResult::Consumed; },
        "test");
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            w.WriteHeader(200);
            EXPECT_TRUE(co_await w.Flush());
            std::mt19937 rng(seed);
            size_t at = 0;
            while (at < body.size()) {
                // One to three pieces of 1 to 16 bytes: frames small enough that
                // a cut falls into a size line or a chunk end as often as not.
                std::string_view pieces[3];
                size_t count = 1 + rng() % 3, total = 0;
                for (size_t k = 0; k < count && at + total < body.size(); ++k) {
                    size_t len = std::min<size_t>(1 + rng() % 16, body.size() - at - total);
                    pieces[k] = std::string_view(body).substr(at + total, len);
                    total += len;
                }
                auto taken = w.TrySendNow(std::span<const std::string_view>(pieces, count));
                EXPECT_TRUE(taken) << taken.error().text;
                if (!taken) break;
                if (*taken == 0) ++wire.zeroTakes;
                if (*taken > 0 && *taken < total) ++wire.partialTakes;
                if (*taken < total) {
                    std::string_view rest = std::string_view(body).substr(at + *taken, total - *taken);
                    EXPECT_TRUE(co_await w.Write(rest));
                }
                at += total;
            }
            co_await w.finish();
            server.close();
        },
        asio::detached);
    ioc.run();
    reader.join();
    ::close(client);
    return wire;
}

TEST(ResponseWriterImmediateSends, PartlyTakenFramesStillMakeOneWellFormedBody) {
    const std::string body = bodyOf(128 * 1024);
    int zero = 0, partial = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        Wire wire = relayThroughSlowReader(body, true, seed);
        size_t headEnd = wire.bytes.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << "seed " << seed;
        const std::string head = wire.bytes.substr(0, headEnd + 2);
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
        std::string decoded;
        EXPECT_TRUE(decodeChunked(std::string_view(wire.bytes).substr(headEnd + 4), decoded)) << "seed " << seed;
        EXPECT_TRUE(decoded == body) << "seed " << seed << ": " << decoded.size() << " bytes decoded";
        zero += wire.zeroTakes;
        partial += wire.partialTakes;
    }
    // The reader was slow enough for the path under test to be taken.
    EXPECT_GT(zero + partial, 0);
}

TEST(ResponseWriterImmediateSends, UnframedBodyGoesOutAsItIs) {
    // HTTP/1.0 without a length: the body ends with the connection.
    const std::string body = bodyOf(200 * 1024);
    Wire wire = relayThroughSlowReader(body, false, 7);
    size_t headEnd = wire.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(wire.bytes.substr(headEnd + 4) == body) << wire.bytes.size() - headEnd - 4 << " bytes of body";
    EXPECT_GT(wire.zeroTakes + wire.partialTakes, 0);
}

}  // namespace
}  // namespace debcache
