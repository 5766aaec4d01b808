// Every spelling of a path is one file: through the built program, a path
// with dot segments or runs of "/" is a hit of its normal form, reaches the
// mirror in that form and is logged so; a ".." above the root is refused;
// and a cache stored before, under keys of such spellings, is taken over at
// start without a fetch.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/normal_keys.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

class NormalPathsTest : public ::testing::Test {
protected:
    void start() {
        auto running = StartProxy(work, up.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
        remote = "127.0.0.1:" + std::to_string(up.port());
    }

    std::string logLine(std::string_view mode, std::string_view path) const {
        return "\nGET (" + std::string(mode) + "): " + remote + std::string(path) + " -> 200\n";
    }

    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        EXPECT_TRUE(names) << names.error().text;
        auto sorted = names ? *names : std::vector<std::string>{};
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
    std::string remote;
};

TEST_F(NormalPathsTest, SpellingsOfOnePathAreOneFile) {
    up.serveFiles({{"/pool/x.deb", "the package"}, {"/flat/y.deb", "flat package"}});
    start();

    auto miss = HttpGet(proxy.port, "/pool/./x.deb");
    ASSERT_TRUE(miss) << miss.error().text;
    EXPECT_EQ(miss->body, "the package");
    EXPECT_TRUE(proxy.process->waitForStdout(logLine("cache miss", "/pool/x.deb")));
    ASSERT_TRUE(up.waitForRequests(1));
    EXPECT_EQ(up.requests().front().target, "/pool/x.deb");

    for (const char* target : {"/pool/x.deb", "/pool/a/../x.deb", "//pool//x.deb", "/pool/%2E/x.deb",
                               "/pool/b/%2e%2E/x.deb", "http://elsewhere//pool/./x.deb"}) {
        auto hit = HttpGet(proxy.port, target);
        ASSERT_TRUE(hit) << target << ": " << hit.error().text;
        EXPECT_EQ(hit->status, 200) << target;
        EXPECT_EQ(hit->body, "the package") << target;
    }
    // Six hits, each logged with the normal form.
    const size_t hits = proxy.process->stdoutCount(logLine("cache hit", "/pool/x.deb"), 6);
    EXPECT_EQ(hits, 6u) << proxy.process->stdoutText();

    // A flat repository's "./" as apt writes it.
    auto flat = HttpGet(proxy.port, "/flat/./y.deb");
    ASSERT_TRUE(flat) << flat.error().text;
    EXPECT_EQ(flat->body, "flat package");
    ASSERT_TRUE(up.waitForRequests(2));
    EXPECT_EQ(up.requests()[1].target, "/flat/y.deb");

    EXPECT_EQ(up.requestCount(), 2u);
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{CacheKey("/flat/y.deb"), CacheKey("/pool/x.deb")}));
}

TEST_F(NormalPathsTest, DotDotAboveTheRootIsRefused) {
    up.serveFiles({{"/x", "x"}});
    start();
    for (const char* target : {"/..", "/../x", "/a/../../x", "/%2E%2E/x", "http://h/a/../../x"}) {
        auto r = HttpGet(proxy.port, target);
        ASSERT_TRUE(r) << target << ": " << r.error().text;
        EXPECT_EQ(r->status, 400) << target;
        EXPECT_EQ(r->body, "400 Bad Request") << target;
    }
    // Refused by the server itself: the mirror never hears of them, and the
    // access log has nothing of them; the next request is served as ever.
    auto ok = HttpGet(proxy.port, "/x");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->body, "x");
    ASSERT_TRUE(proxy.process->waitForStdout(logLine("cache miss", "/x")));
    EXPECT_EQ(up.requestCount(), 1u);
    std::string out = proxy.process->stdoutText();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// A cache written by a version that keyed each spelling on its own.
TEST_F(NormalPathsTest, CacheFromBeforeIsTakenOverAtStart) {
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/flat/./x.deb"), "old flat"));
    // Two spellings of one path, and the normal one: the normal one stays.
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/pool/y.deb"), "normal y"));
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/pool/./y.deb"), "dotted y"));
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("//pool/y.deb"), "slashed y"));
    // Two spellings without the normal one: one of them becomes it.
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/pool/a/../z.deb"), "z"));
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/pool//z.deb"), "z"));
    // Names that no request can reach stay as they are.
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey("/../up.deb"), "above"));
    ASSERT_TRUE(work.writeFile("cache/%2fpool%2f.%2fhand.deb", "by hand"));
    up.serveFiles({{"/flat/x.deb", "new"}, {"/pool/y.deb", "new"}, {"/pool/z.deb", "new"}});
    start();

    const std::pair<const char*, const char*> hits[] = {
        {"/flat/./x.deb", "old flat"}, {"/flat/x.deb", "old flat"}, {"/pool/./y.deb", "normal y"},
        {"/pool/y.deb", "normal y"},   {"/pool/z.deb", "z"},
    };
    for (const auto& [target, body] : hits) {
        auto r = HttpGet(proxy.port, target);
        ASSERT_TRUE(r) << target << ": " << r.error().text;
        EXPECT_EQ(r->body, body) << target;
    }
    EXPECT_EQ(up.requestCount(), 0u);
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{CacheKey("/../up.deb"), CacheKey("/flat/x.deb"),
                                                        CacheKey("/pool/y.deb"), CacheKey("/pool/z.deb"),
                                                        "%2fpool%2f.%2fhand.deb"}));
}

TEST(NormalKey, KeysOfOtherSpellings) {
    struct Case {
        std::string key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {CacheKey("/flat/./Packages.gz"), CacheKey("/flat/Packages.gz")},
        {CacheKey("//a//b/"), CacheKey("/a/b/")},
        {CacheKey("/a/b/../c d"), CacheKey("/a/c d")},
        {CacheKey("/a/b"), std::nullopt},
        {CacheKey("/../x"), std::nullopt},
        {"%2fa%2f.%2fb", std::nullopt},   // lower-case digits: no key of ours
        {"%2F.%2", std::nullopt},         // a cut escape
        {"%2Fa%2F.%2Fb%2x", std::nullopt},
        {".hidden", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace debcache
