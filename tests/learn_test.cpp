// The learner: indexes that pass are read off the request's path, once per
// content, and what they taught survives a restart of the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/index_spool.hpp"
#include "proxy/trust/spool_room.hpp"
#include "proxy/cache/store_budget.hpp"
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

// The rule's remote, as the program's tests write it.
const std::string kRemote = "mirror";

std::optional<uint64_t> sizeOf(const KnownFiles& k, std::string_view path, std::string_view remote = kRemote) {
    auto f = k.Find(remote, path);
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
        auto spool = IndexSpool::For(kRemote, path, 200, header, none, *learner);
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
    // Nor does a client's spelling of its path make it another index.
    for (auto spelled : {"/debian//dists/bookworm/main/binary-amd64/Packages.xz",
                         "/debian/dists/bookworm/./main/binary-amd64/Packages.xz",
                         "/debian/dists/x/../bookworm/main/binary-amd64/Packages.xz"})
        EXPECT_TRUE(pass(spelled, v1)) << spelled;
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 1u);
    EXPECT_EQ(table.Tables().size(), 1u);

    // One spool at a time for a path.
    {
        NullWriter none;
        auto first = IndexSpool::For(kRemote, packagesPath, 200, {}, none, *learner);
        ASSERT_TRUE(first);
        EXPECT_FALSE(IndexSpool::For(kRemote, packagesPath, 200, {}, none, *learner));
        EXPECT_FALSE(IndexSpool::For(kRemote, packagesPath, 404, {}, none, *learner));
        EXPECT_FALSE(IndexSpool::For(kRemote, "/debian/dists/bookworm/main/i18n/Translation-en", 200, {}, none,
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

// What a client's copy will teach is pending from its first byte until it
// is read: a fetch of the same index by the refetch waits for it instead.
TEST_F(LearnerTest, AnIndexIsPendingFromItsSpoolUntilItIsRead) {
    const std::string dirOf = "/debian/dists/bookworm/main/binary-amd64/";
    EXPECT_FALSE(learner->Pending(kRemote, dirOf));
    NullWriter none;
    auto spool = IndexSpool::For(kRemote, packagesPath, 200, {}, none, *learner);
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->Write(Compress(Compression::Xz, packagesFor({{"pool/a.deb", "a"}}))));
    EXPECT_TRUE(learner->Pending(kRemote, dirOf));
    EXPECT_FALSE(learner->Pending("other", dirOf)) << "another remote's";
    EXPECT_FALSE(learner->Pending(kRemote, "/debian/dists/bookworm/main/binary-i386/"));
    EXPECT_TRUE(spool->Complete());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(learner->Pending(kRemote, dirOf));
    EXPECT_EQ(sizeOf(table, "/debian/pool/a.deb"), 1u);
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
    EXPECT_EQ(learner->refusedCount(), 2u);
    // A small file that unpacks past 64 times its size teaches nothing.
    std::string repeated;
    while (repeated.size() < (1u << 20)) repeated += text;
    const std::string bomb = Compress(Compression::Gzip, repeated);
    ASSERT_TRUE(pass(packagesPath, bomb));
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->refusedCount(), 3u);
    // Content that failed is not read again, whatever path brings it.
    ASSERT_TRUE(pass("/debian/dists/sid/main/binary-amd64/Packages.xz", corrupt));
    ASSERT_TRUE(pass("/debian/dists/sid/main/binary-amd64/Packages.gz", bomb));
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->refusedCount(), 3u);
    EXPECT_EQ(learner->learnedCount(), 0u);
    EXPECT_EQ(table.EntryCount(), 0u);
    EXPECT_FALSE(dir.exists("known-files"));

    // A stored by-hash copy is read only if its name is its digest.
    const std::string byHash = "/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/";
    ASSERT_TRUE(dir.writeFile("stored", packed));
    int fd = ::open(dir.file("stored").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    IndexSpool::LearnStored(kRemote, byHash + shaHex("something else"), fd, std::nullopt, *learner);
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 0u);
    IndexSpool::LearnStored(kRemote, byHash + shaHex(packed), fd, std::nullopt, *learner);
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 1u);
    EXPECT_EQ(sizeOf(table, "/debian/pool/main/a/a/a_1_all.deb"), 1u);
    ::close(fd);
    // Nothing was left in the working directory but the table's file.
    auto names = dir.listDir();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"known-files", "stored"}));
}

