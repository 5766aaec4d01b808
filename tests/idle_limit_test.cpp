// A mirror that accepts and then sends nothing: before the head its client
// gets 500, within the body it is cut off, and nothing is stored, alone and
// in a herd. A mirror that is slow but sends, and a transfer paused for a
// client that does not read, are not silent. The limit is
// DEBCACHE_UPSTREAM_IDLE_TIMEOUT (60 s by default), small here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/duration.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 1s;
const std::string kSilence = "the remote sent nothing for 1s";

std::string lengthHead(size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n";
}

class IdleLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = StartProxy(work, up.port(), {}, ProcessEnv{{{"DEBCACHE_UPSTREAM_IDLE_TIMEOUT", "1s"}}, {}});
        ASSERT_TRUE(started) << started.error().text;
        proxy = std::move(*started);
    }

    // The access line of path, within a bounded wait.
    bool logged(const std::string& path, const std::string& end) {
        return proxy.process->waitForStdout("GET (cache miss): " + up.hostPort() + path + " -> " + end + "\n");
    }

    // The end of an access line, times over: the lines of requests in
    // flight at once may be written in halves that interleave.
    bool loggedEnds(const std::string& end, size_t times) {
        const std::string line = end + "\n";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::string out = proxy.process->stdoutText();
            size_t n = 0;
            for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
            if (n >= times) return n == times;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool cached(const std::string& path) const {
        return std::filesystem::exists(work.path() / "cache" / CacheKey(path));
    }

    FakeUpstream up;
    TempDir work;
    RunningProxy proxy;
};

// Silent after the request was read: no head ever comes.
TEST_F(IdleLimitTest, SilentBeforeTheHead) {
    const std::string path = "/pool/silent_1.0_all.deb";
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.sleepFor(30s); });
    const auto began = std::chrono::steady_clock::now();
    auto got = HttpGet(proxy.port, path);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_GE(std::chrono::steady_clock::now() - began, kLimit);
    EXPECT_EQ(got->status, 500);
    const std::string cause = "GET http://" + up.hostPort() + path + ": " + kSilence;
    EXPECT_EQ(got->body, cause);
    EXPECT_TRUE(logged(path, "failed to GET: " + cause)) << proxy.process->stdoutText();
    EXPECT_FALSE(cached(path));
}

// Silent after a part of the body; then, for a new request, a mirror that
// sends a piece every 300 ms for twice the limit, and then the rest: slow
// is not silent.
TEST_F(IdleLimitTest, SilentWithinTheBodyButNotWhenSlow) {
    const std::string body = RandomBody(3, 256 * 1024);
    up.setHandler([body](const UpstreamRequest& req, UpstreamConn& conn) {
        if (!conn.send(lengthHead(body.size()))) return;
        const bool slow = req.target.find("slow") != std::string::npos;
        size_t at = 0;
        for (int i = 0; i < 8 && conn.send(std::string_view(body).substr(at, 1024)); ++i) {
            at += 1024;
            if (!slow) return (void)conn.sleepFor(30s);
            conn.sleepFor(300ms);
        }
        (void)conn.send(std::string_view(body).substr(at));
    });
    const std::string silent = "/pool/stops_1.0_all.deb", slow = "/pool/slow_1.0_all.deb";

    auto cut = HttpGet(proxy.port, silent);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->truncated);
    EXPECT_TRUE(logged(silent, "failed to copy: " + kSilence)) << proxy.process->stdoutText();
    EXPECT_FALSE(cached(silent));

    auto whole = HttpGet(proxy.port, slow);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_FALSE(whole->truncated);
    EXPECT_TRUE(whole->body == body);
    EXPECT_TRUE(logged(slow, "200")) << proxy.process->stdoutText();
    EXPECT_TRUE(cached(slow));
}

