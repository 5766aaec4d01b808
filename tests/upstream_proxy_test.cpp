// The proxy settings of the environment, through the built program: a fake
// HTTP proxy of the test's own stands between debcache and a remote whose
// name is never resolved by debcache itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// The child process and the port its rule listens on. A null process means the start failed, so
// callers assert on it before they use the port.
struct Started {
    std::unique_ptr<DebcacheProcess> process;
    int port = 0;
};

// Starts debcache with a single rule that maps a free loopback port to remote. The function
// returns a value, so it cannot use ASSERT macros, which need a void function; it records the
// failure with ADD_FAILURE and hands back an empty Started for the caller to check.
Started startWith(TempDir& dir, const std::string& remote, const ProcessEnv& env) {
    auto started = SpawnOnFreePorts(1, [&](const std::vector<int>& ports) {
        return DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) + ",remote=" + remote},
                                      dir.path(), env);
    });
    if (!started) {
        ADD_FAILURE() << "debcache did not start: " << started.error().text;
        return {};
    }
    return {std::move(started->process), started->ports[0]};
}

// Gives the child exactly the proxy variables in set and unsets the others named below, so that
// settings of the machine running the tests cannot change the result. A variable given as ""
// counts as given: it stays set and empty, which the case of the empty upper-case name depends on.
ProcessEnv proxyEnv(std::vector<std::pair<std::string, std::string>> set) {
    ProcessEnv env;
    env.set = std::move(set);
    // REQUEST_METHOD is cleared too, because its presence makes debcache refuse HTTP_PROXY, as the
    // CGI test shows.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD"}) {
        bool given = false;
        for (auto& [n, v] : env.set) given = given || n == name;
        if (!given) env.unset.push_back(name);
    }
    return env;
}

TEST(UpstreamProxy, HttpProxyVariablesCarryTheRequest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;  // "{proxy}" stands for the fake proxy
    };
    const std::vector<Case> cases = {
        {"upper case", {{"HTTP_PROXY", "{proxy}"}}},
        {"lower case", {{"http_proxy", "{proxy}"}}},
        {"empty upper case falls to lower case", {{"HTTP_PROXY", ""}, {"http_proxy", "{proxy}"}}},
        {"with a scheme", {{"HTTP_PROXY", "http://{proxy}"}}},
    };
    for (const auto& c : cases) {
        FakeUpstream proxy;
        proxy.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, {}, "via proxy"); });
        std::vector<std::pair<std::string, std::string>> set;
        // Taken by value, since the placeholder is replaced in the copy. The table cannot hold the
        // address itself: the fake proxy gets its port only when it is constructed, anew for each
        // case.
        for (auto [n, v] : c.env) {
            if (auto at = v.find("{proxy}"); at != std::string::npos) v.replace(at, 7, proxy.hostPort());
            set.emplace_back(n, v);
        }
        TempDir dir;
        auto started = startWith(dir, "mirror.test", proxyEnv(set));
        ASSERT_TRUE(started.process) << c.name;

        auto resp = HttpGet(started.port, "/pool/a.deb");
        ASSERT_TRUE(resp) << c.name;
        EXPECT_EQ(resp->status, 200) << c.name;
        EXPECT_EQ(resp->body, "via proxy") << c.name;
        ASSERT_TRUE(proxy.waitForRequests(1)) << c.name;
        auto seen = proxy.requests();
        // A client sends an HTTP proxy the absolute URL as the target, while Host names the remote
        // and not the proxy.
        EXPECT_EQ(seen[0].target, "http://mirror.test/pool/a.deb") << c.name;
        EXPECT_EQ(seen[0].header("Host"), "mirror.test") << c.name;
        EXPECT_TRUE(started.process->waitForStdout("GET (cache miss): mirror.test/pool/a.deb -> 200\n")) << c.name;
        // The cache key is the escaped path alone, so neither the remote nor the proxy appears in
        // the file name.
        EXPECT_TRUE(dir.exists("cache/%2Fpool%2Fa.deb")) << c.name;
    }
}

// Under CGI a request's Proxy header arrives as HTTP_PROXY, so with REQUEST_METHOD set the
// variable may come from a client. The request must then fail with a 500 and neither reach the
// proxy nor bypass it unnoticed.
TEST(UpstreamProxy, CgiEnvironmentRefusesTheHttpProxy) {
    FakeUpstream proxy;
    TempDir dir;
    auto started = startWith(dir, "mirror.test", proxyEnv({{"HTTP_PROXY", proxy.hostPort()}, {"REQUEST_METHOD", "GET"}}));
    ASSERT_TRUE(started.process);
    auto resp = HttpGet(started.port, "/pool/a.deb");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_NE(resp->body.find("refusing to use HTTP_PROXY value in CGI environment"), std::string::npos) << resp->body;
    EXPECT_TRUE(started.process->waitForStdout("-> failed to GET: GET http://mirror.test/pool/a.deb: "));
    EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST(UpstreamProxy, LoopbackRemotesNeverGoThroughTheProxy) {
    FakeUpstream proxy;
    FakeUpstream remote;
    remote.serveFiles({{"/pool/a.deb", "direct"}});
    TempDir dir;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto started = startWith(dir, host + ":" + std::to_string(remote.port()),
                                 proxyEnv({{"HTTP_PROXY", proxy.hostPort()}}));
        ASSERT_TRUE(started.process) << host;
        // Both runs share one directory, so the host in the name keeps their cache keys apart. The
        // remote serves only /pool/a.deb, hence the 404 below.
        auto resp = HttpGet(started.port, "/pool/b" + host + ".deb");
        ASSERT_TRUE(resp) << host;
        EXPECT_EQ(resp->status, 404) << host;  // answered by the remote itself
        EXPECT_EQ(proxy.requestCount(), 0u) << host;
    }
}

}  // namespace
}  // namespace debcache
