// The learner: indexes that pass are read off the request's path, once per
// content, and what they taught survives a restart of the program.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/index_spool.hpp"
#include "support/compress.hpp"
#include "support/fake_upstream.hpp"
#include "support/learned.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

std::string shaHex(std::string_view data) {
    Hasher h;
    h.Update(data);
    return h.Final().Hex();
}

// A Packages index listing the given pool files (path under /debian/,
// content), in the archive's format.
std::string packagesFor(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text;
    for (const auto& [name, content] : files) {
        text += "Package: " + name.substr(name.rfind('/') + 1) + "\nVersion: 1.0\nArchitecture: amd64\n" +
                "Description: a package\n long text\nFilename: " + name + "\nSize: " +
                std::to_string(content.size()) + "\nMD5sum: " + std::string(32, '0') + "\nSHA256: " +
                shaHex(content) + "\n\n";
    }
    return text;
}

std::optional<uint64_t> sizeOf(const KnownFiles& k, std::string_view path) {
    auto f = k.Find(path);
    return f ? std::optional<uint64_t>(f->size) : std::nullopt;
}

const std::string packagesPath = "/debian/dists/bookworm/main/binary-amd64/Packages.xz";

class LearnerTest : public ::testing::Test {
protected:
    TempDir dir;
    KnownFiles table;
    std::unique_ptr<IndexLearner> learner;

    void SetUp() override {
        learner = std::make_unique<IndexLearner>(table, dir.file("known-files").string());
        learner->Start();
        // Spools go to the working directory, as the program's do.
        cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        learner.reset();
        EXPECT_EQ(::fchdir(cwd), 0);
        ::close(cwd);
    }

    // Relays body as the answer for path through a spool, in pieces;
    // false if no spool was made for it.
    bool pass(std::string_view path, std::string_view body, Header header = {}, bool complete = true) {
        NullWriter none;
        auto spool = IndexSpool::For(path, 200, header, none, *learner);
        if (!spool) return false;
        for (size_t i = 0; i < body.size(); i += 1000) EXPECT_TRUE(spool->Write(body.substr(i, 1000)));
        if (complete) spool->Complete();
        return true;
    }
    bool idle() { return learner->WaitIdle(10s); }

    int cwd = -1;
};

TEST_F(LearnerTest, LearnsOncePerContentAndNewestWins) {
    const std::string deb = "pool/main/h/hello/hello_1.0_amd64.deb";
    const std::string v1 = Compress(Compression::Xz, packagesFor({{deb, "first build"}}));
    Header etag;
    etag.Add("Etag", "\"v1\"");
    ASSERT_TRUE(pass(packagesPath, v1, etag));
    ASSERT_TRUE(idle());
    EXPECT_EQ(sizeOf(table, "/debian/" + deb), 11u);
    EXPECT_EQ(learner->learnedCount(), 1u);
    EXPECT_TRUE(dir.exists("known-files"));

    // The same answer again is not even spooled; the same bytes under other
    // validators, or by another name (.gz holds the same text), are not read
    // again.
    EXPECT_FALSE(pass(packagesPath, v1, etag));
    EXPECT_TRUE(pass(packagesPath, v1));
    EXPECT_TRUE(pass("/debian/dists/stable/main/binary-amd64/Packages.xz", v1));
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 1u);

    // One spool at a time for a path.
    {
        NullWriter none;
        auto first = IndexSpool::For(packagesPath, 200, {}, none, *learner);
        ASSERT_TRUE(first);
        EXPECT_FALSE(IndexSpool::For(packagesPath, 200, {}, none, *learner));
        EXPECT_FALSE(IndexSpool::For(packagesPath, 404, {}, none, *learner));
        EXPECT_FALSE(IndexSpool::For("/debian/dists/bookworm/main/i18n/Translation-en", 200, {}, none,
                                     *learner));
    }

    // Republished with the package rebuilt under the same name: the new
    // index wins, and the old one's entries are gone with it.
    const std::string other = "pool/main/o/other/other_1.0_amd64.deb";
    ASSERT_TRUE(pass(packagesPath, Compress(Compression::Xz, packagesFor({{deb, "second build!"}}))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(sizeOf(table, "/debian/" + deb), 13u);
    ASSERT_TRUE(pass("/debian/dists/bookworm/main/binary-i386/Packages.gz",
                     Compress(Compression::Gzip, packagesFor({{other, "x"}}))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(sizeOf(table, "/debian/" + other), 1u);
    EXPECT_EQ(learner->learnedCount(), 3u);
}

TEST_F(LearnerTest, BrokenIndexesTeachNothing) {
    const std::string text = packagesFor({{"pool/main/a/a/a_1_all.deb", "a"}});
    const std::string packed = Compress(Compression::Xz, text);
    // Cut short as it was relayed: never handed over.
    ASSERT_TRUE(pass(packagesPath, packed, {}, false));
    // Complete as relayed, but cut short or corrupt at the remote.
    ASSERT_TRUE(pass(packagesPath, packed.substr(0, packed.size() - 10)));
    ASSERT_TRUE(idle());
    std::string corrupt = packed;
    corrupt[corrupt.size() / 2] ^= 0x20;
    ASSERT_TRUE(pass(packagesPath, corrupt));
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 0u);
    EXPECT_EQ(table.EntryCount(), 0u);
    EXPECT_FALSE(dir.exists("known-files"));

    // A stored by-hash copy is read only if its name is its digest.
    const std::string byHash = "/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/";
    ASSERT_TRUE(dir.writeFile("stored", packed));
    int fd = ::open(dir.file("stored").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    IndexSpool::LearnStored(byHash + shaHex("something else"), fd, std::nullopt, *learner);
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 0u);
    IndexSpool::LearnStored(byHash + shaHex(packed), fd, std::nullopt, *learner);
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 1u);
    EXPECT_EQ(sizeOf(table, "/debian/pool/main/a/a/a_1_all.deb"), 1u);
    ::close(fd);
    // Nothing was left in the working directory but the table's file.
    auto names = dir.listDir();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"known-files", "stored"}));
}

