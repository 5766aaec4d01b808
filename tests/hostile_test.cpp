// Hostile clients and broken remotes, through the built program: no client
// can make the cache keep an answer that others would take for the plain
// file, and no head that a remote gets wrong reaches a client as it came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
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

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto running = StartProxy(work, up.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    Result<RawResponse> get(std::string_view target, const HeaderPairs& headers = {}) {
        return HttpGet(proxy.port, target, headers);
    }
    bool logged(std::string_view path, std::string_view tail) {
        return proxy.process->waitForStdout("GET (cache miss): " + up.hostPort() + std::string(path) + " -> " +
                                            std::string(tail) + "\n");
    }
    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        return names ? *names : std::vector<std::string>{"<" + names.error().text + ">"};
    }
    std::string cached(std::string_view path) const {
        auto bytes = work.readFile("cache/" + CacheKey(path));
        return bytes ? *bytes : "<" + bytes.error().text + ">";
    }
    size_t requestsFor(std::string_view path) const {
        size_t n = 0;
        for (const auto& r : up.requests()) n += r.target.starts_with(path);
        return n;
    }

    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
};

// The key is the path alone: the answer to a target with a query goes to the
// client that asked, and the plain path is still a miss afterwards.
TEST_F(HostileTest, AnswersToQueriesAreRelayedNotStored) {
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) {
        conn.respond(200, {}, req.target.find('?') == std::string::npos ? "plain" : "for " + req.target);
    });
    for (std::string target : {"/pool/q.deb?evil", "/pool/q.deb?"}) {
        auto r = get(target);
        ASSERT_TRUE(r) << target << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << target;
        EXPECT_EQ(r->body, "for " + target);
        EXPECT_TRUE(logged("/pool/q.deb", "200")) << target;
        EXPECT_EQ(cacheEntries(), std::vector<std::string>{}) << target;
    }
    auto plain = get("/pool/q.deb");
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->body, "plain");
    EXPECT_EQ(requestsFor("/pool/q.deb"), 3u);
    EXPECT_EQ(cached("/pool/q.deb"), "plain");
    // Once the plain file is stored, a query is a hit on it like any request.
    auto hit = get("/pool/q.deb?again");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->body, "plain");
    EXPECT_EQ(requestsFor("/pool/q.deb"), 3u);
}

// A client's TE stays on its hop; a remote that codes the body all the same
// sends what no header labels any more: relayed, never stored.
TEST_F(HostileTest, TransferCodingsBeyondChunkedAreNotStored) {
    const std::string coded = GzipString("what no client asked for");
    auto first = std::make_shared<std::atomic<bool>>(true);
    up.setHandler([coded, first](const UpstreamRequest&, UpstreamConn& conn) {
        if (first->exchange(false))
            conn.respondChunked(200, {{"Transfer-Encoding", "gzip, chunked"}}, {coded.substr(0, 9), coded.substr(9)});
        else
            conn.respond(200, {}, "plain");
    });
    auto r = get("/pool/te.deb", {{"TE", "gzip"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, coded);
    EXPECT_FALSE(r->has("Transfer-Encoding") && r->header("Transfer-Encoding") != "chunked");
    EXPECT_TRUE(logged("/pool/te.deb", "200"));
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
    ASSERT_EQ(up.requestCount(), 1u);
    EXPECT_FALSE(up.requests()[0].has("TE"));

    auto plain = get("/pool/te.deb");
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->body, "plain");
    EXPECT_EQ(cached("/pool/te.deb"), "plain");
}

// Header lines whose names are no tokens never reach the client, nor do
// their continuation lines; the rest of the answer is relayed and stored.
TEST_F(HostileTest, HeaderNamesThatAreNoTokensAreDropped) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) {
        conn.send(std::string("HTTP/1.1 200 OK\r\n"
                              "X Bad Name: spaces\r\n"
                              "X\x01" "Ctl: control byte\r\n"
                              "Spaced : before the colon\r\n"
                              "Good: kept\r\n"
                              "Bad\x7F: delete\r\n"
                              " folded onto the bad line\r\n"
                              "Content-Length: 4\r\n"
                              "\r\n"
                              "body"));
    });
    auto r = get("/pool/names.deb");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->headerValues("Good"), std::vector<std::string>{"kept"});
    for (const auto& [name, value] : r->headers) {
        EXPECT_TRUE(name == "Good" || name == "Content-Length" || name == "Date" || name == "Content-Type" ||
                    name == "Connection")
            << "relayed: " << name << ": " << value;
    }
    EXPECT_TRUE(logged("/pool/names.deb", "200"));
    EXPECT_EQ(cached("/pool/names.deb"), "body");
}

