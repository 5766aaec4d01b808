// DEBCACHE_CACHE_MAX: the files of cache/ never hold more than the cap, a
// store evicts the least recently used files before it writes, and a body
// larger than the cap is relayed whole and not stored. Superseded files
// (that the newest index no longer lists) go first, and with
// DEBCACHE_KEEP_SUPERSEDED they go once kept long enough.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/metrics/status_page.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * kKiB;

std::string pkg(char name) { return std::string("/debian/pool/main/c/cap/") + name + "_1.0_all.deb"; }

class CacheMaxTest : public ::testing::Test {
protected:
    void TearDown() override {
        proxy_ = RunningProxy{};
        if (mounted_ && ::umount2(work_.path().c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << work_.path() << ": " << ErrnoText(errno);
    }

    // debcache under cap, with its metrics on a port of their own. With
    // anyRemote its rule is remote=*, the mirror listed in DEBCACHE_REMOTES
    // and named by each request's Host line, so its files' keys carry the host.
    void start(const std::string& cap, std::vector<std::pair<std::string, std::string>> more = {},
               bool anyRemote = false) {
        anyRemote_ = anyRemote;
        if (anyRemote) more.emplace_back("DEBCACHE_REMOTES", up_.hostPort());
        auto started = SpawnOnFreePorts(2, [&](const std::vector<int>& ports) {
            ProcessEnv env{{{"DEBCACHE_CACHE_MAX", cap}, {"DEBCACHE_METRICS", "127.0.0.1:" + std::to_string(ports[1])}},
                           {}};
            for (auto& kv : more) env.set.push_back(kv);
            return DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) +
                                                        ",remote=" + (anyRemote ? "*" : up_.hostPort())},
                                          work_.path(), env);
        });
        ASSERT_TRUE(started) << started.error().text;
        proxy_ = RunningProxy{std::move(started->process), started->ports[0]};
        asked_.clear();
        metricsPort_ = started->ports[1];
    }
    HeaderPairs host() const { return anyRemote_ ? HeaderPairs{{"Host", up_.hostPort()}} : HeaderPairs{}; }
    // The cache file's name of path.
    std::string key(const std::string& path) const { return CacheKey(anyRemote_ ? up_.hostPort() + path : path); }
    std::string page(const std::string& target) {
        auto got = HttpGet(metricsPort_, target);
        EXPECT_TRUE(got) << got.error().text;
        return got ? got->body : "";
    }
    // A whole 200 with the body, and how its line ends.
    std::string get(const std::string& path, const std::string& body) {
        const size_t nth = asked_[path]++;
        auto got = HttpGet(proxy_.port, path, host());
        EXPECT_TRUE(got) << got.error().text;
        if (!got) return "";
        EXPECT_EQ(got->status, 200) << path;
        EXPECT_FALSE(got->truncated) << path;
        EXPECT_TRUE(got->body == body) << path << ": " << got->body.size() << " of " << body.size() << " bytes";
        return lineOf(path, nth);
    }
    // The line of get's nth request for path (counted from 0), once written:
    // "miss -> 200". A request's line is written when it ends, which may be
    // after its client has the whole answer and has asked again, so lines
    // are told apart by path, not by place.
    std::string lineOf(const std::string& path, size_t nth) {
        for (auto deadline = testio::After(testio::kDefaultTimeout); testio::Clock::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
            const std::string log = proxy_.process->stdoutText();
            size_t at = 0, eol = std::string::npos, seen = 0;
            for (size_t next = 0; (eol = log.find('\n', next)) != std::string::npos; next = eol + 1) {
                if (log.substr(next, eol - next).find(path + " -> ") == std::string::npos) continue;
                if (seen++ == nth) {
                    at = next;
                    break;
                }
            }
            if (eol == std::string::npos) continue;
            const std::string line = log.substr(at, eol - at);
            const size_t mode = line.find(" (cache "), arrow = line.find(" -> ");
            if (mode == std::string::npos || arrow == std::string::npos) return line;
            return line.substr(mode + 8, line.find(')') - mode - 8) + " -> " + line.substr(arrow + 4);
        }
        return "no line";
    }
    // Serves files and a Packages index listing those of listed, passes the
    // index through the proxy as apt-get update does, and waits until it is
    // learned: a probe that it lists one byte longer than the mirror serves
    // is then not stored. Each try asks a probe of its own, since one that
    // came before the index was in force is stored.
    void learn(const std::map<std::string, std::string>& files, const std::string& listed) {
        auto stanza = [](const std::string& path, uint64_t size, const std::string& body) {
            return "Package: " + path.substr(path.rfind('/') + 1) + "\nVersion: 1.0\nArchitecture: all\nFilename: " +
                   path.substr(std::string("/debian/").size()) + "\nSize: " + std::to_string(size) +
                   "\nSHA256: " + HexDigestOf(body) + "\n\n";
        };
        ++learned_;
        auto probe = [&](int n) {
            return "/debian/pool/main/p/probe/probe_" + std::to_string(learned_) + "_" + std::to_string(n) + ".deb";
        };
        constexpr int probes = 100;
        std::string index;
        auto served = files;
        for (int n = 0; n < probes; ++n) {
            index += stanza(probe(n), 6, "probe!");
            served[probe(n)] = "probe";
        }
        for (char c : listed) index += stanza(pkg(c), files.at(pkg(c)).size(), files.at(pkg(c)));
        served[kPackages] = index;
        up_.serveFiles(served);
        auto got = HttpGet(proxy_.port, kPackages, host());
        ASSERT_TRUE(got && got->status == 200) << (got ? got->statusLine : got.error().text);
        for (int n = 0; n < probes; ++n) {
            ASSERT_TRUE(HttpGet(proxy_.port, probe(n), host()));
            ASSERT_EQ(proxy_.process->stdoutCount(probe(n) + " -> ", 1), 1u);
            if (proxy_.process->stdoutCount(probe(n) + " -> not stored: size of body is 5, index says 6\n", 0) == 1) {
                storedProbes_.push_back(n);  // those tried before are stored
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the index was not learned:\n" << proxy_.process->stdoutText();
    }
    static constexpr const char* kPackages = "/debian/dists/stable/main/binary-all/Packages";
    int learned_ = 0;
    std::map<std::string, size_t> asked_;  // get's requests of each path, since start
    bool anyRemote_ = false;
    std::vector<int> storedProbes_;  // by learn
    // The cached keys but the probes'.
    std::vector<std::string> cachedPackages() const {
        auto names = cached();
        std::erase_if(names, [](const std::string& n) { return n.find("probe") != std::string::npos; });
        return names;
    }

    std::vector<std::string> cached() const {
        auto names = work_.listDir("cache");
        return names.value_or(std::vector<std::string>{});
    }
    uint64_t cachedBytes() const {
        uint64_t n = 0;
        for (const auto& name : cached()) n += std::filesystem::file_size(work_.file("cache/" + name));
        return n;
    }

    TempDir work_;
    FakeUpstream up_;
    RunningProxy proxy_;
    int metricsPort_ = 0;
    bool mounted_ = false;
};

TEST_F(CacheMaxTest, StoresEvictTheLeastRecentlyUsedFirst) {
    std::map<std::string, std::string> files;
    for (char c : std::string("abcd")) files[pkg(c)] = RandomBody(c, kMiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("3m"));

    for (char c : std::string("abc")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    EXPECT_EQ(get(pkg('a'), files[pkg('a')]), "hit -> 200");
    // d needs room: b, the least recently used, goes; a was hit since.
    EXPECT_EQ(get(pkg('d'), files[pkg('d')]), "miss -> 200");
    std::vector<std::string> want = {CacheKey(pkg('a')), CacheKey(pkg('c')), CacheKey(pkg('d'))};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cached(), want);
    EXPECT_EQ(cachedBytes(), 3 * kMiB);
    EXPECT_EQ(get(pkg('b'), files[pkg('b')]), "miss -> 200");
    EXPECT_EQ(get(pkg('a'), files[pkg('a')]), "hit -> 200");
    EXPECT_LE(cachedBytes(), 3 * kMiB);

    // Operators see the cap, the evictions, and the use against the cap.
    const std::string metrics = page("/metrics");
    EXPECT_NE(metrics.find("\ndebcache_cache_max_bytes 3145728\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ndebcache_evictions_total{reason=\"cache_max\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ndebcache_evicted_bytes_total{reason=\"cache_max\"} 2097152\n"), std::string::npos)
        << metrics;
    const std::string status = page("/");
    EXPECT_NE(status.find("<span id=\"cache-used\">3.00 MiB</span> of its cap of <span id=\"cache-max\">3.00 MiB</span>"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("evicted: <span id=\"evicted-cache-max\">2 files</span> (2.00 MiB) for the cap."),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("evicted-superseded"), std::string::npos) << status;
}

// A file that the newest index no longer lists goes before the least
// recently used one.
TEST_F(CacheMaxTest, SupersededFilesGoFirst) {
    std::map<std::string, std::string> files;
    for (char c : std::string("abcd")) files[pkg(c)] = RandomBody(c, kMiB);
    up_.serveFiles(files);
    // Room for three files, and for the few probes of 5 bytes that a slow
    // learner lets in before each index is in force: not for a fourth.
    ASSERT_NO_FATAL_FAILURE(start("3136k"));
    ASSERT_NO_FATAL_FAILURE(learn(files, "abc"));
    for (char c : std::string("abc")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    // The new index drops c, the most recently used, and lists d in its place.
    ASSERT_NO_FATAL_FAILURE(learn(files, "abd"));
    EXPECT_EQ(get(pkg('d'), files[pkg('d')]), "miss -> 200");
    std::vector<std::string> want = {CacheKey(pkg('a')), CacheKey(pkg('b')), CacheKey(pkg('d'))};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cachedPackages(), want);
}

// DEBCACHE_KEEP_SUPERSEDED alone: a superseded file goes once the time has
// passed since it was superseded and since its last hit, and its key with
// it; a file still listed, and one no index ever listed, stay. Under a rule
// remote=* as under a rule for one remote, whose keys lack the host.
class KeepSupersededTest : public CacheMaxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepSupersededTest, DeletesWhatTheIndexesDropped) {
    std::map<std::string, std::string> files;
    for (char c : std::string("abx")) files[pkg(c)] = RandomBody(c, 64 * kKiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("", {{"DEBCACHE_KEEP_SUPERSEDED", "2s"}}, GetParam()));
    ASSERT_NO_FATAL_FAILURE(learn(files, "ab"));
    for (char c : std::string("abx")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    ASSERT_TRUE(work_.exists("cache/" + key(pkg('a')))) << "stored under another name";
    const auto superseded = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(learn(files, "b"));
    const std::string a = key(pkg('a'));
    auto has = [&](const std::string& key) {
        auto names = cached();
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    for (auto deadline = testio::After(testio::kDefaultTimeout); has(a) && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(has(a)) << "the superseded file was kept";
    EXPECT_GE(std::chrono::steady_clock::now() - superseded, 1s);
    EXPECT_TRUE(has(key(pkg('b'))));
    EXPECT_TRUE(has(key(pkg('x'))));
    // With a and the first index's probes stored before it was in force.
    const std::string metrics = page("/metrics");
    ASSERT_FALSE(storedProbes_.empty());
    const int probes = storedProbes_[0];
    EXPECT_NE(metrics.find("\ndebcache_evictions_total{reason=\"superseded\"} " + std::to_string(1 + probes) + "\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\ndebcache_evicted_bytes_total{reason=\"superseded\"} " +
                           std::to_string(65536 + 5 * probes) + "\n"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("reason=\"cache_max\""), std::string::npos) << metrics;
    // The status page counts them as the metrics do, with no cap to show.
    const std::string status = page("/");
    const std::string evicted = std::to_string(1 + probes) + (probes == 0 ? " file" : " files");
    EXPECT_NE(status.find("; evicted: <span id=\"evicted-superseded\">" + evicted + "</span> (" +
                          BytesText(65536 + 5 * probes) + ") as superseded."),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("cache-max"), std::string::npos) << status;
    EXPECT_EQ(get(pkg('a'), files[pkg('a')]), "miss -> 200");
}

INSTANTIATE_TEST_SUITE_P(Rules, KeepSupersededTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AnyRemote" : "OneRemote"; });

// A body larger than the cap is relayed whole, stored nowhere, and takes no
// file's place: by its length at once, and a chunked one once it grows past.
TEST_F(CacheMaxTest, BodiesLargerThanTheCapAreRelayedNotStored) {
    const std::string small = RandomBody(1, 512 * kKiB), big = RandomBody(2, 3 * kMiB);
    const std::string chunkedPath = "/debian/pool/main/c/cap/chunked_1.0_all.deb";
    up_.setHandler([&](const UpstreamRequest& r, UpstreamConn& conn) {
        if (r.target == chunkedPath) {
            std::vector<std::string> chunks;
            for (size_t at = 0; at < big.size(); at += 256 * kKiB) chunks.push_back(big.substr(at, 256 * kKiB));
            conn.respondChunked(200, {}, chunks);
        } else {
            conn.respond(200, {}, r.target == pkg('s') ? small : big);
        }
    });
    ASSERT_NO_FATAL_FAILURE(start("2M"));
    EXPECT_EQ(get(pkg('s'), small), "miss -> 200");
    EXPECT_EQ(get(pkg('b'), big), "miss -> not stored: open cache/" + CacheKey(pkg('b')) + ": the body of " +
                                      std::to_string(big.size()) + " bytes is larger than DEBCACHE_CACHE_MAX (" +
                                      std::to_string(2 * kMiB) + " bytes)");
    EXPECT_EQ(cached(), std::vector<std::string>{CacheKey(pkg('s'))});
    EXPECT_EQ(get(chunkedPath, big), "miss -> not stored: write cache/" + CacheKey(chunkedPath) +
                                         ": the body is larger than DEBCACHE_CACHE_MAX (" +
                                         std::to_string(2 * kMiB) + " bytes)");
    EXPECT_LE(cachedBytes(), 2 * kMiB);
    EXPECT_EQ(get(pkg('b'), big), "miss -> not stored: open cache/" + CacheKey(pkg('b')) + ": the body of " +
                                      std::to_string(big.size()) + " bytes is larger than DEBCACHE_CACHE_MAX (" +
                                      std::to_string(2 * kMiB) + " bytes)");
}

// The regular files of cache/: their sizes and inodes.
std::map<std::string, std::pair<uint64_t, ino_t>> listed(const std::filesystem::path& cache) {
    std::map<std::string, std::pair<uint64_t, ino_t>> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files[e.path().filename().string()] = {static_cast<uint64_t>(st.st_size), st.st_ino};
    }
    return files;
}

// The inodes seen under a name in cache/ by a watch, while they are still
// listed or open: a file that had a name and has none now was evicted, and
// is no file of cache/ any more, though a client that still reads it keeps
// its blocks (and its "#INODE" in /proc/PID/fd, if it was written unnamed).
using NamedInodes = std::set<ino_t>;

// The bytes of cache/ as the cap counts them: the files listed, and the
// unnamed files that the proxy writes into (O_TMPFILE, "#INODE" in
// /proc/PID/fd) that never had a name. A file counts only if listed both
// before and after the look at the unnamed ones, so that none counts twice
// as it goes in place or once more after it is evicted.
uint64_t bytesInCache(const std::filesystem::path& cache, pid_t pid, NamedInodes& named) {
    const auto before = listed(cache);
    for (const auto& [name, file] : before) named.insert(file.second);
    // A file being written is open more than once (its writer's
    // descriptor, and the pool's copy), and keeps its "#INODE" there once
    // it is in place: counted once, by inode.
    std::map<ino_t, uint64_t> unnamed;
    const std::string prefix = cache.string() + "/#";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        char target[4096];
        ssize_t len = ::readlink(e.path().c_str(), target, sizeof target);
        struct stat st;
        if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with(prefix) &&
            ::stat(e.path().c_str(), &st) == 0)
            unnamed[st.st_ino] = static_cast<uint64_t>(st.st_size);
    }
    uint64_t n = 0;
    const auto after = listed(cache);
    for (const auto& [name, file] : after) {
        unnamed.erase(file.second);
        if (auto it = before.find(name); it != before.end()) {
            unnamed.erase(it->second.second);
            n += std::min(file.first, it->second.first);
        }
    }
    // Open, never named: in flight. Gone from both: forgotten, so that its
    // number may serve a new file.
    std::erase_if(named, [&](ino_t ino) {
        if (unnamed.erase(ino) > 0) return false;
        return std::none_of(after.begin(), after.end(), [&](const auto& f) { return f.second.second == ino; });
    });
    for (const auto& [ino, size] : unnamed) n += size;
    return n;
}

// Concurrent stores, each evicting as it goes, while clients hit what is
// there: cache/ never holds more than the cap, stores in flight included.
TEST_F(CacheMaxTest, NeverAboveTheCapStoresInFlightIncluded) {
    constexpr uint64_t kCap = 4 * kMiB;
    constexpr int kFiles = 24;
    auto pathOf = [](int i) { return "/debian/pool/main/c/cap/p" + std::to_string(i) + ".deb"; };
    std::map<std::string, std::string> files;
    for (int i = 0; i < kFiles; ++i) files[pathOf(i)] = RandomBody(100 + i, (i % 4 + 1) * 384 * kKiB + i);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kCap)));
    const std::filesystem::path cache = std::filesystem::canonical(work_.file("cache"));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> highest{0};
    std::thread watch([&] {
        NamedInodes named;
        while (!done) highest = std::max(highest.load(), bytesInCache(cache, proxy_.process->pid(), named));
    });
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = t; i < kFiles; i += 4) {
                    auto got = HttpGet(proxy_.port, pathOf(i));
                    whole += got && got->status == 200 && got->body == files[pathOf(i)];
                }
        });
    }
    for (auto& c : clients) c.join();
    done = true;
    watch.join();
    EXPECT_EQ(whole, 3 * kFiles);
    EXPECT_GT(highest.load(), kCap / 2) << "the watch saw no stores";
    EXPECT_LE(highest.load(), kCap);
    EXPECT_LE(cachedBytes(), kCap);
}

