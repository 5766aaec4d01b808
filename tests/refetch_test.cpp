// Knowledge that keeps up with pdiff: a Release that passes is read for the
// indexes it names, and an index that the table follows but whose new
// content no client will fetch (the Release offers patches) is fetched once,
// off the client's path, and learned.

#include <gtest/gtest.h>

#include <thread>

#include "proxy/trust/refetch_plan.hpp"
#include "proxy/trust/release_reader.hpp"
#include "support/compress.hpp"
#include "support/fake_upstream.hpp"
#include "support/learned.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

Sha256 shaOf(std::string_view data) {
    Hasher h;
    h.Update(data);
    return h.Final().sha256();
}
std::string hexOf(const Sha256& sha) { return Digest::Of(sha).Hex(); }
std::string shaHex(std::string_view data) { return hexOf(shaOf(data)); }

// A Release's text: its head fields, then a SHA256 list of (name, content).
std::string releaseText(const std::vector<std::pair<std::string, std::string>>& files, bool byHash = true) {
    std::string text = "Origin: Debian\nSuite: unstable\nCodename: sid\nDate: Sun, 03 Jan 2027 08:00:00 UTC\n";
    if (byHash) text += "Acquire-By-Hash: yes\n";
    text += "Description: a Release\n continued\nMD5Sum:\n " + std::string(32, '0') + " 1 main/binary-amd64/Packages\n";
    text += "SHA256:\n";
    for (const auto& [name, content] : files)
        text += " " + shaHex(content) + " " + std::to_string(content.size()) + " " + name + "\n";
    return text;
}

// The same, clear-signed as an InRelease is (the signature is not read).
std::string clearSigned(std::string_view text) {
    std::string out = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n";
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl - start);
        if (line.starts_with("-")) out += "- ";
        out.append(line).append("\n");
        start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out + "-----BEGIN PGP SIGNATURE-----\n\niQIzBAEBCgAdFiEE\n=abcd\n-----END PGP SIGNATURE-----\n";
}

Result<ReleaseListing> readInPieces(std::string_view bytes, size_t piece) {
    ReleaseReader reader;
    for (size_t i = 0; i < bytes.size(); i += piece)
        if (auto r = reader.Feed(bytes.substr(i, piece)); !r) return std::unexpected(r.error());
    return reader.Finish();
}

TEST(ReleaseReaderTest, KeepsTheIndexesOfSignedAndPlainReleasesFedInTinyPieces) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"main/binary-amd64/Packages", "plain"},
        {"main/binary-amd64/Packages.xz", "xz"},
        {"main/binary-amd64/Packages.diff/Index", "diff"},
        {"main/i18n/Translation-en.bz2", "translation"},
        {"main/Contents-amd64.gz", "contents"},
        {"main/source/Sources.gz", "sources"},
    };
    const std::string text = releaseText(files);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"Release", text}, {"InRelease", clearSigned(text)}, {"InRelease, CRLF", [&] {
                  std::string crlf;
                  for (char c : clearSigned(text)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                  return crlf;
              }()}}) {
        auto listing = readInPieces(bytes, 3);
        ASSERT_TRUE(listing) << name << ": " << listing.error().text;
        EXPECT_TRUE(listing->byHash) << name;
        std::vector<std::string> names;
        for (const auto& e : listing->entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"main/binary-amd64/Packages", "main/binary-amd64/Packages.xz",
                                                   "main/binary-amd64/Packages.diff/Index", "main/source/Sources.gz"}))
            << name;
        ASSERT_EQ(listing->entries.size(), 4u) << name;
        EXPECT_EQ(listing->entries[1].size, 2u) << name;
        EXPECT_EQ(listing->entries[1].sha256, shaOf("xz")) << name;
    }
    EXPECT_FALSE(readInPieces(releaseText(files, false), 7)->byHash);
}

