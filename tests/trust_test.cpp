// What the cache stores is the repository's: through the built program, in
// front of a mirror whose files the test changes at will (a mirror caught
// mid-sync, a broken middlebox, a package rebuilt under its old name).
// A by-hash body must hash to its name; a file that an index which passed
// through lists must have the size and SHA-256 it gives, both when it is
// fetched and when it is a hit; every stored body carries its SHA-256.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/url.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_flight.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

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

size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// How the mirror frames its answers.
enum class Framing { Length, Chunked };

// The archive the tests' indexes describe, and its Packages index.
constexpr std::string_view kRoot = "/debian";
constexpr std::string_view kPackages = "/debian/dists/stable/main/binary-amd64/Packages";

std::string poolPath(std::string_view name) { return std::string(kRoot) + "/pool/main/" + std::string(name); }

// A Packages stanza for the pool file at path with the given size and body.
std::string stanza(std::string_view path, uint64_t size, std::string_view body) {
    static int n = 0;
    return "Package: pkg" + std::to_string(++n) + "\nVersion: 1.0\nArchitecture: amd64\nFilename: " +
           std::string(path.substr(kRoot.size() + 1)) + "\nSize: " + std::to_string(size) +
           "\nSHA256: " + HexDigestOf(body) + "\nDescription: a package of the tests\n\n";
}

