// What outside input can reach: a request can only make debcache contact the
// rule's remote, and can only name files directly inside cache/.

#include <gtest/gtest.h>

#include <string>

#include "proxy/cache/cache_key.hpp"
#include "proxy/url.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// Both upstreams serve the same path with different bodies, so the body alone tells which one the
// proxy contacted.
TEST(Security, AbsoluteTargetsNamingOtherHostsGoToTheRemote) {
    FakeUpstream remote;
    remote.serveFiles({{"/pool/x.deb", "from the remote"}});
    FakeUpstream other;
    other.serveFiles({{"/pool/x.deb", "from elsewhere"}});
    TempDir dir;
    auto proxy = StartProxy(dir, remote.port());
    ASSERT_TRUE(proxy);

    // An absolute target carries its own host; the second form also puts user and password before
    // it, so the host starts after the '@'.
    for (const std::string& target : {"http://" + other.hostPort() + "/pool/x.deb",
                                     "http://user:pw@" + other.hostPort() + "/pool/x.deb"}) {
        auto c = RawClient::Connect(proxy->port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send("GET " + target + " HTTP/1.1\r\nHost: " + other.hostPort() + "\r\n\r\n"));
        auto r = c->readResponse();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->body, "from the remote") << target;
    }
    // The body check could pass even if the other host had been contacted as well; a count of zero
    // rules that out.
    EXPECT_EQ(other.requestCount(), 0u);
    auto seen = remote.requests();
    ASSERT_FALSE(seen.empty());
    // The client sent the other upstream's Host. The remote must see its own, and a target reduced
    // to the path.
    EXPECT_EQ(seen[0].header("Host"), remote.hostPort());
    EXPECT_EQ(seen[0].target, "/pool/x.deb");
}

TEST(Security, KeysOfRequestTargetsStayInsideTheCacheDirectory) {
    // Dot segments, encoded slashes and NUL bytes: the key is one file name.
    for (const char* target : {"/../../etc/passwd", "/%2e%2e/%2e%2e/x", "/a%2F..%2Fb", "/..", "/.", "/%00x", "*",
                               "http://h/..", "http://h"}) {
        auto url = ParseRequestURI(target);
        ASSERT_TRUE(url) << target;
        std::string key = CacheKey(url->path);
        // With no slash in it, and being neither "." nor "..", a key appended to "cache/" cannot
        // leave that directory.
        EXPECT_EQ(key.find('/'), std::string::npos) << target;
        EXPECT_NE(key, ".") << target;
        EXPECT_NE(key, "..") << target;
        EXPECT_EQ(key.find('\0'), std::string::npos) << target;
        const std::string file = CacheFile(key);
        // Plain "cache" is accepted too, since it names the directory itself.
        EXPECT_TRUE(file == "cache" || file.starts_with("cache/")) << target;
    }
}

}  // namespace
}  // namespace debcache
