// The check of a body on its way into the cache, and the record a stored
// body keeps: which paths are content-addressed, what each kind of mismatch
// decides and says, and when a record still holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/trust/body_check.hpp"
#include "proxy/cache/body_writer.hpp"
#include "proxy/trust/body_record.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/file_descriptor.hpp"
#include "support/bodies.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Sha256 sha256Of(std::string_view data) {
    Hasher h;
    h.Update(data);
    Digest d = h.Final();
    Sha256 out;
    std::copy(d.bytes.begin(), d.bytes.begin() + out.size(), out.begin());
    return out;
}

// The verdict on body as the check judges given digests.
BodyCheck::Verdict judged(const std::string& path, std::string_view body, const std::optional<KnownFile>& known) {
    BodyCheck c(path);
    std::vector<Digest> digests;
    for (auto kind : c.kinds()) {
        Hasher h(kind);
        h.Update(body);
        digests.push_back(h.Final());
    }
    return c.Judge(body.size(), digests, known);
}

// Runs task on the loop of ioc until it is done, for at most 20 s.
template <class Task>
void runOnLoop(boost::asio::io_context& ioc, Task task) {
    boost::asio::co_spawn(ioc, std::move(task), boost::asio::detached);
    ioc.run_for(std::chrono::seconds(20));
}

// The whole content of the file at fd.
std::string contentOf(int fd) {
    std::string out;
    EXPECT_TRUE(EachChunk(fd, [&](std::string_view c) -> Result<> {
        out.append(c);
        return {};
    }));
    return out;
}

// The verdict on body as the relay gets it: written in pieces of `piece`
// bytes into a cache file in dir, hashed off the loop (or, with no loop, by
// the writer itself), awaited on the loop. No index is learned here.
Result<BodyCheck::Verdict> streamed(const TempDir& dir, const std::string& path, std::string_view body, size_t piece,
                                    bool onLoop) {
    auto file = CacheFileWriter::Create(dir.file("cache/" + CacheKey(path)).string(), false);
    if (!file) return std::unexpected(file.error());
    boost::asio::io_context ioc;
    CheckedWriter checked(**file, "mirror", path, onLoop ? &ioc : nullptr);
    Result<BodyCheck::Verdict> verdict = Fail("not finished");
    runOnLoop(ioc, [&]() -> boost::asio::awaitable<void> {
        for (size_t at = 0; at < body.size(); at += piece) {
            std::string_view one[] = {body.substr(at, piece)};
            if (auto w = checked.WriteV(one); !w) {
                verdict = std::unexpected(w.error());
                co_return;
            }
        }
        verdict = co_await checked.Finish();
    });
    // Once the verdict is in, the file holds the body as it came.
    if (verdict) {
        EXPECT_EQ(contentOf((*file)->fd()), body) << path;
    }
    return verdict;
}

