// Hop-by-hop fields stay on their hop, through the built program: what a
// client says of its connection with the proxy never reaches the mirror, and
// what the mirror says of its connection with the proxy reaches no client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

struct Case {
    std::string name;
    HeaderPairs headers;              // sent by the client, or by the mirror
    std::vector<std::string> gone;    // never on the other side
    HeaderPairs kept;                 // there as they were, or as wanted
};

class HopByHopTest : public ::testing::Test {
protected:
    void start() {
        auto running = StartProxy(work, up.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
};

void expectOnTheOtherSide(const Case& c, const HeaderPairs& seen, std::string_view raw) {
    for (const auto& name : c.gone) EXPECT_FALSE(testio::HasHeader(seen, name)) << c.name << ": " << name << "\n" << raw;
    for (const auto& [name, value] : c.kept)
        EXPECT_EQ(testio::FindHeader(seen, name), value) << c.name << ": " << name << "\n" << raw;
}

TEST_F(HopByHopTest, ClientsFieldsOfItsHopNeverReachTheMirror) {
    const std::vector<Case> cases = {
        {"connection and what it names",
         {{"Connection", "X-Hop, x-other"}, {"X-Hop", "1"}, {"X-Other", "2"}, {"X-End", "3"}},
         {"Connection", "X-Hop", "X-Other"},
         {{"X-End", "3"}}},
        {"keep-alive", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}}, {"Connection", "Keep-Alive"}, {}},
        // A mirror that applied it would answer with a coding no header
        // labels once the proxy has taken the chunking off.
        {"te", {{"TE", "gzip, trailers"}}, {"TE"}, {}},
        {"upgrade", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}}, {"Connection", "Upgrade"}, {}},
        {"proxy-connection", {{"Proxy-Connection", "keep-alive"}}, {"Proxy-Connection"}, {}},
        {"proxy-authorization", {{"Proxy-Authorization", "Basic dXNlcjpwdw=="}}, {"Proxy-Authorization"}, {}},
        // What the client's own hop took away is the proxy's to add.
        {"named accept-encoding",
         {{"Connection", "Accept-Encoding"}, {"Accept-Encoding", "br"}},
         {"Connection"},
         {{"Accept-Encoding", "gzip"}}},
        {"named user-agent", {{"Connection", "User-Agent"}, {"User-Agent", "apt/2.6"}}, {}, {{"User-Agent", "debcache/0.1.0"}}},
    };
    start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        up.clearRequests();
        auto r = HttpGet(proxy.port, "/hop/" + std::to_string(i) + ".deb", c.headers);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        ASSERT_TRUE(up.waitForRequests(1)) << c.name;
        const auto req = up.requests().front();
        expectOnTheOtherSide(c, req.headers, req.rawHead);
    }
}

TEST_F(HopByHopTest, MirrorsFieldsOfItsHopReachNoClient) {
    const std::vector<Case> cases = {
        {"connection and what it names",
         {{"Connection", "X-Hop, close"}, {"X-Hop", "1"}, {"X-End", "3"}},
         {"Connection", "X-Hop"},
         {{"X-End", "3"}}},
        {"keep-alive", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5, max=100"}}, {"Connection", "Keep-Alive"}, {}},
        {"upgrade", {{"Upgrade", "h2c"}}, {"Upgrade"}, {}},
        {"proxy-authenticate", {{"Proxy-Authenticate", "Basic realm=\"mirror\""}}, {"Proxy-Authenticate"}, {}},
        {"proxy-connection", {{"Proxy-Connection", "keep-alive"}}, {"Proxy-Connection"}, {}},
        {"te", {{"TE", "trailers"}}, {"TE"}, {}},
        {"trailer of a body with a length", {{"Trailer", "X-Sum"}}, {"Trailer"}, {}},
        // Against RFC 9110 and not followed: the coding travels with the
        // bytes it describes, or the client (and the cache) would take gzip
        // bytes for the file.
        {"named content-encoding",
         {{"Connection", "Content-Encoding"}, {"Content-Encoding", "gzip"}},
         {"Connection"},
         {{"Content-Encoding", "gzip"}}},
    };
    up.setHandler([&cases](const UpstreamRequest& req, UpstreamConn& conn) {
        const size_t i = std::stoul(req.target.substr(5));
        conn.respond(200, cases[i].headers, GzipString("body " + std::to_string(i)));
    });
    start();
    // One connection that stays open: any Connection field the client sees
    // can only be the mirror's.
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // An Accept-Encoding of the client's own: the body passes as it came.
        ASSERT_TRUE(client->send("GET /hop/" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: h\r\n"
                                 "Accept-Encoding: gzip\r\n\r\n"));
        auto miss = client->readResponse();
        ASSERT_TRUE(miss) << c.name << ": " << miss.error().text;
        EXPECT_EQ(miss->status, 200) << c.name;
        EXPECT_EQ(miss->body, GzipString("body " + std::to_string(i))) << c.name;
        expectOnTheOtherSide(c, miss->headers, miss->rawHead);
    }
}

}  // namespace
}  // namespace debcache