TEST(ReleaseReaderTest, WhatAHostileMirrorCanInflateIsBounded) {
    const std::string one = " " + shaHex("x") + " 1 main/binary-amd64/Packages\n";
    std::string many = "SHA256:\n";
    for (size_t i = 0; i < ReleaseReader::maxEntries + 10; ++i) many += one;
    auto listing = readInPieces(many, 4096);
    ASSERT_TRUE(listing) << listing.error().text;
    EXPECT_EQ(listing->entries.size(), ReleaseReader::maxEntries);

    struct Case {
        std::string name;
        std::string bytes;
        bool reads;
    };
    const std::string signedText = clearSigned(releaseText({{"main/binary-amd64/Packages", "p"}}));
    const std::vector<Case> cases = {
        {"signed message cut before its signature", signedText.substr(0, signedText.find("-----BEGIN PGP SIGNATURE")),
         false},
        {"signed message cut in its armour headers", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n", false},
        {"a line longer than 64 KiB", "Origin: " + std::string(ReleaseReader::maxLine, 'x') + "\n", false},
        {"more than 8 MiB", std::string(ReleaseReader::maxSize + 1, '\n'), false},
        {"no deb822 at all", "<html>\n<body>not found</body>\n", false},
        {"malformed entries are skipped",
         "SHA256:\n nothex 1 main/binary-amd64/Packages\n " + shaHex("x") + " -1 main/binary-amd64/Packages\n " +
             shaHex("x") + " 1\n " + shaHex("x") + " 1 a b\n",
         true},
        {"entries of a second stanza are ignored", "Origin: x\n\nSHA256:\n" + one, true},
        {"a name longer than any path",
         "SHA256:\n " + shaHex("x") + " 1 " + std::string(ReleaseReader::maxName, 'm') + "/binary-amd64/Packages\n",
         true},
    };
    for (const auto& c : cases) {
        auto got = readInPieces(c.bytes, 1 << 16);
        EXPECT_EQ(got.has_value(), c.reads) << c.name;
        if (got) {
            EXPECT_TRUE(got->entries.empty()) << c.name;
        }
    }
}

// Plans against a table that follows the amd64 Packages of sid.
class RefetchPlanTest : public ::testing::Test {
protected:
    const std::string remote = "mirror.example";
    const std::string release = "/debian/dists/sid/InRelease";
    const std::string dir = "/debian/dists/sid/main/binary-amd64/";
    KnownFiles known;
    RefetchPlanner planner;

    void SetUp() override { follow(dir + "Packages", "old packages"); }
    void follow(const std::string& identity, std::string_view content, const std::string& of = "") {
        auto table = std::make_shared<IndexTable>(of.empty() ? remote : of, identity, "/debian/", shaOf(content));
        table->Add("/debian/pool/main/h/hello/hello_1.0_amd64.deb", KnownFile{1, shaOf("h")});
        table->Seal();
        ASSERT_TRUE(known.Learn(table));
    }
    ReleaseListing listing(const std::vector<std::pair<std::string, std::string>>& files, bool byHash = true) {
        auto l = readInPieces(releaseText(files, byHash), 1 << 16);
        EXPECT_TRUE(l) << l.error().text;
        return l ? *l : ReleaseListing{};
    }
    std::vector<std::string> plannedPaths(const ReleaseListing& l, std::string_view from = {}) {
        std::vector<std::string> paths;
        for (auto& r : planner.Plan(from.empty() ? remote : from, release, l, known)) {
            paths.push_back(r.path);
            planner.Done(r);
        }
        return paths;
    }
};

TEST_F(RefetchPlanTest, OnlyTheUnreadContentOfAFollowedIndexThatClientsPatch) {
    const std::string xz(100, 'x'), gz(150, 'g'), plain(400, 'p');
    const std::vector<std::pair<std::string, std::string>> sid = {
        {"main/binary-amd64/Packages", plain},       {"main/binary-amd64/Packages.gz", gz},
        {"main/binary-amd64/Packages.xz", xz},       {"main/binary-amd64/Packages.diff/Index", "d"},
        {"main/binary-i386/Packages.xz", "i386"},    {"main/binary-i386/Packages.diff/Index", "d"},
        {"main/source/Sources.xz", "sources"},       {"main/source/Sources.diff/Index", "d"},
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        bool byHash;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"the smallest compression, by its by-hash name", sid, true, {dir + "by-hash/SHA256/" + shaHex(xz)}},
        {"by its plain name without Acquire-By-Hash", sid, false, {dir + "Packages.xz"}},
        {"no pdiff offered: clients fetch the index themselves",
         {{"main/binary-amd64/Packages.xz", xz}}, true, {}},
        {"a content the table holds (by another compression)",
         {{"main/binary-amd64/Packages.xz", xz}, {"main/binary-amd64/Packages", "old packages"},
          {"main/binary-amd64/Packages.diff/Index", "d"}},
         true, {}},
        {"names that leave the Release's directory",
         {{"../sid/main/binary-amd64/Packages.xz", xz}, {"main//binary-amd64/Packages.xz", xz},
          {"main/binary-amd64/Packages.diff/Index", "d"}},
         true, {}},
    };
    for (const auto& c : cases) {
        RefetchPlanner fresh;
        std::vector<std::string> got;
        for (auto& r : fresh.Plan(remote, release, listing(c.files, c.byHash), known)) got.push_back(r.path);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(RefetchPlanTest, OncePerContentAndRemoteAndOneFetchUnderWayPerIndex) {
    auto v2 = listing({{"main/binary-amd64/Packages.xz", "v2"}, {"main/binary-amd64/Packages.diff/Index", "d"}});
    auto plan = planner.Plan(remote, release, v2, known);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].size, 2u);
    EXPECT_EQ(plan[0].sha256, shaOf("v2"));
    EXPECT_EQ(plan[0].remote, remote);
    EXPECT_TRUE(RefetchPlanner::Wanted(plan[0], known));
    // A Release passing again, for this remote, while the fetch is under way
    // and after it.
    EXPECT_TRUE(planner.Plan(remote, release, v2, known).empty());
    auto v3 = listing({{"main/binary-amd64/Packages.xz", "v3"}, {"main/binary-amd64/Packages.diff/Index", "d"}});
    EXPECT_TRUE(planner.Plan(remote, release, v3, known).empty()) << "a fetch of the index is under way";
    // Another remote's knowledge is its own: one that follows no such index
    // fetches nothing, one that does plans its own fetch.
    EXPECT_TRUE(plannedPaths(v2, "other.example").empty());
    follow(dir + "Packages", "old packages", "other.example");
    EXPECT_EQ(plannedPaths(v2, "other.example").size(), 1u);
    planner.Done(plan[0]);
    EXPECT_TRUE(plannedPaths(v2).empty());
    EXPECT_EQ(plannedPaths(v3).size(), 1u);

    // A client's fetch taught it meanwhile: the fetch is no longer wanted.
    auto v4 = planner.Plan(remote, release,
                           listing({{"main/binary-amd64/Packages.xz", "v4"},
                                    {"main/binary-amd64/Packages.diff/Index", "d"}}),
                           known);
    ASSERT_EQ(v4.size(), 1u);
    follow(dir + "Packages", "v4");
    EXPECT_FALSE(RefetchPlanner::Wanted(v4[0], known));
}

