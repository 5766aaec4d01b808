// A fleet's requests for one index at the same moment: through the built
// program in front of a slow fake mirror, clients that ask alike share one
// transfer and each get the same bytes, while those that may not share, or
// come after the transfer ended, ask on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view packages = "/debian/dists/stable/main/binary-amd64/Packages.xz";

// Bytes that are no text, so that every byte counts.
std::string indexBody(size_t size) {
    std::string body;
    uint32_t x = 7;
    while (body.size() < size) {
        x = x * 1664525u + 1013904223u;
        body.push_back(static_cast<char>(x >> 24));
    }
    return body;
}

// The requests for target that the mirror had.
size_t asked(const FakeUpstream& up, std::string_view target) {
    size_t n = 0;
    for (const auto& r : up.requests())
        if (r.target == target) ++n;
    return n;
}

class IndexHerdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The head comes after a pause in which the whole fleet asks; the
        // body in pieces, with pauses, so that it streams to them all.
        up.setHandler([this](const UpstreamRequest& req, UpstreamConn& conn) {
            if (!conn.sleepFor(headDelay)) return;
            HeaderPairs headers = {{"Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT"}};
            if (!extra.first.empty()) headers.push_back(extra);
            if (req.has("Authorization") || req.header("If-Modified-Since") == "Sat, 02 Jan 2027 10:00:00 GMT") {
                if (!req.has("Authorization")) return (void)conn.respond(304, headers);
            }
            std::vector<std::string> pieces;
            for (size_t at = 0; at < body.size(); at += 64 * 1024) pieces.push_back(body.substr(at, 64 * 1024));
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
            if (!conn.send(head + "\r\n")) return;
            for (const auto& p : pieces)
                if (!conn.send(p) || !conn.sleepFor(20ms)) return;
        });
        auto running = StartProxy(work, up.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    // n clients at once, each with headers; the bodies (or "<error>") in order.
    std::vector<std::string> fleet(size_t n, const HeaderPairs& headers = {}) {
        std::vector<std::string> bodies(n);
        std::vector<std::thread> clients;
        for (size_t i = 0; i < n; ++i)
            clients.emplace_back([&, i] {
                auto r = HttpGet(proxy.port, packages, headers);
                bodies[i] = !r ? "<error: " + r.error().text + ">"
                            : r->status == 200 ? r->body
                                               : "<status " + std::to_string(r->status) + ">";
            });
        for (auto& c : clients) c.join();
        return bodies;
    }

    std::string body = indexBody(1 << 20);
    std::chrono::milliseconds headDelay = 500ms;
    std::pair<std::string, std::string> extra;
    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
};

TEST_F(IndexHerdTest, AFleetSharesOneTransferAndALaterClientStartsAnother) {
    for (const auto& got : fleet(12)) EXPECT_TRUE(got == body) << got.substr(0, 60);
    EXPECT_EQ(asked(up, packages), 1u);
    // Every client's line is the pass-through's own; nothing is stored.
    EXPECT_EQ(proxy.process->stdoutCount("(no cache): 127.0.0.1:" + std::to_string(up.port()) +
                                             std::string(packages) + " -> 200\n",
                                         12),
              12u);
    EXPECT_TRUE(fs::is_empty(work.path() / "cache"));

    // Freshness does not change: the transfer ended, so this one asks anew.
    for (const auto& got : fleet(1)) EXPECT_TRUE(got == body);
    EXPECT_EQ(asked(up, packages), 2u);

    // Alike conditions join one herd; a 304 has no body to share, and each
    // client gets its own.
    for (const auto& got : fleet(4, {{"If-Modified-Since", "Sat, 02 Jan 2027 10:00:00 GMT"}}))
        EXPECT_EQ(got, "<status 304>");
}

// The leader's client takes the body as its own relay; when it goes
// mid-body (having read nothing, so it held the others back), those that
// follow still get all of it from the one transfer, past the window. A
// client alone gets a body longer than the window whole as well.
TEST_F(IndexHerdTest, FollowersOutliveTheLeadersClientAndALoneClientPassesTheWindow) {
    body = indexBody(3 << 20);
    auto leader = RawClient::Connect(proxy.port);
    ASSERT_TRUE(leader) << leader.error().text;
    ASSERT_TRUE(leader->send("GET " + std::string(packages) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(proxy.port) + "\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> bodies;
    std::thread followers([&] { bodies = fleet(4); });
    std::this_thread::sleep_for(headDelay + 200ms);
    leader->close();
    followers.join();
    for (const auto& got : bodies) EXPECT_TRUE(got == body) << got.size() << " " << std::mismatch(got.begin(), got.begin() + std::min(got.size(), body.size()), body.begin()).first - got.begin();
    EXPECT_EQ(asked(up, packages), 1u);

    for (const auto& got : fleet(1)) EXPECT_TRUE(got == body) << got.substr(0, 60);
    EXPECT_EQ(asked(up, packages), 2u);
}

TEST_F(IndexHerdTest, WhatIsForOneClientIsNeverShared) {
    struct Case {
        const char* name;
        HeaderPairs request;
        std::pair<std::string, std::string> answer;
    };
    for (const Case& c : {Case{"Authorization", {{"Authorization", "Basic dTpw"}}, {}},
                          Case{"Cookie", {{"Cookie", "s=1"}}, {}},
                          Case{"Set-Cookie", {}, {"Set-Cookie", "s=1"}},
                          Case{"private", {}, {"Cache-Control", "private"}},
                          Case{"no-store", {}, {"Cache-Control", "no-store"}}}) {
        up.clearRequests();
        extra = c.answer;
        for (const auto& got : fleet(4, c.request)) EXPECT_TRUE(got == body) << c.name << ": " << got.substr(0, 60);
        EXPECT_EQ(asked(up, packages), 4u) << c.name;
    }
}

}  // namespace
}  // namespace debcache