// The spools together stay within their room: an index that would pass it
// is relayed whole and not read, and the room comes back once the learner
// is done with a file. Under a cap the room is an eighth of it.
TEST_F(LearnerTest, TheSpoolsTogetherStayWithinTheirRoom) {
    SpoolRoom room(3 << 20, nullptr);
    NullWriter none;
    auto small = IndexSpool::For(kRemote, packagesPath, 200, {}, none, *learner, room);
    auto large = IndexSpool::For(kRemote, "/debian/dists/sid/main/binary-amd64/Packages", 200, {}, none, *learner, room);
    ASSERT_TRUE(small && large);
    EXPECT_TRUE(small->Write(packagesFor({{"pool/main/a/a/a_1_all.deb", "a"}})));
    const std::string piece(64 << 10, 'x');
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(large->Write(piece));  // relayed whole
    EXPECT_LE(room.used(), 3u << 20);
    EXPECT_FALSE(large->Complete());
    EXPECT_TRUE(small->Complete());
    ASSERT_TRUE(idle());
    EXPECT_EQ(learner->learnedCount(), 1u);
    small.reset();
    large.reset();
    EXPECT_EQ(room.used(), 0u);

    StoreBudget budget(dir.path().string());
    budget.SetCap(8 << 20);
    EXPECT_EQ(SpoolRoom(SpoolRoom::defaultBound, &budget).bound(), 1u << 20);
}

