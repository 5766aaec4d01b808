// A rule remote=* through the built program: every remote that
// DEBCACHE_REMOTES lists on one port, each with files of its own, and
// nothing at all for a host that is not listed. The remotes here are
// fake repositories on loopback ports, which the list names as
// 127.0.0.1:PORT; netlab_remotes_test.cpp has remotes by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace debcache {
namespace {

const std::string kPackage = "/pool/main/h/hello/hello_2.10-2_amd64.deb";

// A repository that answers each path with its own name and the path.
UpstreamHandler Named(std::string name) {
    return [name](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/moved") {
            conn.respond(302, {{"Location", req.header("X-Location")}});
            return;
        }
        conn.respond(200, {}, name + " " + req.target);
    };
}

ProcessEnv remotesEnv(const std::string& list, std::vector<std::pair<std::string, std::string>> more = {}) {
    ProcessEnv env;
    env.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
    env.set.emplace_back("DEBCACHE_REMOTES", list);
    for (auto& kv : more) env.set.push_back(std::move(kv));
    return env;
}

class RemotesTest : public ::testing::Test {
protected:
    void start(const std::string& list, std::vector<std::pair<std::string, std::string>> more = {}) {
        auto running = StartProxyFor(work, "*", {}, remotesEnv(list, std::move(more)));
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    // One request on a connection of its own.
    Result<RawResponse> get(const std::string& target, const std::string& host, HeaderPairs more = {}) {
        auto client = RawClient::Connect(proxy.port);
        if (!client) return std::unexpected(client.error());
        std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const auto& [k, v] : more) head += k + ": " + v + "\r\n";
        if (auto sent = client->send(head + "\r\n"); !sent) return std::unexpected(sent.error());
        return client->readResponse();
    }

    bool logged(const std::string& line) { return proxy.process->waitForStdout("\n" + line + "\n"); }

    TempDir work;
    RunningProxy proxy;
};

// Two remotes through one port: each request reaches the host it names
// (the target's, else the Host line's), the same path on the two is two
// files, and the second request for each is a hit.
TEST_F(RemotesTest, EachHostItsOwnRemoteAndFiles) {
    FakeUpstream a(Named("a")), b(Named("b"));
    ASSERT_NO_FATAL_FAILURE(start(a.hostPort() + " " + b.hostPort()));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // apt's form to a proxy, with a Host line of its own that the target overrides.
        auto fromA = get("http://" + a.hostPort() + kPackage, b.hostPort());
        ASSERT_TRUE(fromA) << fromA.error().text;
        EXPECT_EQ(fromA->status, 200);
        EXPECT_EQ(fromA->body, "a " + kPackage);
        // The origin form: the Host line names the remote.
        auto fromB = get(kPackage, b.hostPort());
        ASSERT_TRUE(fromB) << fromB.error().text;
        EXPECT_EQ(fromB->body, "b " + kPackage);
        const char* mode = round == 0 ? "cache miss" : "cache hit";
        EXPECT_TRUE(logged("GET (" + std::string(mode) + "): " + a.hostPort() + kPackage + " -> 200"));
        EXPECT_TRUE(logged("GET (" + std::string(mode) + "): " + b.hostPort() + kPackage + " -> 200"));
    }
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(a.requests().at(0).header("Host"), a.hostPort());
    EXPECT_EQ(work.readFile("cache/" + CacheKey(a.hostPort() + kPackage)).value_or(""), "a " + kPackage);
    EXPECT_EQ(work.readFile("cache/" + CacheKey(b.hostPort() + kPackage)).value_or(""), "b " + kPackage);
    EXPECT_FALSE(work.exists("cache/" + CacheKey(kPackage)));
}

