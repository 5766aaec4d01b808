// The descriptors an event loop keeps open for hits: reused while the path
// still names the same file, never serving a removed or replaced one,
// bounded in number and closed when idle.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "proxy/cache/open_files.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

std::string readAll(const OpenFiles::File& f) {
    std::string out(f.size, '\0');
    ssize_t n = ::pread(f.fd->get(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

class OpenFilesTest : public ::testing::Test {
protected:
    std::string put(std::string_view name, std::string_view content) {
        EXPECT_TRUE(dir.writeFile(name, content));
        return dir.file(name).string();
    }

    boost::asio::io_context ioc;
    TempDir dir;
};

TEST_F(OpenFilesTest, KeepsTheFileWhileThePathStillNamesIt) {
    OpenFiles files(ioc, 8, 10s);
    const std::string a = put("a", "first");

    auto one = files.open(a);
    ASSERT_TRUE(one) << one.error().text;
    auto two = files.open(a);
    ASSERT_TRUE(two) << two.error().text;
    EXPECT_EQ(one->fd, two->fd) << "the second hit reuses the descriptor";
    EXPECT_EQ(two->size, 5u);
    EXPECT_EQ(readAll(*two), "first");

    // Renamed over, as a newly stored answer is: the new file is served.
    const std::string fresh = put("a.new", "second version");
    ASSERT_EQ(std::rename(fresh.c_str(), a.c_str()), 0);
    auto three = files.open(a);
    ASSERT_TRUE(three) << three.error().text;
    EXPECT_NE(three->fd, two->fd);
    EXPECT_EQ(three->size, 14u);
    EXPECT_EQ(readAll(*three), "second version");
    EXPECT_EQ(readAll(*two), "first") << "a send still using the old file finishes it";

    // Removed: the hit fails as an open of a missing file does.
    ASSERT_EQ(::unlink(a.c_str()), 0);
    auto gone = files.open(a);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "open " + a + ": no such file or directory");
    EXPECT_EQ(files.size(), 0u);
}

// Only a regular file is opened: a FIFO without a writer never holds up the
// open, and a symbolic link is not followed, even to a file. A kept
// descriptor whose name now holds a FIFO is let go as well.
TEST_F(OpenFilesTest, OpensRegularFilesOnly) {
    OpenFiles files(ioc, 8, 10s);
    const std::string target = put("target", "outside");
    const std::string fifo = dir.file("fifo").string(), link = dir.file("link").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A socket's name, which open refuses outright (ENXIO).
    const std::string sock = dir.file("sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string kept = put("kept", "a file at first");
    ASSERT_TRUE(files.open(kept));
    ASSERT_EQ(::unlink(kept.c_str()), 0);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
    struct Case {
        std::string path, want;
    } cases[] = {
        {fifo, "open " + fifo + ": a FIFO, not a regular file"},
        {link, "open " + link + ": a symbolic link, not a regular file"},
        {dir.path().string(), "open " + dir.path().string() + ": a directory, not a regular file"},
        {kept, "open " + kept + ": a FIFO, not a regular file"},
        {sock, "open " + sock + ": a socket, not a regular file"},
    };
    for (const auto& c : cases) {
        int err = 0;
        auto got = files.open(c.path, &err);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().text, c.want);
        EXPECT_EQ(err, OpenFiles::notRegular) << c.path;
    }
    EXPECT_EQ(files.size(), 0u);
    ::close(listener);
}

TEST_F(OpenFilesTest, KeepsAtMostItsCapacityAndNothingWithNone) {
    OpenFiles files(ioc, 2, 10s);
    std::vector<OpenFiles::File> held;
    for (std::string name : {"x", "y", "z"}) {
        auto f = files.open(put(name, "content of " + name));
        ASSERT_TRUE(f) << f.error().text;
        held.push_back(*f);
    }
    EXPECT_EQ(files.size(), 2u);
    // The least recently used went first, yet stays open for its holder.
    EXPECT_EQ(readAll(held[0]), "content of x");
    auto x = files.open(dir.file("x").string());
    ASSERT_TRUE(x);
    EXPECT_NE(x->fd, held[0].fd);
    auto z = files.open(dir.file("z").string());
    ASSERT_TRUE(z);
    EXPECT_EQ(z->fd, held[2].fd);

    OpenFiles none(ioc, 0, 10s);
    auto once = none.open(dir.file("x").string());
    ASSERT_TRUE(once);
    EXPECT_EQ(readAll(*once), "content of x");
    EXPECT_EQ(none.size(), 0u);
}

TEST_F(OpenFilesTest, IdleDescriptorsAreClosed) {
    OpenFiles files(ioc, 8, 50ms);
    auto f = files.open(put("idle", "bytes"));
    ASSERT_TRUE(f);
    EXPECT_EQ(files.size(), 1u);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         files.size() != 0 && std::chrono::steady_clock::now() < deadline;)
        ioc.run_for(20ms);
    EXPECT_EQ(files.size(), 0u);
    EXPECT_EQ(readAll(*f), "bytes");
}


// Watched, a kept file costs no fstat at each use: a change on disk queues
// an inotify event, which the next use reads first, so that the change is
// seen at once, whether or not the loop has run meanwhile.
class WatchedFilesTest : public OpenFilesTest {
protected:
    // Opened twice: the first use after the watch is set looks once more.
    OpenFiles::File settled(OpenFiles& files, const std::string& path) {
        EXPECT_TRUE(files.open(path));
        auto f = files.open(path);
        EXPECT_TRUE(f) << f.error().text;
        return f ? *f : OpenFiles::File{};
    }
};

TEST_F(WatchedFilesTest, AChangeIsSeenByTheNextOpen) {
    OpenFiles files(ioc, 8, 10s, OpenFiles::Check::Watched);
    ASSERT_TRUE(files.watched());
    struct Case {
        std::string name;
        std::function<void(const std::string&)> change;
        std::optional<std::string> after;  // nullopt: the open fails
    };
    const std::vector<Case> cases = {
        {"renamed over",
         [&](const std::string& p) { ASSERT_EQ(std::rename(put("new", "second version").c_str(), p.c_str()), 0); },
         "second version"},
        {"written in place", [&](const std::string&) { ASSERT_TRUE(dir.writeFile("f", "other")); }, "other"},
        {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }, "fir"},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string path = put("f", "first");
        const OpenFiles::File before = settled(files, path);
        files.keepLead(path, before, FileLead{"first", true, "text/plain"});
        c.change(path);
        // The loop never runs here: the open reads the event itself.
        auto now = files.open(path);
        if (!c.after) {
            ASSERT_FALSE(now) << c.name;
            EXPECT_EQ(now.error().text, "open " + path + ": no such file or directory");
            continue;
        }
        ASSERT_TRUE(now) << c.name << ": " << now.error().text;
        EXPECT_EQ(now->size, c.after->size()) << c.name;
        EXPECT_EQ(readAll(*now), *c.after) << c.name;
        EXPECT_FALSE(now->lead) << c.name << ": a lead outlived the bytes it was read from";
        ::unlink(path.c_str());
        EXPECT_FALSE(files.open(path)) << c.name;
    }
}

