// What outside input can reach: a request can only make debcache contact the
// rule's remote, and can only name files directly inside cache/.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/cache/cache_key.hpp"
#include "support/bodies.hpp"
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

// What tools and people leave in cache/ under a key: a FIFO, a link out of
// cache/, a link made while debcache runs (so its key is in no index). Each
// is no hit and is never replaced: the request is a miss, relayed and not
// stored, and its log line says why. No open waits for a FIFO's writer, and
// no link is followed.
TEST(Security, OddEntriesOfTheCacheAreNeverOpenedFollowedOrReplaced) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path cache = dir.path() / "cache";
    ASSERT_TRUE(fs::create_directory(cache));
    const fs::path outside = dir.path() / "outside.deb";
    std::ofstream(outside) << "outside the cache";
    struct Case {
        std::string path;
        std::string kind;
        bool beforeStart;
    } cases[] = {
        {"/pool/fifo.deb", "a FIFO", true},
        {"/pool/link.deb", "a symbolic link", true},
        {"/pool/later.deb", "a symbolic link", false},
    };
    auto make = [&](const Case& c) {
        const std::string file = (cache / CacheKey(c.path)).string();
        if (c.kind == "a FIFO") return ::mkfifo(file.c_str(), 0600) == 0;
        return ::symlink(outside.c_str(), file.c_str()) == 0;
    };
    for (const auto& c : cases)
        if (c.beforeStart) ASSERT_TRUE(make(c)) << c.path;

    FakeUpstream remote;
    const std::string body = RandomBody(7, 40000);
    remote.serveFiles({{"/pool/fifo.deb", body}, {"/pool/link.deb", body}, {"/pool/later.deb", body}});
    auto proxy = StartProxy(dir, remote.port());
    ASSERT_TRUE(proxy) << proxy.error().text;
    for (const auto& c : cases)
        if (!c.beforeStart) ASSERT_TRUE(make(c)) << c.path;

    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            auto got = HttpGet(proxy->port, c.path);
            ASSERT_TRUE(got) << c.path << ": " << got.error().text;
            EXPECT_EQ(got->status, 200) << c.path;
            EXPECT_TRUE(got->body == body) << c.path;
        }
        const std::string key = CacheKey(c.path);
        const std::string line = "GET (cache miss): " + remote.hostPort() + c.path + " -> not stored: cache/" + key +
                                 " is " + c.kind + ", not a regular file\n";
        EXPECT_TRUE(proxy->process->waitForStdout(line)) << proxy->process->stdoutText();
        const auto status = fs::symlink_status(cache / key);
        EXPECT_EQ(status.type(), c.kind == "a FIFO" ? fs::file_type::fifo : fs::file_type::symlink) << c.path;
    }
    EXPECT_EQ(remote.requestCount(), 6u) << "every request is a miss";
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside the cache");
}

}  // namespace
}  // namespace debcache