TEST(LearnThroughProgram, IndexesPassUnchangedAndWhatTheyTaughtSurvivesARestart) {
    const std::string deb = "pool/main/h/hello/hello_2.10-3_amd64.deb", debBody = "package bytes";
    const std::string packages = Compress(Compression::Xz, packagesFor({{deb, debBody}}));
    const std::string sources = Compress(Compression::Gzip,
                                         "Package: hello\nFormat: 3.0 (quilt)\nChecksums-Sha256:\n " +
                                             shaHex("dsc") + " 3 hello_2.10-3.dsc\nDirectory: pool/main/h/hello\n");
    FakeUpstream up;
    up.serveFiles({{packagesPath, packages}, {"/debian/dists/bookworm/main/source/Sources.gz", sources}},
                  {{"ETag", "\"1\""}});
    TempDir work;

    {
        auto proxy = StartProxy(work, up.port());
        ASSERT_TRUE(proxy) << proxy.error().text;
        auto got = HttpGet(proxy->port, packagesPath);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == packages);
        auto known = WaitForKnown(work, "/debian/" + deb);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->size, debBody.size());
        proxy->process->kill();
        ASSERT_TRUE(proxy->process->waitExit());
    }
    // Beside cache/, which holds no entry of the learner's.
    auto cached = work.listDir("cache");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->empty());

    // After a restart the old table is loaded: the file written after the
    // next index holds both.
    auto proxy = StartProxy(work, up.port());
    ASSERT_TRUE(proxy) << proxy.error().text;
    auto got = HttpGet(proxy->port, "/debian/dists/bookworm/main/source/Sources.gz");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got->body == sources);
    ASSERT_TRUE(WaitForKnown(work, "/debian/pool/main/h/hello/hello_2.10-3.dsc"));
    EXPECT_TRUE(WaitForKnown(work, "/debian/" + deb));
}

TEST(LearnThroughProgram, ADamagedTableFileIsIgnored) {
    FakeUpstream up;
    const std::string packages = Compress(Compression::Gzip, packagesFor({{"pool/x.deb", "x"}}));
    up.serveFiles({{"/debian/dists/sid/main/binary-all/Packages.gz", packages}});
    TempDir work;
    ASSERT_TRUE(work.writeFile("known-files", "debcache known-files 1\ngarbage"));
    auto proxy = StartProxy(work, up.port());
    ASSERT_TRUE(proxy) << proxy.error().text;
    EXPECT_TRUE(proxy->process->waitForStderr("read known-files: damaged file"));
    auto got = HttpGet(proxy->port, "/debian/dists/sid/main/binary-all/Packages.gz");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(WaitForKnown(work, "/debian/pool/x.deb"));
}

}  // namespace
}  // namespace debcache