// A host that is not listed gets 403 and a line that says why; nothing
// reaches it, not even through a listed remote's redirect.
TEST_F(RemotesTest, UnlistedHostsReachNothing) {
    FakeUpstream listed(Named("listed")), unlisted(Named("unlisted"));
    ASSERT_NO_FATAL_FAILURE(start(listed.hostPort()));
    const std::string port = std::to_string(unlisted.port());
    struct Case {
        std::string name, target, host;
    };
    const std::vector<Case> cases = {
        {"absolute target", "http://" + unlisted.hostPort() + "/x", listed.hostPort()},
        {"Host line", "/x", unlisted.hostPort()},
        {"another name of a listed address", "http://localhost:" + std::to_string(listed.port()) + "/x",
         listed.hostPort()},
        {"metadata address", "http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
    };
    for (const auto& c : cases) {
        auto got = get(c.target, c.host);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(got->status, 403) << c.name;
        EXPECT_TRUE(got->body.ends_with(" is not in DEBCACHE_REMOTES\n")) << c.name << ": " << got->body;
        EXPECT_EQ(std::count(got->body.begin(), got->body.end(), '\n'), 1) << c.name;
    }
    EXPECT_TRUE(logged("GET (refused): " + unlisted.hostPort() + "/x -> 403 host " + unlisted.hostPort() +
                       " is not in DEBCACHE_REMOTES"));

    auto moved = get("/moved", listed.hostPort(), {{"X-Location", "http://" + unlisted.hostPort() + "/x"}});
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(moved->status, 500);
    EXPECT_NE(moved->body.find("refused redirect to http://" + unlisted.hostPort() + "/x: host " +
                               unlisted.hostPort() + " is not in DEBCACHE_REMOTES"),
              std::string::npos)
        << moved->body;
    EXPECT_EQ(unlisted.requests().size(), 0u);
    EXPECT_EQ(listed.requests().size(), 1u);
}

// An https:// entry: the client asks with http, the remote is fetched over
// TLS (and verified), and the files are those of its host.
TEST_F(RemotesTest, HttpsEntryFetchesOverTls) {
    const TestCertificates& certs = TestCertificates::Get();
    FakeUpstream backend(Named("tls"));
    TlsFront front(backend.port(), certs.good);
    const std::string host = "127.0.0.1:" + std::to_string(front.port());
    ASSERT_NO_FATAL_FAILURE(start("https://" + host, {{"SSL_CERT_FILE", certs.caFile}}));
    for (int round = 0; round < 2; ++round) {
        auto got = get("http://" + host + kPackage, host);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 200) << round;
        EXPECT_EQ(got->body, "tls " + kPackage) << round;
    }
    EXPECT_TRUE(logged("GET (cache miss): https://" + host + kPackage + " -> 200"));
    EXPECT_TRUE(logged("GET (cache hit): https://" + host + kPackage + " -> 200"));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(front.handshakes(), 1);
    EXPECT_EQ(work.readFile("cache/" + CacheKey(host + kPackage)).value_or(""), "tls " + kPackage);
}

// CONNECT to a listed host opens a tunnel: bytes both ways as they are,
// the ones sent with the request head included, nothing cached, and one
// line when it closes. Any other host gets 403 and is never contacted;
// one that cannot be reached, 502.
TEST_F(RemotesTest, ConnectTunnelsToListedHostsOnly) {
    const std::string body = RandomBody(7, 2 * 1024 * 1024 + 3);
    FakeUpstream listed([&](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, {}, body); });
    FakeUpstream unlisted(Named("unlisted"));
    RefusingPort refusing;
    const std::string down = "127.0.0.1:" + std::to_string(refusing.port());
    ASSERT_NO_FATAL_FAILURE(start(listed.hostPort() + " " + down));

    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    const std::string get = "GET " + kPackage + " HTTP/1.1\r\nHost: " + listed.hostPort() + "\r\n\r\n";
    ASSERT_TRUE(client->send("CONNECT " + listed.hostPort() + " HTTP/1.1\r\nHost: " + listed.hostPort() +
                             "\r\n\r\n" + get));
    auto opened = client->readResponse(true);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->status, 200);
    EXPECT_EQ(opened->headers.size(), 0u);
    // The mirror's own answer, through the tunnel, twice on one connection.
    for (int i = 0; i < 2; ++i) {
        if (i == 1) ASSERT_TRUE(client->send(get));
        auto got = client->readResponse();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == body) << got->body.size() << " bytes";
    }
    client->close();
    // Up: the two requests; down: the two answers, each the body and its head.
    EXPECT_TRUE(proxy.process->waitForStdout("CONNECT (tunnel): " + listed.hostPort() + " -> 200, " +
                                             std::to_string(2 * get.size()) + " bytes up, "));
    const std::string out = proxy.process->stdoutText();
    const size_t at = out.find(" bytes up, ");
    ASSERT_NE(at, std::string::npos);
    const uint64_t downBytes = std::stoull(out.substr(at + 11));
    EXPECT_GT(downBytes, 2 * body.size());
    EXPECT_LT(downBytes, 2 * body.size() + 1024);
    EXPECT_EQ(listed.requests().size(), 2u);
    EXPECT_TRUE(work.listDir("cache").value_or(std::vector<std::string>{"?"}).empty());

    struct Case {
        std::string target;
        int status;
        std::string log;
    };
    const std::vector<Case> cases = {
        {unlisted.hostPort(), 403,
         "CONNECT (refused): " + unlisted.hostPort() + " -> 403 host " + unlisted.hostPort() +
             " is not in DEBCACHE_REMOTES"},
        {"127.0.0.1:22", 403, "CONNECT (refused): 127.0.0.1:22 -> 403 host 127.0.0.1:22 is not in DEBCACHE_REMOTES"},
        {down, 502, "CONNECT (tunnel): " + down + " -> failed to CONNECT: connect " + down + ": connection refused"},
    };
    for (const auto& c : cases) {
        auto conn = RawClient::Connect(proxy.port);
        ASSERT_TRUE(conn) << conn.error().text;
        ASSERT_TRUE(conn->send("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n"));
        auto got = conn->readResponse();
        ASSERT_TRUE(got) << c.target << ": " << got.error().text;
        EXPECT_EQ(got->status, c.status) << c.target;
        EXPECT_EQ(std::count(got->body.begin(), got->body.end(), '\n'), 1) << c.target << ": " << got->body;
        EXPECT_TRUE(conn->isClosedByPeer()) << c.target;
        EXPECT_TRUE(logged(c.log)) << c.target;
    }
    EXPECT_EQ(unlisted.connectionCount(), 0);
}