// A client that reads nothing for three times the limit: the transfer is
// paused for it, which is no silence of the mirror's. It then gets the
// whole body, which is stored.
TEST_F(IdleLimitTest, TransferPausedForASlowClientIsNotSilent) {
    const std::string path = "/pool/big_1.0_all.deb";
    const std::string body = RandomBody(4, 48 << 20);
    up.serveFiles({{path, body}});
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(client->send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(3 * kLimit);
    auto got = client->readResponse(false, 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(got->truncated);
    EXPECT_TRUE(got->body == body) << got->body.size() << " of " << body.size() << " bytes";
    EXPECT_TRUE(logged(path, "200")) << proxy.process->stdoutText();
    EXPECT_TRUE(cached(path));
}

// A herd of four on a silent mirror. Before the head, the clients waiting
// ask on their own when the first fails, as on any failure, and fail the
// same way. Within the body, every client of the shared download is cut off.
TEST_F(IdleLimitTest, HerdOnASilentMirror) {
    const std::string body = RandomBody(5, 256 * 1024);
    up.setHandler([body](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target.find("head") == std::string::npos && conn.send(lengthHead(body.size())))
            (void)conn.send(std::string_view(body).substr(0, 4096));
        conn.sleepFor(30s);
    });
    struct Case {
        std::string path;
        int status;
        std::string logEnd;
        size_t upstreamRequests;
    } cases[] = {
        {"/pool/head_1.0_all.deb", 500,
         "failed to GET: GET http://" + up.hostPort() + "/pool/head_1.0_all.deb: " + kSilence, 4},
        {"/pool/body_1.0_all.deb", 200, "failed to copy: " + kSilence, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        up.clearRequests();
        std::vector<std::future<Result<RawResponse>>> clients;
        clients.push_back(std::async(std::launch::async, [&] { return HttpGet(proxy.port, c.path); }));
        // The others come once the first is at the mirror.
        ASSERT_TRUE(up.waitForRequests(1));
        for (int i = 0; i < 3; ++i)
            clients.push_back(std::async(std::launch::async, [&] { return HttpGet(proxy.port, c.path); }));
        for (auto& f : clients) {
            auto got = f.get();
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->status, c.status);
            if (c.status == 200) EXPECT_TRUE(got->truncated);
        }
        EXPECT_EQ(up.requestCount(), c.upstreamRequests);
        EXPECT_TRUE(loggedEnds(c.logEnd, 4)) << proxy.process->stdoutText();
        EXPECT_EQ(proxy.process->stdoutText().find(c.path + " -> 200"), std::string::npos);
        EXPECT_FALSE(cached(c.path));
    }
}

// A value that is no positive duration ends start-up with status 2.
TEST(IdleLimitSetting, BadValuesEndStartUp) {
    struct Case {
        std::string value, want;
    } cases[] = {
        {"soon", "invalid duration \"soon\""},
        {"10x", "invalid duration \"10x\""},
        {"-1s", "invalid duration \"-1s\""},
        {"0", "duration must be positive"},
    };
    FakeUpstream up;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir work;
        auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=" + up.hostPort()}, work.path(),
                                           ProcessEnv{{{"DEBCACHE_UPSTREAM_IDLE_TIMEOUT", c.value}}, {}});
        ASSERT_TRUE(proc);
        auto status = (*proc)->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
        EXPECT_EQ((*proc)->stderrText(), "panic: DEBCACHE_UPSTREAM_IDLE_TIMEOUT: " + c.want + "\n");
    }
}

TEST(IdleLimitSetting, Durations) {
    struct Case {
        std::string text;
        long long ms;  // 0: refused
    } cases[] = {
        {"60", 60000}, {"60s", 60000}, {"500ms", 500}, {"2m", 120000}, {"1m30s", 90000},
        {"1h", 3600000}, {"", 0}, {"1.5s", 0}, {"s", 0}, {"1m30", 0}, {" 1s", 0}, {"1000000h", 1000000LL * 3600000}, {"2000000h", 0},
    };
    for (const auto& c : cases) {
        auto got = ParseDuration(c.text);
        EXPECT_EQ(got ? got->count() : 0, c.ms) << c.text;
    }
    EXPECT_EQ(DurationString(60s), "60s");
    EXPECT_EQ(DurationString(1500ms), "1500ms");
}

}  // namespace
}  // namespace debcache