// A head that no client could be given as it came fails the fetch before
// the status line: 500 with the cause, nothing stored. Heads at the limits
// are relayed.
TEST_F(HostileTest, BrokenHeadsFailBeforeTheStatusLine) {
    struct Case {
        std::string name;
        std::string head;   // through the blank line; the body "hello" follows
        std::string cause;  // "" when the answer is relayed
        std::string length = "5";  // the relayed Content-Length
    };
    auto interim = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "HTTP/1.1 103 Early Hints\r\nLink: </pool/x.deb>; rel=preload\r\n\r\n";
        return s;
    };
    std::string manyLines;
    for (int i = 0; i < 320; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    const std::vector<Case> cases = {
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 12\r\n\r\n",
         "conflicting content-length values in the answer"},
        {"two lengths in one line", "HTTP/1.1 200 OK\r\nContent-Length: 5, 12\r\n\r\n",
         "conflicting content-length values in the answer"},
        {"a length that is none", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n",
         "invalid content-length in the answer"},
        {"one length repeated", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 05\r\n\r\n", ""},
        {"five interim answers", interim(5) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
        {"six interim answers", interim(6) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "more than 5 interim 1xx answers"},
        {"a carriage return in a name", "HTTP/1.1 200 OK\r\nX-A\rB: v\r\nContent-Length: 5\r\n\r\n",
         "invalid response header name: it holds a carriage return"},
        {"a header block over 300 KiB", "HTTP/1.1 200 OK\r\n" + manyLines + "Content-Length: 5\r\n\r\n",
         "response header block too large: libcurl takes at most 300 KiB"},
        {"a header line over 100 KiB",
         "HTTP/1.1 200 OK\r\nX-Long: " + std::string(110 * 1024, 'l') + "\r\nContent-Length: 5\r\n\r\n",
         "response header line too large: libcurl takes at most 100 KiB in one line"},
    };
    up.setHandler([&cases](const UpstreamRequest& req, UpstreamConn& conn) {
        const size_t row = std::stoul(req.target.substr(req.target.rfind('/') + 1));
        conn.send(cases.at(row).head + "hello");
        conn.close();
    });
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        const std::string path = "/pool/head/" + std::to_string(row);
        auto r = get(path);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        if (c.cause.empty()) {
            EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
            EXPECT_EQ(r->body, "hello") << c.name;
            EXPECT_EQ(r->headerValues("Content-Length"), std::vector<std::string>{c.length}) << c.name;
            EXPECT_TRUE(logged(path, "200")) << c.name;
            EXPECT_EQ(cached(path), "hello") << c.name;
            continue;
        }
        const std::string cause = "GET http://" + up.hostPort() + path + ": " + c.cause;
        EXPECT_EQ(r->status, 500) << c.name;
        EXPECT_EQ(r->body, cause) << c.name;
        EXPECT_TRUE(logged(path, "failed to GET: " + cause)) << c.name;
        auto entries = cacheEntries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), CacheKey(path)), 0) << c.name;
    }
}

// Transfer-Encoding came with HTTP/1.1: an HTTP/1.0 request that carries it
// is answered, then its connection ends, whatever keep-alive it asked for.
TEST_F(HostileTest, Http10RequestWithChunkedFramingClosesAfterTheAnswer) {
    up.serveFiles({{"/pool/old1.deb", "old"}, {"/pool/old2.deb", "old"}});
    struct Case {
        std::string name;
        std::string request;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"chunked",
         "GET /pool/old1.deb HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         true},
        {"no body", "GET /pool/old2.deb HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        auto client = RawClient::Connect(proxy.port);
        ASSERT_TRUE(client) << c.name;
        ASSERT_TRUE(client->send(c.request)) << c.name;
        auto r = client->readResponse();
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->body, "old") << c.name;
        EXPECT_EQ(r->header("Connection"), c.closes ? "" : "keep-alive") << c.name;
        EXPECT_EQ(client->isClosedByPeer(c.closes ? testio::kDefaultTimeout : 300ms), c.closes) << c.name;
    }
}