// The bytes of the copies' directory: each file counted by inode, at the
// smaller of its sizes in two looks, and only if seen in both, so that a
// copy renamed in place, or away to be unlinked, counts once. Looked at
// before and after cache/, a copy counted was there all the while.
std::map<ino_t, uint64_t> copiesSeen(const std::filesystem::path& dir) {
    std::map<ino_t, uint64_t> seen;
    for (const auto& [name, file] : listed(dir)) seen[file.second] = file.first;
    return seen;
}
uint64_t bytesUnderTheCap(const std::filesystem::path& cache, const std::filesystem::path& copies, pid_t pid,
                          NamedInodes& named) {
    const auto before = copiesSeen(copies);
    uint64_t n = bytesInCache(cache, pid, named);
    for (const auto& [ino, size] : copiesSeen(copies))
        if (auto it = before.find(ino); it != before.end()) n += std::min(size, it->second);
    return n;
}

std::string index(int i) { return "/debian/dists/stable/main/Contents-" + std::to_string(i); }

// With DEBCACHE_STALE_IF_ERROR, the last good copies of indexes count
// under the cap with the files, and give way only once every file has,
// the least recently written first: the mirror down, the young copy still
// answers. At no moment more than the cap, in cache/ and indexes/.
TEST_F(CacheMaxTest, CopiesCountUnderTheCapAndGoLast) {
    std::map<std::string, std::string> files;
    for (char c : std::string("abc")) files[pkg(c)] = RandomBody(c, kMiB);
    files[pkg('x')] = RandomBody('x', 5 * kMiB / 2);
    for (int i : {1, 2}) files[index(i)] = RandomBody(10 + i, kMiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("4m", {{"DEBCACHE_STALE_IF_ERROR", "1h"}}));
    const std::filesystem::path cache = std::filesystem::canonical(work_.file("cache"));
    const std::filesystem::path copies = std::filesystem::canonical(work_.file("indexes"));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> highest{0};
    std::thread watch([&] {
        NamedInodes named;
        while (!done)
            highest = std::max(highest.load(), bytesUnderTheCap(cache, copies, proxy_.process->pid(), named));
    });

    for (int i : {1, 2}) get(index(i), files[index(i)]);
    // The copies are older, yet the files go first.
    for (char c : std::string("abc")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    EXPECT_EQ(cached(), std::vector<std::string>{CacheKey(pkg('c'))});
    auto kept = work_.listDir("indexes");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u);
    // No file is left to give way: the first copy goes.
    EXPECT_EQ(get(pkg('x'), files[pkg('x')]), "miss -> 200");
    EXPECT_EQ(cached(), std::vector<std::string>{CacheKey(pkg('x'))});
    EXPECT_EQ(work_.listDir("indexes").value_or(std::vector<std::string>{}), std::vector<std::string>{CacheKey(index(2))});
    done = true;
    watch.join();
    EXPECT_GT(highest.load(), 3 * kMiB) << "the watch saw no stores";
    EXPECT_LE(highest.load(), 4 * kMiB);
    const std::string metrics = page("/metrics");
    EXPECT_NE(metrics.find("\ndebcache_evictions_total{reason=\"cache_max\"} 4\n"), std::string::npos) << metrics;

    up_.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(503, {}, "down"); });
    auto young = HttpGet(proxy_.port, index(2));
    ASSERT_TRUE(young);
    EXPECT_EQ(young->status, 200);
    EXPECT_TRUE(young->body == files[index(2)]);
    auto evicted = HttpGet(proxy_.port, index(1));
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->status, 503);
}