TEST_F(RefetchPlanTest, AReleaseOfManyIndexesPlansABoundedNumber) {
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < RefetchPlanner::maxPerRelease + 10; ++i) {
        const std::string d = "c" + std::to_string(i) + "/binary-amd64/";
        follow("/debian/dists/sid/" + d + "Packages", "old " + d);
        files.push_back({d + "Packages.xz", "new " + d});
        files.push_back({d + "Packages.diff/Index", "d"});
    }
    EXPECT_EQ(plannedPaths(listing(files)).size(), RefetchPlanner::maxPerRelease);
    // The rest on the Release's next pass.
    EXPECT_EQ(plannedPaths(listing(files)).size(), 10u);
}

// A Packages index listing pool files (path under /debian/, content).
std::string packagesFor(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text;
    for (const auto& [name, content] : files)
        text += "Package: " + name.substr(name.rfind('/') + 1) + "\nVersion: 1.0\nArchitecture: amd64\nFilename: " +
                name + "\nSize: " + std::to_string(content.size()) + "\nSHA256: " + shaHex(content) + "\n\n";
    return text;
}

// A program whose table follows sid's amd64 Packages (v1, as a client
// fetched it), in front of a mirror whose InRelease lists v2 and its pdiff
// index.
class RefetchThroughProgram : public ::testing::Test {
protected:
    const std::string dists = "/debian/dists/sid/", dir = dists + "main/binary-amd64/";
    const std::string hello = "pool/main/h/hello/hello_1.0_amd64.deb", fresh = "pool/main/f/fresh/fresh_1.0_all.deb";
    const std::string v1 = Compress(Compression::Xz, packagesFor({{hello, "hello"}}));
    const std::string v2 = Compress(Compression::Xz, packagesFor({{hello, "hello"}, {fresh, "fresh"}}));
    const std::string inRelease = clearSigned(releaseText({{"main/binary-amd64/Packages.xz", v2},
                                                           {"main/binary-amd64/Packages.diff/Index", "patches"}}));
    const std::string byHash = dir + "by-hash/SHA256/" + shaHex(v2);
    FakeUpstream up;
    TempDir work;
    std::optional<RunningProxy> proxy;