// Connections of this machine in state ESTABLISHED whose local port is
// port (the fake remote's side of each upstream connection).
size_t EstablishedOn(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        unsigned localPort = 0;
        if (std::sscanf(local.c_str(), "%*x:%x", &localPort) == 1 && static_cast<int>(localPort) == port &&
            state == "01")
            ++n;
    }
    return n;
}

// The idle connections kept for reuse are 100 in all, to one remote as to
// several, and counted apart from those in use: a burst of concurrent misses
// within that many, even while others are under way, connects anew to no
// one.
TEST_F(HostileTest, IdleConnectionsAreKeptUpToAHundredAndReused) {
    auto asked = std::make_shared<std::atomic<size_t>>(0);
    auto burst = std::make_shared<std::atomic<size_t>>(0);
    auto answered = std::make_shared<std::atomic<size_t>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    up.setHandler([asked, burst, answered, release](const UpstreamRequest& req, UpstreamConn& conn) {
        // Every miss of a burst is in before any is answered, so each has a
        // connection of its own; the slow ones wait to be released.
        const bool slow = req.target.find("/slow") != std::string::npos;
        const size_t ticket = slow ? 0 : (*asked)++;
        for (int i = 0; i < 2000 && (slow ? !*release : *asked < *burst); ++i)
            if (!conn.sleepFor(5ms)) return;
        // The burst's answers go out one after another, each once the one
        // before is sent and a moment has passed, so its transfers end one
        // by one, as a burst of real downloads does.
        for (int i = 0; i < 2000 && !slow && *answered < ticket; ++i)
            if (!conn.sleepFor(1ms)) return;
        conn.respond(200, {}, "small");
        if (!slow) {
            // Apart enough that a loop slowed by a sanitizer still ends them
            // one at a time: transfers that libcurl ends within one call may
            // leave one or two idle beyond the limit for a while.
            conn.sleepFor(3ms);
            ++*answered;
        }
    });
    std::atomic<size_t> ok{0};
    auto start = [&](size_t clients, const std::string& prefix) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < clients; ++i)
            threads.emplace_back([&, prefix, i] {
                auto r = get(prefix + std::to_string(i) + ".deb");
                ok += r && r->status == 200 && r->body == "small";
            });
        return threads;
    };
    auto run = [&](size_t clients, const std::string& prefix) {
        *asked = 0;
        *answered = 0;
        *burst = clients;
        ok = 0;
        for (auto& t : start(clients, prefix)) t.join();
        EXPECT_EQ(ok.load(), clients) << prefix;
    };

    run(120, "/pool/idle/a");
    EXPECT_EQ(up.connectionCount(), 120);
    // The remote sees the connections beyond the idle ones closed.
    size_t open = 0;
    for (auto deadline = testio::After(testio::kDefaultTimeout); testio::Clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        if ((open = EstablishedOn(up.port())) <= 100) break;
    EXPECT_LE(open, 100u);
    EXPECT_GE(open, 64u);

    int before = up.connectionCount();
    run(64, "/pool/idle/b");
    EXPECT_EQ(up.connectionCount(), before) << "new connections for a burst of 64";

    // 80 misses under way (accepted first, so they spread evenly over the
    // event loops), then a burst of 80 ends beside them: its connections stay
    // for the next burst.
    auto slow = start(80, "/pool/idle/slow");
    auto slowIn = [&] {
        size_t n = 0;
        for (const auto& r : up.requests()) n += r.target.starts_with("/pool/idle/slow");
        return n;
    };
    for (auto deadline = testio::After(testio::kDefaultTimeout); slowIn() < 80 && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    run(80, "/pool/idle/c");
    before = up.connectionCount();
    run(40, "/pool/idle/d");
    EXPECT_EQ(up.connectionCount(), before) << "new connections for a burst of 40 beside 80 under way";
    *release = true;
    ok = 0;
    for (auto& t : slow) t.join();
    EXPECT_EQ(ok.load(), 80u);
}

}  // namespace
}  // namespace debcache