// After a restart the copies found in indexes/ count from the start, in
// the order they were written.
TEST_F(CacheMaxTest, CopiesCountAfterARestart) {
    std::map<std::string, std::string> files;
    for (char c : std::string("ab")) files[pkg(c)] = RandomBody(c, kMiB);
    files[pkg('x')] = RandomBody('x', 5 * kMiB / 2);
    for (int i : {1, 2}) files[index(i)] = RandomBody(10 + i, kMiB);
    up_.serveFiles(files);
    const std::vector<std::pair<std::string, std::string>> stale = {{"DEBCACHE_STALE_IF_ERROR", "1h"}};
    ASSERT_NO_FATAL_FAILURE(start("4m", stale));
    for (int i : {2, 1}) get(index(i), files[index(i)]);
    // Written the other way round, long ago.
    for (int i : {1, 2}) {
        timespec times[2] = {{1000 * i, 0}, {1000 * i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, work_.file("indexes/" + CacheKey(index(i))).c_str(), times, 0), 0);
    }
    proxy_ = RunningProxy{};
    ASSERT_NO_FATAL_FAILURE(start("4m", stale));
    // Two files and the copies pass the cap: the first file goes.
    for (char c : std::string("ab")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    EXPECT_EQ(cached(), std::vector<std::string>{CacheKey(pkg('b'))});
    EXPECT_EQ(get(pkg('x'), files[pkg('x')]), "miss -> 200");
    EXPECT_EQ(work_.listDir("indexes").value_or(std::vector<std::string>{}), std::vector<std::string>{CacheKey(index(2))});
}

// An index whose copy the cap cannot hold still reaches its client whole,
// by its length or chunked; no copy is written, and a told length makes
// nothing give way.
TEST_F(CacheMaxTest, ACopyTooLargeForTheCapIsNotWritten) {
    const std::string small = RandomBody(1, 512 * kKiB), big = RandomBody(2, 3 * kMiB / 2);
    up_.setHandler([&](const UpstreamRequest& r, UpstreamConn& conn) {
        if (r.target == index(2)) {
            std::vector<std::string> chunks;
            for (size_t at = 0; at < big.size(); at += 256 * kKiB) chunks.push_back(big.substr(at, 256 * kKiB));
            conn.respondChunked(200, {}, chunks);
        } else {
            conn.respond(200, {}, r.target == pkg('s') ? small : big);
        }
    });
    ASSERT_NO_FATAL_FAILURE(start("1m", {{"DEBCACHE_STALE_IF_ERROR", "1h"}}));
    EXPECT_EQ(get(pkg('s'), small), "miss -> 200");
    get(index(1), big);
    EXPECT_EQ(cached(), std::vector<std::string>{CacheKey(pkg('s'))});
    get(index(2), big);
    EXPECT_EQ(work_.listDir("indexes").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
    EXPECT_LE(cachedBytes(), kMiB);
}

// DEBCACHE_MIN_FREE on a small file system of the test's own: stores evict
// the least recently used files to keep the floor free, and a body that
// cannot keep it is relayed, not stored.
TEST_F(CacheMaxTest, MinFreeKeepsTheFloorFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the working directory";
    if (::mount("tmpfs", work_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << work_.path() << ": " << ErrnoText(errno);
    mounted_ = true;
    std::map<std::string, std::string> files;
    for (char c : std::string("abcdef")) files[pkg(c)] = RandomBody(c, kMiB);
    files[pkg('z')] = RandomBody('z', 5 * kMiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("", {{"DEBCACHE_MIN_FREE", "50%"}}));
    auto freeBytes = [&] {
        struct statvfs fs {};
        EXPECT_EQ(::statvfs(work_.path().c_str(), &fs), 0);
        return uint64_t{fs.f_bavail} * fs.f_frsize;
    };
    for (char c : std::string("abcdef")) {
        EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200") << c;
        EXPECT_GE(freeBytes(), 4 * kMiB) << c;
    }
    // The oldest went to keep 4 MiB free; the newest are there.
    const auto names = cached();
    EXPECT_LE(names.size(), 4u);
    EXPECT_EQ(std::count(names.begin(), names.end(), CacheKey(pkg('a'))), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), CacheKey(pkg('f'))), 1);
    EXPECT_EQ(get(pkg('z'), files[pkg('z')]).substr(0, 40), "miss -> not stored: write cache/" + CacheKey(pkg('z')).substr(0, 8));
    EXPECT_GE(freeBytes(), 4 * kMiB);
    const std::string metrics = page("/metrics");
    EXPECT_NE(metrics.find("debcache_evictions_total{reason=\"min_free\"}"), std::string::npos) << metrics;
}

// Under the floor too, the copies of indexes go only after the files: on
// a small file system the oldest files give way, and the copies, older
// still, stay.
TEST_F(CacheMaxTest, UnderTheFloorCopiesGoLast) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the working directory";
    if (::mount("tmpfs", work_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << work_.path() << ": " << ErrnoText(errno);
    mounted_ = true;
    std::map<std::string, std::string> files;
    for (char c : std::string("abcd")) files[pkg(c)] = RandomBody(c, kMiB);
    for (int i : {1, 2}) files[index(i)] = RandomBody(10 + i, kMiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("", {{"DEBCACHE_MIN_FREE", "50%"}, {"DEBCACHE_STALE_IF_ERROR", "1h"}}));
    for (int i : {1, 2}) get(index(i), files[index(i)]);
    for (char c : std::string("abcd")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200") << c;
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(work_.path().c_str(), &fs), 0);
    EXPECT_GE(uint64_t{fs.f_bavail} * fs.f_frsize, 4 * kMiB);
    // Files went to keep the floor free; the copies are all there.
    const auto names = cached();
    EXPECT_LT(names.size(), 4u);
    EXPECT_EQ(std::count(names.begin(), names.end(), CacheKey(pkg('d'))), 1);
    EXPECT_EQ(work_.listDir("indexes").value_or(std::vector<std::string>{}).size(), 2u);
}

// The order survives a restart: hits are written back as the files' access
// times (here on a file system mounted noatime, where reads never set
// them), and the start-up scan reads them back.
TEST_F(CacheMaxTest, TheOrderSurvivesARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs as the working directory";
    if (::mount("tmpfs", work_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOATIME, "size=64m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << work_.path() << ": " << ErrnoText(errno);
    mounted_ = true;
    std::map<std::string, std::string> files;
    for (char c : std::string("abcd")) files[pkg(c)] = RandomBody(c, kMiB);
    up_.serveFiles(files);
    ASSERT_NO_FATAL_FAILURE(start("3m"));
    for (char c : std::string("abc")) EXPECT_EQ(get(pkg(c), files[pkg(c)]), "miss -> 200");
    // Stored long ago, a first.
    for (char c : std::string("abc")) {
        const int64_t when = 1000 * (c - 'a' + 1);
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, work_.file("cache/" + CacheKey(pkg(c))).c_str(), times, 0), 0);
    }
    // Hit after restart, so that the scan has the times above; the hit's
    // time reaches the file within the write-back's few seconds.
    ASSERT_NO_FATAL_FAILURE(start("3m"));
    EXPECT_EQ(get(pkg('a'), files[pkg('a')]), "hit -> 200");
    const auto aFile = work_.file("cache/" + CacheKey(pkg('a')));
    struct stat st {};
    for (auto deadline = testio::After(testio::kDefaultTimeout);
         ::stat(aFile.c_str(), &st) == 0 && st.st_atim.tv_sec < 1000000 && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(st.st_atim.tv_sec, 1000000) << "the hit was not written back";
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);

    ASSERT_NO_FATAL_FAILURE(start("3m"));
    EXPECT_EQ(get(pkg('d'), files[pkg('d')]), "miss -> 200");
    // b, stored after a but never hit, went first.
    std::vector<std::string> want = {CacheKey(pkg('a')), CacheKey(pkg('c')), CacheKey(pkg('d'))};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cached(), want);
}

TEST(CacheMaxSetting, BadValuesEndStartUp) {
    struct Case {
        std::string name, value, want;
    } cases[] = {
        {"DEBCACHE_CACHE_MAX", "lots", "invalid size \"lots\""},
        {"DEBCACHE_CACHE_MAX", "1.5G", "invalid size \"1.5G\""},
        {"DEBCACHE_CACHE_MAX", "10P", "invalid size \"10P\""},
        {"DEBCACHE_CACHE_MAX", "0", "size must be positive"},
        {"DEBCACHE_MIN_FREE", "100%", "invalid percentage \"100%\" (0% to 99%)"},
        {"DEBCACHE_MIN_FREE", "-5%", "invalid percentage \"-5%\" (0% to 99%)"},
        {"DEBCACHE_MIN_FREE", "5 %", "invalid percentage \"5 %\" (0% to 99%)"},
        {"DEBCACHE_MIN_FREE", "lots", "invalid size \"lots\""},
        {"DEBCACHE_KEEP_SUPERSEDED", "14", "invalid duration \"14\""},
        {"DEBCACHE_KEEP_SUPERSEDED", "2w", "invalid duration \"2w\""},
        {"DEBCACHE_KEEP_SUPERSEDED", "1h30m", "invalid duration \"1h30m\""},
        {"DEBCACHE_KEEP_SUPERSEDED", "0d", "duration must be positive"},
    };
    FakeUpstream up;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        TempDir work;
        auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=" + up.hostPort()}, work.path(),
                                           ProcessEnv{{{c.name, c.value}}, {}});
        ASSERT_TRUE(proc);
        auto status = (*proc)->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
        EXPECT_EQ((*proc)->stderrText(), "panic: " + c.name + ": " + c.want + "\n");
    }
}

}  // namespace
}  // namespace debcache