TEST(ByHashDigest, NamesTheDigestOnlyOfWellFormedByHashPaths) {
    const std::string sha256 = HexDigestOf("x");
    const std::string md5 = HexDigestOf("x", DigestKind::MD5);
    const std::string sha512 = HexDigestOf("x", DigestKind::SHA512);
    struct Case {
        std::string path;
        std::optional<DigestKind> kind;  // nullopt: not content-addressed
    };
    const std::vector<Case> cases = {
        {"/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/" + sha256, DigestKind::SHA256},
        {"/dists/stable/main/by-hash/MD5Sum/" + md5, DigestKind::MD5},
        {"/by-hash/SHA512/" + sha512, DigestKind::SHA512},
        {"/d/by-hash/SHA256/" + std::string(sha256.size(), 'A'), DigestKind::SHA256},  // either case
        {"/d/by-hash/SHA256/" + md5, std::nullopt},                                    // wrong length
        {"/d/by-hash/SHA256/" + sha256.substr(1) + "g", std::nullopt},
        {"/d/by-hash/SHA1/" + sha256.substr(0, 40), std::nullopt},
        {"/d/by-hash/sha256/" + sha256, std::nullopt},  // apt's directory names only
        {"/d/by-hash/SHA256/" + sha256 + "/x", std::nullopt},
        {"/d/not-by-hash/SHA256/" + sha256, std::nullopt},
        {"/pool/main/h/hello/hello_1.0_amd64.deb", std::nullopt},
        {"SHA256/" + sha256, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ByHashDigest(c.path);
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.path;
        if (got) {
            EXPECT_EQ(got->kind, *c.kind) << c.path;
        }
    }
}

TEST(BodyCheck, VerdictsAndTheirCauses) {
    const std::string body = RandomBody(1, 100 * 1000);
    const std::string other = RandomBody(2, body.size());
    const std::string byHash = "/dists/stable/main/by-hash/";
    const std::string pool = "/pool/main/h/hello/hello_1.0_amd64.deb";
    const KnownFile listed{body.size(), sha256Of(body)};
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::optional<KnownFile> known;
        BodyCheck::Outcome outcome;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"plain path", pool, body, std::nullopt, BodyCheck::Outcome::Sound, ""},
        {"listed, matching", pool, body, listed, BodyCheck::Outcome::Sound, ""},
        {"listed, other size", pool, body.substr(1), listed, BodyCheck::Outcome::Unlisted,
         "size of body is 99999, index says 100000"},
        {"listed, other bytes", pool, other, listed, BodyCheck::Outcome::Unlisted,
         "sha256 of body is " + HexDigestOf(other) + ", index says " +
             HexDigestOf(body)},
        {"sha256 by-hash, matching", byHash + "SHA256/" + HexDigestOf(body), body, std::nullopt,
         BodyCheck::Outcome::Sound, ""},
        {"md5 by-hash, matching", byHash + "MD5Sum/" + HexDigestOf(body, DigestKind::MD5), body, std::nullopt,
         BodyCheck::Outcome::Sound, ""},
        {"sha256 by-hash, other bytes", byHash + "SHA256/" + HexDigestOf(body), other, std::nullopt,
         BodyCheck::Outcome::Disowned,
         "sha256 of body is " + HexDigestOf(other) + ", by-hash name says " +
             HexDigestOf(body)},
        {"md5 by-hash, other bytes", byHash + "MD5Sum/" + HexDigestOf(body, DigestKind::MD5), other, std::nullopt,
         BodyCheck::Outcome::Disowned,
         "md5 of body is " + HexDigestOf(other, DigestKind::MD5) + ", by-hash name says " +
             HexDigestOf(body, DigestKind::MD5)},
        {"sha512 by-hash, cut short", byHash + "SHA512/" + HexDigestOf(body, DigestKind::SHA512), body.substr(0, 5000),
         std::nullopt, BodyCheck::Outcome::Disowned,
         "sha512 of body is " + HexDigestOf(body.substr(0, 5000), DigestKind::SHA512) + ", by-hash name says " +
             HexDigestOf(body, DigestKind::SHA512)},
        {"by-hash name in upper case", byHash + "SHA256/" + upper(HexDigestOf(body)), body,
         std::nullopt, BodyCheck::Outcome::Sound, ""},
        // The by-hash name decides before any index does.
        {"by-hash mismatch that an index lists", byHash + "SHA256/" + HexDigestOf(body), other,
         KnownFile{other.size(), sha256Of(other)}, BodyCheck::Outcome::Disowned,
         "sha256 of body is " + HexDigestOf(other) + ", by-hash name says " +
             HexDigestOf(body)},
        {"empty body, listed", pool, "", KnownFile{0, sha256Of("")}, BodyCheck::Outcome::Sound, ""},
    };
    TempDir dir;
    ASSERT_TRUE(dir.writeFile("cache/.keep", ""));
    for (const auto& c : cases) {
        auto v = judged(c.path, c.body, c.known);
        EXPECT_EQ(v.outcome, c.outcome) << c.name;
        EXPECT_EQ(v.why, c.why) << c.name;
        EXPECT_EQ(v.size, c.body.size()) << c.name;
        EXPECT_EQ(v.sha256, sha256Of(c.body)) << c.name;
        if (c.known) continue;
        // Streamed into a file, in large pieces and in tiny ones, with the
        // hashing off the loop and without a loop at all.
        for (size_t piece : {size_t{1} << 20, size_t{7}}) {
            for (bool onLoop : {true, false}) {
                auto s = streamed(dir, c.path, c.body, piece, onLoop);
                ASSERT_TRUE(s) << c.name << ": " << s.error().text;
                EXPECT_EQ(s->outcome, c.outcome) << c.name << ", pieces of " << piece << (onLoop ? "" : ", no loop");
                EXPECT_EQ(s->why, c.why) << c.name << ", pieces of " << piece;
                EXPECT_EQ(s->sha256, sha256Of(c.body)) << c.name << ", pieces of " << piece;
            }
        }
    }
}