    void SetUp() override {
        up.serveFiles({{dir + "Packages.xz", v1}, {dists + "InRelease", inRelease}, {byHash, v2}});
        auto started = StartProxy(work, up.port());
        ASSERT_TRUE(started) << started.error().text;
        proxy = std::move(*started);
        auto got = HttpGet(proxy->port, dir + "Packages.xz");
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/" + hello, 10s));
    }
    // Requests the mirror had for target.
    size_t asked(const std::string& target) const {
        size_t n = 0;
        for (const auto& r : up.requests()) n += r.target == target;
        return n;
    }
};

TEST_F(RefetchThroughProgram, AReleaseThatOffersPatchesTeachesItsNewIndexOnce) {
    // Clients update by pdiff: the new InRelease, many times at once and
    // again, each answered as it came; never the new index.
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            auto r = HttpGet(proxy->port, dists + "InRelease");
            if (r && r->status == 200 && r->body == inRelease) ++whole;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(whole.load(), 8);
    ASSERT_TRUE(HttpGet(proxy->port, dists + "InRelease"));

    // After the grace, the index the Release names is fetched by its
    // by-hash name, once, and the table holds what only it lists.
    EXPECT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/" + fresh, 30s));
    ASSERT_TRUE(HttpGet(proxy->port, dists + "InRelease"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(asked(byHash), 1u);
    EXPECT_EQ(asked(dir + "Packages.xz"), 1u) << "the first client's fetch alone";
    // Nothing of it was stored in the cache, nor logged as a client's request.
    auto cached = work.listDir("cache");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->empty());
    EXPECT_EQ(proxy->process->stdoutText().find("by-hash"), std::string::npos);
}

// A client that fetches the whole new index itself, more slowly than the
// grace, teaches it: the fetch waits for its copy and is not made.
TEST_F(RefetchThroughProgram, AClientsSlowFetchOfTheIndexMakesTheRefetchNeedless) {
    const std::string plain = dir + "Packages.xz";
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == plain) {
            // The head and half the body, then the rest after the grace.
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(v2.size()) + "\r\n\r\n" +
                      v2.substr(0, v2.size() / 2));
            if (conn.sleepFor(7s)) conn.send(v2.substr(v2.size() / 2));
        } else if (req.target == dists + "InRelease") {
            conn.respond(200, {}, inRelease);
        } else {
            conn.respond(req.target == byHash ? 200 : 404, {}, req.target == byHash ? v2 : "");
        }
    });
    auto start = testio::Clock::now();
    ASSERT_TRUE(HttpGet(proxy->port, dists + "InRelease"));
    std::thread slow([&] {
        auto got = HttpGet(proxy->port, plain, {}, 20s);
        EXPECT_TRUE(got && got->body == v2);
    });
    EXPECT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/" + fresh, 20s));
    slow.join();
    // Past the moment the fetch would have been made (5 s, then one more
    // wait while the client's copy was on its way).
    std::this_thread::sleep_until(start + 11s);
    EXPECT_EQ(asked(byHash), 0u);
}

}  // namespace
}  // namespace debcache