// A tunnel that carries nothing either way for its idle limit is closed.
TEST_F(RemotesTest, IdleTunnelCloses) {
    FakeUpstream listed(Named("listed"));
    ASSERT_NO_FATAL_FAILURE(start(listed.hostPort(), {{"DEBCACHE_TUNNEL_IDLE_TIMEOUT", "300ms"}}));
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(client->send("CONNECT " + listed.hostPort() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto opened = client->readResponse(true);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->status, 200);
    EXPECT_TRUE(client->isClosedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(logged("CONNECT (tunnel): " + listed.hostPort() + " -> 200, 0 bytes up, 0 bytes down, closed when idle"));
}

// remote=* needs its list; a bad list stops the start whatever the rules.
TEST(RemotesStart, BadValuesEndStartUp) {
    struct Case {
        std::string remote;
        std::optional<std::string> list;  // nullopt: unset
        std::string want;
    };
    const std::vector<Case> cases = {
        {"*", std::nullopt, "unset, and a rule remote=* serves only the remotes it lists"},
        {"*", "", "unset, and a rule remote=* serves only the remotes it lists"},
        {"*", "  ", "no remote listed"},
        {"*", "deb.debian.org *", "entry \"*\": a * may only stand for the hosts under a domain, as in *.example.org"},
        {"mirror.example.org", "deb.debian.org/debian", "entry \"deb.debian.org/debian\": only a host and port may be given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.value_or("(unset)"));
        TempDir work;
        ProcessEnv env;
        if (c.list)
            env.set.emplace_back("DEBCACHE_REMOTES", *c.list);
        else
            env.unset.push_back("DEBCACHE_REMOTES");
        auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=" + c.remote}, work.path(), env);
        ASSERT_TRUE(proc) << proc.error().text;
        auto status = (*proc)->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
        EXPECT_EQ((*proc)->stderrText(), "panic: DEBCACHE_REMOTES: " + c.want + "\n");
    }
    TempDir work;
    auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=*"}, work.path(),
                                       ProcessEnv{{{"DEBCACHE_REMOTES", "mirror"}, {"DEBCACHE_TUNNEL_IDLE_TIMEOUT", "0s"}}, {}});
    ASSERT_TRUE(proc) << proc.error().text;
    auto status = (*proc)->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
    EXPECT_EQ((*proc)->stderrText(), "panic: DEBCACHE_TUNNEL_IDLE_TIMEOUT: duration must be positive\n");
}

}  // namespace
}  // namespace debcache
