// What the cache stores is the repository's: through the built program, in
// front of a mirror that serves wrong bytes until it is mended. A by-hash
// body that does not hash to its name is never stored and never reaches a
// client whole; a stored body carries its SHA-256 as a record.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/digest.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

// The record's digest on a cache file, or what stands in for it.
std::string recordOf(const std::filesystem::path& file) {
    char buf[256];
    ssize_t n = ::getxattr(file.c_str(), "user.debcache.sha256", buf, sizeof buf);
    if (n < 0) return "<no record: " + ErrnoText(errno) + ">";
    std::string value(buf, static_cast<size_t>(n));
    if (!value.starts_with("sha256=") || value.size() < 71) return "<record " + value + ">";
    return value.substr(7, 64);
}

// The same bytes but one, in the middle: what a bad middlebox or disk does.
std::string damaged(std::string body) {
    body[body.size() / 2] ^= 0x20;
    return body;
}

// How the mirror frames its answer.
enum class Framing { Length, Chunked };

// One proxy in front of a mirror that sends `wrong` for every path it
// serves until mended, then `right`.
class TrustTest : public ::testing::Test {
protected:
    void serve(std::map<std::string, std::string> right, std::map<std::string, std::string> wrong, Framing framing) {
        auto r = std::make_shared<const std::map<std::string, std::string>>(std::move(right));
        auto bad = std::make_shared<const std::map<std::string, std::string>>(std::move(wrong));
        up.setHandler([r, bad, framing, mended = mended_](const UpstreamRequest& req, UpstreamConn& conn) {
            const auto& files = mended->load() ? *r : *bad;
            auto found = files.find(req.target);
            if (found == files.end()) {
                conn.respond(404);
            } else if (framing == Framing::Chunked) {
                const std::string& b = found->second;
                conn.respondChunked(200, {}, {b.substr(0, b.size() / 3), b.substr(b.size() / 3)});
            } else {
                conn.respond(200, {}, found->second);
            }
        });
    }
    void mend(bool mended) { mended_->store(mended); }

    void start() {
        auto running = StartProxy(work, up.port());
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    std::string logLine(std::string_view mode, std::string_view path, std::string_view tail) const {
        return "GET (" + std::string(mode) + "): " + up.hostPort() + std::string(path) + " -> " + std::string(tail);
    }
    bool logged(std::string_view line) { return proxy.process->waitForStdout("\n" + std::string(line) + "\n"); }
    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        return names ? *names : std::vector<std::string>{"<" + names.error().text + ">"};
    }

    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;

private:
    std::shared_ptr<std::atomic<bool>> mended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(TrustTest, ByHashBodyMustHashToItsName) {
    struct Case {
        const char* dir;
        DigestKind kind;
        const char* name;  // in the log's cause
        Framing framing;
        size_t size;
    };
    const Case cases[] = {
        {"SHA256", DigestKind::SHA256, "sha256", Framing::Length, 300 * 1024},
        {"MD5Sum", DigestKind::MD5, "md5", Framing::Length, 1000},
        {"SHA512", DigestKind::SHA512, "sha512", Framing::Chunked, 200 * 1024},
    };
    std::map<std::string, std::string> right, wrong;
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        const std::string body = RandomBody(c.size, c.size);
        const std::string path = "/debian/dists/stable/main/binary-amd64/by-hash/" + std::string(c.dir) + "/" +
                                 HexDigestOf(body, c.kind);
        paths.push_back(path);
        right[path] = body;
        wrong[path] = damaged(body);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string& path = paths[i];
        serve(right, wrong, c.framing);
        mend(false);
        auto r = HttpGet(proxy.port, path);
        ASSERT_TRUE(r) << c.dir << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << c.dir;
        EXPECT_TRUE(r->truncated) << c.dir << ": a wrong body framed as complete, " << r->body.size() << " bytes";
        EXPECT_LT(r->body.size(), c.size) << c.dir;
        const std::string cause = "failed to copy: " + std::string(c.name) + " of body is " +
                                  HexDigestOf(wrong[path], c.kind) + ", by-hash name says " +
                                  HexDigestOf(right[path], c.kind);
        EXPECT_TRUE(logged(logLine("cache miss", path, cause))) << c.dir << "\n" << proxy.process->stdoutText();
        EXPECT_FALSE(work.exists("cache/" + CacheKey(path))) << c.dir;

        mend(true);
        auto again = HttpGet(proxy.port, path);
        ASSERT_TRUE(again) << c.dir << ": " << again.error().text;
        EXPECT_FALSE(again->truncated) << c.dir;
        EXPECT_TRUE(again->body == right[path]) << c.dir << ": " << again->body.size() << " bytes";
        EXPECT_TRUE(logged(logLine("cache miss", path, "200"))) << c.dir;
        auto stored = work.readFile("cache/" + CacheKey(path));
        EXPECT_TRUE(stored && *stored == right[path]) << c.dir;
        EXPECT_EQ(recordOf(work.file("cache/" + CacheKey(path))), HexDigestOf(right[path])) << c.dir;

        auto hit = HttpGet(proxy.port, path);
        ASSERT_TRUE(hit) << hit.error().text;
        EXPECT_TRUE(hit->body == right[path]) << c.dir;
        EXPECT_TRUE(logged(logLine("cache hit", path, "200"))) << c.dir;
    }
    EXPECT_EQ(cacheEntries().size(), std::size(cases));
    EXPECT_EQ(up.requestCount(), 2 * std::size(cases));
}

}  // namespace
}  // namespace debcache