TEST_F(WatchedFilesTest, ALeadStaysUntilItsFileChanges) {
    OpenFiles files(ioc, 8, 10s, OpenFiles::Check::Watched);
    const std::string path = put("f", "first");
    const OpenFiles::File f = settled(files, path);
    files.keepLead(path, f, FileLead{"first", true, "text/plain"});
    auto again = files.open(path);
    ASSERT_TRUE(again && again->lead);
    EXPECT_EQ(again->lead->bytes, "first");
    EXPECT_EQ(again->lead->contentType, "text/plain");

    ASSERT_TRUE(dir.writeFile("f", "other"));  // same size
    auto changed = files.open(path);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->lead) << "a lead outlived the bytes it was read from";
    EXPECT_EQ(readAll(*changed), "other");

    // Past the loop's budget only the type is kept.
    files.keepLead(path, *changed, FileLead{std::string(OpenFiles::leadBudget + 1, 'x'), true, "big"});
    auto big = files.open(path);
    ASSERT_TRUE(big && big->lead);
    EXPECT_FALSE(big->lead->hasBytes);
    EXPECT_EQ(big->lead->contentType, "big");

    // A file checked at each use keeps none: no event would let it go.
    OpenFiles each(ioc, 8, 10s);
    const OpenFiles::File g = settled(each, path);
    each.keepLead(path, g, FileLead{"other", true, "text/plain"});
    auto plain = each.open(path);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->lead);
}

}  // namespace
}  // namespace debcache