// The queue of each remote is its own, holds the newest copy of each path,
// and never drops an index silently: the drop is counted, and what the
// older index of its directory taught no longer judges bodies.
TEST(LearnerQueue, FairPerRemoteNewestPerPathAndDropsCounted) {
    TempDir dir;
    KnownFiles table;
    // An index of remote at path listing one file of the given content, as a
    // complete spool hands it over.
    auto submit = [&](IndexLearner& learner, const std::string& remote, const std::string& path,
                      const std::string& deb, const std::string& content) {
        const std::string body = packagesFor({{deb, content}});
        static int spools = 0;
        const std::string name = "spool-" + std::to_string(++spools);
        EXPECT_TRUE(dir.writeFile(name, body));
        FileDescriptor fd(::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
        Hasher h;
        h.Update(body);
        return learner.SubmitSpooled(remote, path, "", std::move(fd), h.Final().sha256());
    };
    auto dists = [](const std::string& suite) { return "/debian/dists/" + suite + "/main/binary-amd64/Packages"; };
    const std::string deb = "pool/main/h/hello/hello_1.0_amd64.deb";
    {
        IndexLearner first(table, dir.file("first-state").string());
        first.Start();
        ASSERT_TRUE(submit(first, "b", dists("bookworm"), deb, "old"));
        ASSERT_TRUE(first.WaitIdle(10s));
        ASSERT_EQ(sizeOf(table, "/debian/" + deb, "b"), 3u);
    }

    // Not started: every index waits.
    IndexLearner learner(table, dir.file("state").string());
    for (int i = 0; i < static_cast<int>(IndexLearner::maxQueued); ++i)
        ASSERT_TRUE(submit(learner, "b", dists("s" + std::to_string(i)), "pool/f" + std::to_string(i) + ".deb", "1"))
            << i;
    // The newest copy of a path takes its slot; another remote has a queue
    // of its own.
    EXPECT_TRUE(submit(learner, "b", dists("s0"), "pool/f0.deb", "newer"));
    EXPECT_TRUE(submit(learner, "a", dists("bookworm"), deb, "a's"));
    EXPECT_EQ(learner.droppedCount(), 0u);

    // b's queue is full of other paths: b's new bookworm index is dropped,
    // and the old one no longer judges hello.
    EXPECT_FALSE(submit(learner, "b", dists("bookworm"), deb, "new"));
    EXPECT_EQ(learner.droppedCount(), 1u);
    EXPECT_EQ(sizeOf(table, "/debian/" + deb, "b"), std::nullopt);

    learner.Start();
    ASSERT_TRUE(learner.WaitIdle(10s));
    EXPECT_EQ(learner.learnedCount(), IndexLearner::maxQueued + 1);
    EXPECT_EQ(sizeOf(table, "/debian/" + deb, "a"), 3u);
    EXPECT_EQ(sizeOf(table, "/debian/pool/f0.deb", "b"), 5u);
    EXPECT_EQ(sizeOf(table, "/debian/pool/f15.deb", "b"), 1u);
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
        auto known = WaitForKnown(work, up.hostPort(), "/debian/" + deb);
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
    ASSERT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/pool/main/h/hello/hello_2.10-3.dsc"));
    EXPECT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/" + deb));
}

// A table file that cannot be read as one is ignored with a message, and
// the learner goes on: nothing planted at the name is followed or waited on.
TEST(LearnThroughProgram, ATableFileThatIsNoneIsIgnored) {
    struct Case {
        const char* name;
        std::function<bool(const TempDir&)> plant;
        const char* message;
    };
    const Case cases[] = {
        {"damaged", [](const TempDir& w) { return bool(w.writeFile("known-files", "debcache known-files 2\ngarbage")); },
         "read known-files: damaged file"},
        {"older version",
         [](const TempDir& w) { return bool(w.writeFile("known-files", "debcache known-files 1\nwhatever")); },
         "read known-files: written by another version"},
        {"FIFO", [](const TempDir& w) { return ::mkfifo(w.file("known-files").c_str(), 0600) == 0; },
         "read known-files: not a regular file"},
        {"symbolic link",
         [](const TempDir& w) {
             return w.writeFile("elsewhere", "x") && ::symlink("elsewhere", w.file("known-files").c_str()) == 0;
         },
         "read known-files: a symbolic link, not followed"},
    };
    FakeUpstream up;
    const std::string packages = Compress(Compression::Gzip, packagesFor({{"pool/x.deb", "x"}}));
    up.serveFiles({{"/debian/dists/sid/main/binary-all/Packages.gz", packages}});
    for (const auto& c : cases) {
        TempDir work;
        ASSERT_TRUE(c.plant(work)) << c.name;
        auto proxy = StartProxy(work, up.port());
        ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().text;
        EXPECT_TRUE(proxy->process->waitForStderr(std::string(c.message) +
                                                  "; nothing is known until indexes pass again\n"))
            << c.name;
        auto got = HttpGet(proxy->port, "/debian/dists/sid/main/binary-all/Packages.gz");
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(got->status, 200) << c.name;
        EXPECT_TRUE(WaitForKnown(work, up.hostPort(), "/debian/pool/x.deb")) << c.name;
        if (std::string_view(c.name) == "symbolic link") EXPECT_EQ(work.readFile("elsewhere").value_or(""), "x");
    }
}

// Two rules, two mirrors: what the second rule's mirror lists says nothing
// of the first rule's files, before a restart and after.
TEST(LearnThroughProgram, ARulesIndexesSpeakOnlyForItsOwnRemote) {
    const std::string deb = "pool/main/h/hello/hello_1.0_amd64.deb", body(5400, 'h');
    FakeUpstream honest, hostile;
    honest.serveFiles({{packagesPath, packagesFor({{deb, body}})}, {"/debian/" + deb, body}});
    hostile.serveFiles({{packagesPath, packagesFor({{deb, std::string(4200, 'm')}})}});
    TempDir work;
    auto start = [&] {
        return SpawnOnFreePorts(2, [&](const std::vector<int>& ports) {
            return DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) +
                                                        ",remote=" + honest.hostPort(),
                                           "-rule", "local=127.0.0.1:" + std::to_string(ports[1]) +
                                                        ",remote=" + hostile.hostPort()},
                                          work.path());
        });
    };
    const std::string hit = "GET (cache hit): " + honest.hostPort() + "/debian/" + deb + " -> 200\n";
    {
        auto proxy = start();
        ASSERT_TRUE(proxy) << proxy.error().text;
        const int first = proxy->ports[0], second = proxy->ports[1];
        ASSERT_TRUE(HttpGet(first, packagesPath));
        ASSERT_TRUE(WaitForKnown(work, honest.hostPort(), "/debian/" + deb));
        auto fetched = HttpGet(first, "/debian/" + deb);
        ASSERT_TRUE(fetched && fetched->body == body);
        ASSERT_TRUE(HttpGet(second, packagesPath));
        auto taught = WaitForKnown(work, hostile.hostPort(), "/debian/" + deb);
        ASSERT_TRUE(taught);
        EXPECT_EQ(taught->size, 4200u);
        for (int i = 0; i < 3; ++i) {
            auto again = HttpGet(first, "/debian/" + deb);
            ASSERT_TRUE(again) << again.error().text;
            EXPECT_TRUE(again->body == body);
        }
        auto hits = [&] {
            size_t n = 0;
            const std::string out = proxy->process->stdoutText();
            for (size_t at = out.find(hit); at != std::string::npos; at = out.find(hit, at + 1)) ++n;
            return n;
        };
        for (auto deadline = testio::After(testio::kDefaultTimeout); hits() < 3 && testio::Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(hits(), 3u) << proxy->process->stdoutText();
        EXPECT_EQ(honest.requestCount(), 2u);
        proxy->process->kill();
        ASSERT_TRUE(proxy->process->waitExit());
    }
    auto proxy = start();
    ASSERT_TRUE(proxy) << proxy.error().text;
    auto after = HttpGet(proxy->ports[0], "/debian/" + deb);
    ASSERT_TRUE(after && after->body == body);
    EXPECT_TRUE(proxy->process->waitForStdout(hit)) << proxy->process->stdoutText();
    EXPECT_EQ(honest.requestCount(), 2u);
}

}  // namespace
}  // namespace debcache