// A writer that goes before its body is complete (the client left, the
// remote broke off) leaves the writing and the hashing behind without harm.
TEST(BodyWriter, AbandonedMidBody) {
    TempDir dir;
    const std::string body = RandomBody(9, 8 << 20);
    boost::asio::io_context ioc;
    for (int i = 0; i < 50; ++i) {
        FileDescriptor fd(::open(dir.file("f" + std::to_string(i)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        BodyWriter writer(&ioc, fd.get(), "f", {DigestKind::SHA256, DigestKind::SHA512}, [](uint64_t) {});
        std::string_view all[] = {body};
        ASSERT_TRUE(writer.Stage(all));
    }
    // And one that finishes, after them, still gets its digest and its file.
    FileDescriptor fd(::open(dir.file("last").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    BodyWriter last(&ioc, fd.get(), "last", {DigestKind::SHA256});
    std::string_view some[] = {std::string_view(body).substr(0, 1000)};
    ASSERT_TRUE(last.Stage(some));
    Result<std::vector<Digest>> got = Fail("not finished");
    runOnLoop(ioc, [&]() -> boost::asio::awaitable<void> { got = co_await last.Finish(); });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->at(0).Hex(), HexDigestOf(body.substr(0, 1000)));
    EXPECT_EQ(contentOf(fd.get()), body.substr(0, 1000));
}

// A body larger than the buffers in flight, staged as a relay does: it waits
// for room whenever they are all in flight (how often depends on the pool's
// pace), hears of every write in order, and the file ends up whole.
TEST(BodyWriter, WaitsForRoomAndTellsOfEachWrite) {
    TempDir dir;
    const std::string body = RandomBody(4, 3 * BodyWriter::bufferSize * BodyWriter::maxInFlight + 12345);
    FileDescriptor fd(::open(dir.file("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    boost::asio::io_context ioc;
    std::mutex mu;
    uint64_t heard = 0;
    bool fileKeptUp = true;
    BodyWriter writer(&ioc, fd.get(), "f", {DigestKind::SHA256}, [&](uint64_t n) {
        std::lock_guard lock(mu);
        heard += n;
        // What was heard of is in the file already.
        struct stat st {};
        fileKeptUp = fileKeptUp && ::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= heard;
    });
    Result<std::vector<Digest>> got = Fail("not finished");
    runOnLoop(ioc, [&]() -> boost::asio::awaitable<void> {
        for (size_t at = 0, piece = 1; at < body.size(); at += piece, piece = piece * 3 % 100000 + 1) {
            if (writer.Full()) {
                co_await writer.Room();
                EXPECT_FALSE(writer.Full());
            }
            std::string_view one[] = {std::string_view(body).substr(at, piece)};
            if (auto r = writer.Stage(one); !r) {
                got = std::unexpected(r.error());
                co_return;
            }
        }
        got = co_await writer.Finish();
    });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->at(0).Hex(), HexDigestOf(body));
    EXPECT_EQ(contentOf(fd.get()), body);
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, body.size());
    EXPECT_TRUE(fileKeptUp);
}

// A write that fails is the relay's failure, with the file's name, on the
// loop's pool and without one.
TEST(BodyWriter, AFailedWriteIsReported) {
    TempDir dir;
    ASSERT_TRUE(dir.writeFile("f", ""));
    const std::string body = RandomBody(5, 2 * BodyWriter::bufferSize + 7);
    for (bool onLoop : {true, false}) {
        FileDescriptor fd(::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        boost::asio::io_context ioc;
        BodyWriter writer(onLoop ? &ioc : nullptr, fd.get(), "cache/f", {DigestKind::SHA256});
        Result<std::vector<Digest>> got = Fail("not finished");
        runOnLoop(ioc, [&]() -> boost::asio::awaitable<void> {
            std::string_view all[] = {body};
            if (auto r = writer.Stage(all); !r) {
                got = std::unexpected(r.error());
                co_return;
            }
            got = co_await writer.Finish();
        });
        ASSERT_FALSE(got) << (onLoop ? "on a loop" : "no loop");
        EXPECT_EQ(got.error().text, "write cache/f: " + ErrnoText(EBADF)) << (onLoop ? "on a loop" : "no loop");
    }
}

// A file that can grow no further mid-body, while the pool writes and
// hashes its buffers on two threads: the body goes on from the first byte
// the file lacks, with every byte from there, once, though the write that
// failed left part of its buffer in the file.
TEST(BodyWriter, AfterAFailureTheRestStartsAtTheFirstByteTheFileLacks) {
    TempDir dir;
    const size_t buffers = 3 * BodyWriter::maxInFlight;
    const std::string body = RandomBody(6, buffers * BodyWriter::bufferSize + 99);
    const uint64_t limit = 5 * BodyWriter::bufferSize + 1000;  // within the sixth buffer
    FileDescriptor fd(::open(dir.file("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // The limit of the file's size makes the write past it fail (EFBIG) and
    // the one across it short; this test runs in a process of its own.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit capped = was;
    capped.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    boost::asio::io_context ioc;
    BodyWriter writer(&ioc, fd.get(), "cache/f", {DigestKind::SHA256});
    std::optional<Error> failed;
    uint64_t staged = 0;
    runOnLoop(ioc, [&]() -> boost::asio::awaitable<void> {
        for (size_t at = 0; at < body.size(); at += 100000) {
            if (writer.Full()) co_await writer.Room();
            std::string_view one[] = {std::string_view(body).substr(at, 100000)};
            if (auto r = writer.Stage(one); !r) {
                failed = r.error();
                co_return;
            }
            staged += one[0].size();
        }
        if (auto r = co_await writer.Finish(); !r) failed = r.error();
    });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "write cache/f: " + ErrnoText(EFBIG));
    std::string rest;
    const uint64_t from = writer.Unwritten(rest);
    EXPECT_EQ(from, 5 * BodyWriter::bufferSize);
    EXPECT_EQ(rest, std::string_view(body).substr(from, staged - from));
    EXPECT_EQ(contentOf(fd.get()).substr(0, from), std::string_view(body).substr(0, from));
}

class BodyRecordTest : public ::testing::Test {
protected:
    FileDescriptor open(const std::string& content) {
        EXPECT_TRUE(dir.writeFile("f", content));
        FileDescriptor fd(::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fd);
        return fd;
    }
    static std::optional<Sha256> read(int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        return ReadBodyRecord(fd, static_cast<uint64_t>(st.st_size), st.st_mtim);
    }
    TempDir dir;
};

TEST_F(BodyRecordTest, HoldsUntilTheFileChanges) {
    const std::string body = RandomBody(3, 5000);
    FileDescriptor fd = open(body);
    EXPECT_EQ(read(fd.get()), std::nullopt) << "a record before any was written";
    auto written = WriteBodyRecord(fd.get(), sha256Of(body));
    ASSERT_TRUE(written) << written.error().text;
    if (!*written) GTEST_SKIP() << "this file system keeps no user attributes";
    EXPECT_EQ(read(fd.get()), sha256Of(body));

    // The record goes with the file through a rename, and is found on a new
    // descriptor, after a restart, say.
    ASSERT_EQ(::rename(dir.file("f").c_str(), dir.file("g").c_str()), 0);
    FileDescriptor again(::open(dir.file("g").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(read(again.get()), sha256Of(body));

    // Rewritten in place, as cp does: the same inode, another content.
    struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(::futimens(fd.get(), later), 0);
    EXPECT_EQ(read(fd.get()), std::nullopt) << "a record that outlived a change of the file";
    ASSERT_EQ(::ftruncate(fd.get(), 10), 0);
    EXPECT_EQ(read(fd.get()), std::nullopt);
}

TEST_F(BodyRecordTest, ForeignOrDamagedValuesAreNoRecord) {
    FileDescriptor fd = open("content");
    const std::string valid = [&] {
        auto written = WriteBodyRecord(fd.get(), sha256Of("content"));
        if (!written || !*written) return std::string();
        char buf[256];
        ssize_t n = ::fgetxattr(fd.get(), "user.debcache.sha256", buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }();
    if (valid.empty()) GTEST_SKIP() << "this file system keeps no user attributes";
    for (const std::string& value : {valid.substr(0, valid.size() - 1), "sha256=" + std::string(64, 'z'),
                                     std::string("x") + valid.substr(1), valid + " ", std::string(300, 'a')}) {
        ASSERT_EQ(::fsetxattr(fd.get(), "user.debcache.sha256", value.data(), value.size(), 0), 0);
        EXPECT_EQ(read(fd.get()), std::nullopt) << value;
    }
}

}  // namespace
}  // namespace debcache