// One proxy in front of a mirror that serves what the test puts.
class TrustTest : public ::testing::Test {
protected:
    TrustTest() {
        up.setHandler([m = mirror_](const UpstreamRequest& req, UpstreamConn& conn) {
            std::optional<std::string> body;
            Framing framing;
            std::function<void()> hold;
            {
                std::lock_guard lock(m->mu);
                // As a web server finds a file: by the path's normal form.
                auto normal = NormalPath(req.target);
                if (auto found = m->files.find(normal ? *normal : req.target); found != m->files.end())
                    body = found->second;
                framing = m->framing;
                hold = m->hold;
            }
            if (!body) {
                conn.respond(404);
                return;
            }
            if (hold) hold();
            if (framing == Framing::Chunked) {
                conn.respondChunked(200, {}, {body->substr(0, body->size() / 3), body->substr(body->size() / 3)});
            } else {
                conn.respond(200, {}, *body);
            }
        });
    }

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mirror_->mu);
        mirror_->files[path] = std::move(body);
    }
    void frameAs(Framing framing) {
        std::lock_guard lock(mirror_->mu);
        mirror_->framing = framing;
    }
    // Runs before the mirror answers a file, on the answer's thread.
    void holdAnswers(std::function<void()> hold) {
        std::lock_guard lock(mirror_->mu);
        mirror_->hold = std::move(hold);
    }

    // debcache with its metrics on, which show the requests in flight: a
    // request's access-log line is written only once it is done.
    void start() {
        auto running = StartProxyWithMetrics(work, up.port(), metricsPort);
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }
    size_t inFlight(std::string_view mode) const { return RequestsInFlight(metricsPort, proxy.port, mode); }

    // Puts an index listing `stanzas` on the mirror, passes it through the
    // proxy as apt-get update does, and waits until the proxy has learned
    // it: a probe file that the index lists one byte longer than the mirror
    // serves is then a miss that is not stored.
    void learn(const std::string& stanzas = "") {
        const std::string probe = poolPath("p/probe/probe_" + std::to_string(++probes_) + ".deb");
        put(probe, "probe");
        put(std::string(kPackages), stanzas + stanza(probe, 6, "probe!"));
        auto index = HttpGet(proxy.port, kPackages);
        ASSERT_TRUE(index && index->status == 200) << (index ? index->statusLine : index.error().text);
        const std::string inForce = logLine("cache miss", probe, "not stored: size of body is 5, index says 6");
        for (auto deadline = testio::After(testio::kDefaultTimeout); testio::Clock::now() < deadline;) {
            auto r = HttpGet(proxy.port, probe);
            ASSERT_TRUE(r) << r.error().text;
            if (proxy.process->stdoutText().find("\n" + inForce + "\n") != std::string::npos) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the index was not learned:\n" << proxy.process->stdoutText();
    }

    std::string logLine(std::string_view mode, std::string_view path, std::string_view tail) const {
        return "GET (" + std::string(mode) + "): " + up.hostPort() + std::string(path) + " -> " + std::string(tail);
    }
    bool logged(std::string_view line) { return proxy.process->waitForStdout("\n" + std::string(line) + "\n"); }
    // Waits until the line is there atLeast times.
    size_t timesLogged(std::string_view line, size_t atLeast = 0) const {
        return proxy.process->stdoutCount("\n" + std::string(line) + "\n", atLeast);
    }
    std::filesystem::path cacheFile(std::string_view path) const { return work.file("cache/" + CacheKey(path)); }
    bool stored(std::string_view path) const { return work.exists("cache/" + CacheKey(path)); }
    std::string cached(std::string_view path) const {
        auto bytes = work.readFile("cache/" + CacheKey(path));
        return bytes ? *bytes : "<" + bytes.error().text + ">";
    }

    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
    int metricsPort = 0;

private:
    struct Mirror {
        std::mutex mu;
        std::map<std::string, std::string> files;
        Framing framing = Framing::Length;
        std::function<void()> hold;
    };
    std::shared_ptr<Mirror> mirror_ = std::make_shared<Mirror>();
    int probes_ = 0;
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
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& c : cases) {
        const std::string right = RandomBody(c.size, c.size);
        const std::string wrong = damaged(right);
        const std::string path =
            std::string(kRoot) + "/dists/stable/main/binary-amd64/by-hash/" + c.dir + "/" + HexDigestOf(right, c.kind);
        frameAs(c.framing);
        put(path, wrong);
        auto r = HttpGet(proxy.port, path);
        ASSERT_TRUE(r) << c.dir << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << c.dir;
        EXPECT_TRUE(r->truncated) << c.dir << ": a wrong body framed as complete, " << r->body.size() << " bytes";
        EXPECT_LT(r->body.size(), c.size) << c.dir;
        const std::string cause = "failed to copy: " + std::string(c.name) + " of body is " +
                                  HexDigestOf(wrong, c.kind) + ", by-hash name says " + HexDigestOf(right, c.kind);
        EXPECT_TRUE(logged(logLine("cache miss", path, cause))) << c.dir << "\n" << proxy.process->stdoutText();
        EXPECT_FALSE(stored(path)) << c.dir;

        // Mended: stored, with its record, and a hit from then on.
        put(path, right);
        auto again = HttpGet(proxy.port, path);
        ASSERT_TRUE(again) << c.dir << ": " << again.error().text;
        EXPECT_FALSE(again->truncated) << c.dir;
        EXPECT_TRUE(again->body == right) << c.dir << ": " << again->body.size() << " bytes";
        EXPECT_TRUE(logged(logLine("cache miss", path, "200"))) << c.dir;
        EXPECT_TRUE(cached(path) == right) << c.dir;
        EXPECT_EQ(recordOf(cacheFile(path)), HexDigestOf(right)) << c.dir;
        auto hit = HttpGet(proxy.port, path);
        ASSERT_TRUE(hit) << hit.error().text;
        EXPECT_TRUE(hit->body == right) << c.dir;
        EXPECT_TRUE(logged(logLine("cache hit", path, "200"))) << c.dir;
    }
}

// A pool file that is not what the index lists is relayed whole (the
// client judges it by its own index, which may be newer than the proxy's)
// but not stored; mended, it is stored with its record.
TEST_F(TrustTest, PoolFileThatIsNotWhatTheIndexListsIsRelayedWholeButNotStored) {
    const std::string right = RandomBody(7, 200 * 1024);
    const std::string path = poolPath("h/hello/hello_1.0_amd64.deb");
    struct Case {
        const char* name;
        std::string body;
        Framing framing;
        std::string cause;
    };
    const Case cases[] = {
        {"other bytes", damaged(right), Framing::Length,
         "not stored: sha256 of body is " + HexDigestOf(damaged(right)) + ", index says " + HexDigestOf(right)},
        {"cut short, chunked", right.substr(0, 1000), Framing::Chunked,
         "not stored: size of body is 1000, index says " + std::to_string(right.size())},
        {"longer", right + "x", Framing::Length,
         "not stored: size of body is " + std::to_string(right.size() + 1) + ", index says " +
             std::to_string(right.size())},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(learn(stanza(path, right.size(), right)));
    for (const auto& c : cases) {
        frameAs(c.framing);
        put(path, c.body);
        auto r = HttpGet(proxy.port, path);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_FALSE(r->truncated) << c.name;
        EXPECT_TRUE(r->body == c.body) << c.name << ": " << r->body.size() << " bytes";
        EXPECT_TRUE(logged(logLine("cache miss", path, c.cause))) << c.name << "\n" << proxy.process->stdoutText();
        EXPECT_FALSE(stored(path)) << c.name;
    }

    frameAs(Framing::Length);
    put(path, right);
    auto mended = HttpGet(proxy.port, path);
    ASSERT_TRUE(mended) << mended.error().text;
    EXPECT_TRUE(mended->body == right);
    EXPECT_TRUE(logged(logLine("cache miss", path, "200")));
    EXPECT_TRUE(cached(path) == right);
    EXPECT_EQ(recordOf(cacheFile(path)), HexDigestOf(right));
    auto hit = HttpGet(proxy.port, path);
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_TRUE(hit->body == right);
    EXPECT_TRUE(logged(logLine("cache hit", path, "200")));
}

// Misses at once of a pool file whose body is not what the index lists
// share one download: every client gets the body whole, none stores it.
TEST_F(TrustTest, HerdWhoseBodyIsNotWhatTheIndexListsGetsItWholeAndStoresNothing) {
    constexpr size_t kClients = 4;
    const std::string right = RandomBody(8, 8 << 20);
    const std::string wrong = damaged(right);
    const std::string path = poolPath("b/big/big_1.0_amd64.deb");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(learn(stanza(path, right.size(), right)));
    put(path, wrong);
    // The answer waits until every client's miss is in, so all share it.
    holdAnswers([&] {
        for (auto deadline = testio::After(testio::kDefaultTimeout);
             inFlight("miss") < kClients && testio::Clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
    });
    up.clearRequests();

    std::vector<Result<RawResponse>> got(kClients, Fail("no answer"));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; ++i) clients.emplace_back([&, i] { got[i] = HttpGet(proxy.port, path); });
    for (auto& t : clients) t.join();
    holdAnswers({});

    for (size_t i = 0; i < kClients; ++i) {
        ASSERT_TRUE(got[i]) << "client " << i << ": " << got[i].error().text;
        EXPECT_EQ(got[i]->status, 200) << "client " << i;
        EXPECT_FALSE(got[i]->truncated) << "client " << i;
        EXPECT_TRUE(got[i]->body == wrong) << "client " << i << ": " << got[i]->body.size() << " bytes";
    }
    EXPECT_EQ(up.requestCount(), 1u);
    const std::string cause = "not stored: sha256 of body is " + HexDigestOf(wrong) + ", index says " +
                              HexDigestOf(right) + "\n";
    ASSERT_TRUE(proxy.process->waitForStdout(cause));
    for (auto deadline = testio::After(testio::kDefaultTimeout);
         countOf(proxy.process->stdoutText(), cause) < kClients && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    const std::string miss = "GET (cache miss): " + up.hostPort() + path + " -> ";
    EXPECT_EQ(countOf(proxy.process->stdoutText(), miss + cause), kClients) << proxy.process->stdoutText();
    EXPECT_FALSE(stored(path));
}

// A package rebuilt under its old name: once the new index has passed, the
// stored file is stale, the next request a miss that replaces it. A client
// that was reading the old file meanwhile gets the old file whole.
TEST_F(TrustTest, RepublishedFileIsFetchedAnewOnceTheNewIndexPassed) {
    // Large enough that the slow reader's hit is still sending when the
    // file is replaced; the same size, so only the digest tells.
    const std::string v1 = RandomBody(21, 16 << 20);
    const std::string v2 = RandomBody(22, 16 << 20);
    const std::string path = poolPath("t/tool/tool_1.0_amd64.deb");
    put(path, v1);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(learn(stanza(path, v1.size(), v1)));
    auto first = HttpGet(proxy.port, path);
    ASSERT_TRUE(first && first->body == v1);
    ASSERT_TRUE(logged(logLine("cache miss", path, "200")));
    auto hit = HttpGet(proxy.port, path);
    ASSERT_TRUE(hit && hit->body == v1);
    ASSERT_TRUE(logged(logLine("cache hit", path, "200")));

    // A slow reader of the old file: it takes the head, then waits.
    auto slow = RawClient::Connect(proxy.port);
    ASSERT_TRUE(slow) << slow.error().text;
    int small = 16 * 1024;
    ::setsockopt(slow->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(slow->send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    // A hit in flight holds its file open.
    for (auto deadline = testio::After(testio::kDefaultTimeout);
         inFlight("hit") < 1 && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(inFlight("hit"), 1u);

    put(path, v2);
    ASSERT_NO_FATAL_FAILURE(learn(stanza(path, v2.size(), v2)));
    const size_t missesBefore = timesLogged(logLine("cache miss", path, "200"));
    auto fresh = HttpGet(proxy.port, path);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_TRUE(fresh->body == v2) << "the stale file was served";
    EXPECT_TRUE(proxy.process->waitForStdout("\n" + logLine("cache miss", path, "200") + "\n"));
    EXPECT_EQ(timesLogged(logLine("cache miss", path, "200"), missesBefore + 1), missesBefore + 1);
    EXPECT_TRUE(cached(path) == v2);
    EXPECT_EQ(recordOf(cacheFile(path)), HexDigestOf(v2));
    auto newHit = HttpGet(proxy.port, path);
    ASSERT_TRUE(newHit && newHit->body == v2);

    auto old = slow->readResponse();
    ASSERT_TRUE(old) << old.error().text;
    EXPECT_FALSE(old->truncated);
    EXPECT_TRUE(old->body == v1) << "the reader of the old file got " << old->body.size() << " bytes of something else";
}

// Files stored before records were kept: a hit is judged by size until the
// file has been hashed, once, off the request's path; a file of the right
// size but the wrong bytes is then stale and fetched anew.
TEST_F(TrustTest, FileWithoutRecordIsHashedOnceWhenAnIndexNamesIt) {
    const std::string good = RandomBody(31, 300 * 1024);
    const std::string bad = RandomBody(32, 300 * 1024);
    const std::string short_ = RandomBody(33, 1000);
    const std::string goodPath = poolPath("g/good/good_1.0_all.deb");
    const std::string badPath = poolPath("b/bad/bad_1.0_all.deb");
    const std::string shortPath = poolPath("s/short/short_1.0_all.deb");
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey(goodPath), good));
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey(badPath), damaged(bad)));
    ASSERT_TRUE(work.writeFile("cache/" + CacheKey(shortPath), short_.substr(1)));
    put(goodPath, good);
    put(badPath, bad);
    put(shortPath, short_);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(learn(stanza(goodPath, good.size(), good) + stanza(badPath, bad.size(), bad) +
                                  stanza(shortPath, short_.size(), short_)));
    up.clearRequests();

    // The wrong size tells at once.
    auto s = HttpGet(proxy.port, shortPath);
    ASSERT_TRUE(s && s->body == short_);
    EXPECT_TRUE(logged(logLine("cache miss", shortPath, "200")));

    // The right size: served, and hashed behind the hit.
    for (const auto* p : {&goodPath, &badPath}) {
        auto r = HttpGet(proxy.port, *p);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_TRUE(logged(logLine("cache hit", *p, "200"))) << *p;
    }
    for (auto deadline = testio::After(testio::kDefaultTimeout);
         (recordOf(cacheFile(goodPath)).starts_with("<") || recordOf(cacheFile(badPath)).starts_with("<")) &&
         testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recordOf(cacheFile(goodPath)), HexDigestOf(good));
    EXPECT_EQ(recordOf(cacheFile(badPath)), HexDigestOf(damaged(bad)));

    auto goodAgain = HttpGet(proxy.port, goodPath);
    ASSERT_TRUE(goodAgain && goodAgain->body == good);
    EXPECT_EQ(timesLogged(logLine("cache hit", goodPath, "200"), 2), 2u);
    auto badAgain = HttpGet(proxy.port, badPath);
    ASSERT_TRUE(badAgain && badAgain->body == bad);
    EXPECT_TRUE(logged(logLine("cache miss", badPath, "200")));
    EXPECT_TRUE(cached(badPath) == bad);
    EXPECT_EQ(recordOf(cacheFile(badPath)), HexDigestOf(bad));
    // Only the stale two were asked for.
    EXPECT_EQ(up.requestCount(), 2u);
}

// An index speaks for its own repository only. Another repository on the
// mirror's host cannot list this one's files: not by a Filename that climbs
// into it, nor by a client's spelling that points its index here, nor by an
// index kept under pool/. A good stored file stays a hit.
TEST_F(TrustTest, AnIndexSpeaksOnlyForItsOwnRepository) {
    const std::string body = RandomBody(41, 5400);
    const std::string path = poolPath("h/hello/hello_1.0_amd64.deb");
    put(path, body);
    ASSERT_NO_FATAL_FAILURE(start());
    // The repository's own index that lists it, and one later index (of
    // another directory) that the learner reads after it.
    const std::string own = std::string(kRoot) + "/dists/stable/main/binary-i386/Packages";
    put(own, stanza(path, body.size(), body));
    auto listed = HttpGet(proxy.port, own);
    ASSERT_TRUE(listed && listed->status == 200);
    ASSERT_NO_FATAL_FAILURE(learn());
    ASSERT_TRUE(HttpGet(proxy.port, path));
    ASSERT_TRUE(logged(logLine("cache miss", path, "200")));

    // Other sizes for the same file, by every way out of a repository.
    auto hostile = [&](std::string_view name) {
        return "Filename: " + std::string(name) + "\nSize: 4200\nSHA256: " + HexDigestOf("other") + "\n\n";
    };
    const std::string mallory = "/mallory/dists/stable/main/binary-amd64/Packages";
    put(mallory, hostile("pool/main/h/hello/hello_1.0_amd64.deb") +
                     hostile("../debian/pool/main/h/hello/hello_1.0_amd64.deb"));
    put(std::string(kRoot) + "/pool/main/Packages", hostile("h/hello/hello_1.0_amd64.deb"));
    const std::string spelled = std::string(kRoot) + "/dists/../../mallory/dists/stable/main/binary-amd64/Packages";
    for (const std::string& target : {mallory, spelled, std::string(kRoot) + "/pool/main/Packages"}) {
        auto r = HttpGet(proxy.port, target);
        ASSERT_TRUE(r) << target << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << target;
    }
    // Once the learner has read past them, the file is still a hit.
    ASSERT_NO_FATAL_FAILURE(learn());
    up.clearRequests();
    for (int i = 0; i < 3; ++i) {
        auto hit = HttpGet(proxy.port, path);
        ASSERT_TRUE(hit) << hit.error().text;
        EXPECT_TRUE(hit->body == body);
    }
    EXPECT_EQ(proxy.process->stdoutCount(logLine("cache hit", path, "200\n"), 3), 3u)
        << proxy.process->stdoutText();
    EXPECT_EQ(up.requestCount(), 0u);
}

}  // namespace
}  // namespace debcache
