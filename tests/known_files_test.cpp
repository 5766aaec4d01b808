// The table of what indexes taught: newest wins, an index read again
// replaces what it taught before, and the table survives on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "proxy/trust/known_files.hpp"
#include "proxy/trust/known_files_store.hpp"
#include "proxy/trust/superseded_files.hpp"
#include "support/http_io.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

Sha256 shaOf(int n) {
    Sha256 s{};
    s[0] = static_cast<unsigned char>(n);
    s[31] = static_cast<unsigned char>(n >> 8);
    return s;
}

constexpr std::string_view kRemote = "deb.debian.org";

std::shared_ptr<IndexTable> table(const std::string& identity, int content,
                                  std::vector<std::pair<std::string, uint64_t>> files,
                                  std::string_view remote = kRemote) {
    auto t = std::make_shared<IndexTable>(std::string(remote), identity, "/debian/", shaOf(content));
    for (const auto& [path, size] : files) t->Add(path, KnownFile{size, shaOf(static_cast<int>(size))});
    t->Seal();
    return t;
}

std::optional<uint64_t> sizeOf(const KnownFiles& k, std::string_view path, std::string_view remote = kRemote) {
    auto f = k.Find(remote, path);
    return f ? std::optional<uint64_t>(f->size) : std::nullopt;
}

TEST(KnownFiles, NewestIndexWinsAndRereadReplaces) {
    KnownFiles k;
    const std::string a = "/debian/pool/main/a/a/a_1_all.deb", b = "/debian/pool/main/b/b/b_1_all.deb";
    ASSERT_TRUE(k.Learn(table("bookworm/main/binary-amd64 Packages", 1, {{a, 10}, {b, 20}})));
    ASSERT_TRUE(k.Learn(table("trixie/main/binary-amd64 Packages", 2, {{a, 11}})));
    EXPECT_EQ(sizeOf(k, a), 11u);
    EXPECT_EQ(sizeOf(k, b), 20u);
    // Lexically equal paths name the same file.
    EXPECT_EQ(sizeOf(k, "/debian/pool/main/b/./b//b_1_all.deb"), 20u);
    EXPECT_EQ(sizeOf(k, "/debian/pool/main/c/c/c_1_all.deb"), std::nullopt);

    // The same content seen again makes its index the newest, unread.
    EXPECT_TRUE(k.Touch(kRemote, "/debian/", shaOf(1)));
    EXPECT_FALSE(k.Touch(kRemote, "/other/", shaOf(1)));
    EXPECT_FALSE(k.Touch(kRemote, "/debian/", shaOf(9)));
    EXPECT_EQ(sizeOf(k, a), 10u);

    // bookworm republished: what it dropped is gone, what it changed wins.
    ASSERT_TRUE(k.Learn(table("bookworm/main/binary-amd64 Packages", 3, {{a, 12}})));
    EXPECT_EQ(sizeOf(k, a), 12u);
    EXPECT_EQ(sizeOf(k, b), std::nullopt);
    EXPECT_EQ(k.EntryCount(), 2u);

    // A path listed twice in one index: the later entry.
    ASSERT_TRUE(k.Learn(table("sid/main/binary-amd64 Packages", 4, {{b, 1}, {b, 2}})));
    EXPECT_EQ(sizeOf(k, b), 2u);
}

TEST(KnownFiles, SurvivesOnDiskAndIgnoresADamagedFile) {
    TempDir dir;
    const std::string file = dir.file("known-files").string();
    KnownFiles k;
    k.Learn(table("one", 1, {{"/debian/pool/x.deb", 5}}));
    k.Learn(table("two", 2, {{"/debian/pool/x.deb", 6}, {"/debian/pool/y.deb", 7}}));
    ASSERT_TRUE(SaveKnownFiles(k.Tables(), file));

    auto loaded = LoadKnownFiles(file);
    ASSERT_TRUE(loaded) << loaded.error().text;
    KnownFiles again;
    again.Replace(*loaded);
    EXPECT_EQ(sizeOf(again, "/debian/pool/x.deb"), 6u);
    EXPECT_EQ(sizeOf(again, "/debian/pool/y.deb"), 7u);
    EXPECT_EQ(again.Find(kRemote, "/debian/pool/y.deb")->sha256, shaOf(7));
    EXPECT_TRUE(again.Touch(kRemote, "/debian/", shaOf(1)));
    EXPECT_EQ(sizeOf(again, "/debian/pool/x.deb"), 5u);

    // One byte changed, or the file cut short: ignored, with a cause.
    auto bytes = dir.readFile("known-files");
    ASSERT_TRUE(bytes);
    for (size_t at : {size_t{30}, bytes->size() - 40, bytes->size() - 1}) {
        std::string damaged = *bytes;
        damaged[at] ^= 1;
        ASSERT_TRUE(dir.writeFile("known-files", damaged));
        EXPECT_FALSE(LoadKnownFiles(file)) << at;
    }
    ASSERT_TRUE(dir.writeFile("known-files", bytes->substr(0, bytes->size() / 2)));
    EXPECT_FALSE(LoadKnownFiles(file));
    EXPECT_FALSE(LoadKnownFiles(dir.file("absent").string()));
    // Only the file itself is left behind: no temporary.
    auto names = dir.listDir();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"known-files"});
}

// What one remote's mirror lists says nothing of another's files, and a
// remote's index that went unread takes what its directory taught with it.
TEST(KnownFiles, ARemoteKnowsOnlyWhatItsOwnIndexesTaught) {
    KnownFiles k;
    const std::string x = "/debian/pool/main/x/x/x_1_all.deb", y = "/debian/pool/main/y/y/y_1.dsc";
    const std::string binary = "/debian/dists/s/main/binary-amd64/", source = "/debian/dists/s/main/source/";
    ASSERT_TRUE(k.Learn(table(binary + "Packages", 1, {{x, 5400}}, "alice")));
    ASSERT_TRUE(k.Learn(table(source + "Sources", 2, {{y, 10}}, "alice")));
    ASSERT_TRUE(k.Learn(table(binary + "Packages", 3, {{x, 4200}}, "mallory")));
    EXPECT_EQ(sizeOf(k, x, "alice"), 5400u);
    EXPECT_EQ(sizeOf(k, x, "mallory"), 4200u);
    EXPECT_EQ(sizeOf(k, x, "carol"), std::nullopt);
    EXPECT_FALSE(k.Touch("alice", "/debian/", shaOf(3)));
    EXPECT_TRUE(k.Touch("mallory", "/debian/", shaOf(3)));

    EXPECT_FALSE(k.Withdraw("carol", binary));
    EXPECT_FALSE(k.Withdraw("alice", "/debian/dists/s/main/"));
    EXPECT_TRUE(k.Withdraw("alice", binary));
    EXPECT_EQ(sizeOf(k, x, "alice"), std::nullopt);
    EXPECT_EQ(sizeOf(k, y, "alice"), 10u);
    EXPECT_EQ(sizeOf(k, x, "mallory"), 4200u);
}

// Each rule's remote has an equal share of the process's bounds, and a
// remote's tables give way to its own newer ones only, never to another's.
TEST(KnownFiles, EachRemoteHasAShareThatNoOtherRemoteTakes) {
    KnownFiles k;
    k.AddRemote("a");
    k.AddRemote("b");
    const KnownFiles::Budget budget = k.BudgetOf();
    EXPECT_EQ(budget.entries, KnownFiles::maxEntries / 2);
    EXPECT_EQ(budget.bytes, KnownFiles::maxBytes / 2);
    EXPECT_EQ(budget.tables, KnownFiles::maxTables / 2);

    const size_t big = budget.entries / 2 + 1;
    auto bigTable = [&](const std::string& remote, const std::string& id, int content) {
        auto t = std::make_shared<IndexTable>(remote, id, "/", shaOf(content));
        for (size_t i = 0; i < big; ++i) t->Add("/p/" + std::to_string(i), KnownFile{i, {}});
        t->Seal();
        return t;
    };
    ASSERT_TRUE(k.Learn(bigTable("a", "/dists/one/Packages", 1)));
    ASSERT_TRUE(k.Learn(bigTable("b", "/dists/one/Packages", 2)));
    ASSERT_TRUE(k.Learn(bigTable("b", "/dists/two/Packages", 3)));
    // b's two exceed its share: its older gave way, and a's stayed.
    EXPECT_EQ(k.EntryCount(), 2 * big);
    EXPECT_TRUE(k.Touch("a", "/", shaOf(1)));
    EXPECT_FALSE(k.Touch("b", "/", shaOf(2)));
    EXPECT_TRUE(k.Touch("b", "/", shaOf(3)));

    // So do many small tables, and a table larger than a share is refused.
    for (size_t i = 0; i < budget.tables + 10; ++i)
        ASSERT_TRUE(k.Learn(table("/dists/s" + std::to_string(i) + "/Packages", static_cast<int>(100 + i),
                                  {{"/debian/pool/s.deb", i}}, "b")));
    EXPECT_EQ(k.Tables().size(), budget.tables + 1);
    EXPECT_EQ(sizeOf(k, "/p/7", "a"), 7u);
    EXPECT_EQ(sizeOf(k, "/debian/pool/s.deb", "b"), budget.tables + 9);

    // A table loaded for a remote that no rule names any more is dropped.
    KnownFiles again;
    again.AddRemote("b");
    again.Replace(k.Tables());
    EXPECT_EQ(sizeOf(again, "/p/7", "a"), std::nullopt);
    EXPECT_EQ(sizeOf(again, "/debian/pool/s.deb", "b"), budget.tables + 9);
}

// Neither known-files nor its temporary is followed or waited on: a link
// planted at either name is never written through, and a FIFO never holds
// the learner up.
TEST(KnownFiles, TheFileIsNeverFollowedNorWaitedOn) {
    TempDir dir;
    const std::string file = dir.file("known-files").string();
    KnownFiles k;
    k.Learn(table("one", 1, {{"/debian/pool/x.deb", 5}}));
    ASSERT_TRUE(dir.writeFile("victim", "precious"));
    const std::string temp = file + ".tmp-" + std::to_string(::getpid());
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), temp.c_str()), 0);
    ASSERT_TRUE(SaveKnownFiles(k.Tables(), file));
    EXPECT_EQ(dir.readFile("victim").value_or(""), "precious");
    ASSERT_TRUE(LoadKnownFiles(file));

    // A link at the file itself is not read, and saving replaces the link,
    // never its target.
    ASSERT_EQ(::rename(file.c_str(), dir.file("saved").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("saved").c_str(), file.c_str()), 0);
    auto linked = LoadKnownFiles(file);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text, "read " + file + ": a symbolic link, not followed");
    ASSERT_TRUE(SaveKnownFiles({}, file));
    EXPECT_TRUE(LoadKnownFiles(dir.file("saved").string()).value_or(IndexTables{}).size() == 1);
    EXPECT_TRUE(LoadKnownFiles(file).value_or(IndexTables{{}}).empty());

    // A FIFO or a directory: refused at once.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    Result<IndexTables> fifo = IndexTables{};
    std::thread reader([&] {
        fifo = LoadKnownFiles(file);
        done = true;
    });
    for (auto deadline = testio::After(testio::kDefaultTimeout); !done && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
        // A writer lets the blocked reader go.
        int unblock = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (unblock >= 0) ::close(unblock);
    }
    reader.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().text, "read " + file + ": not a regular file");
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    auto directory = LoadKnownFiles(file);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text, "read " + file + ": not a regular file");
}

// Lookups, which take no lock, while indexes are learned, reread, touched
// and replaced: a path that every version of an index lists is
// always found, with the size of a version that was in force, and a table
// learned is found by every lookup that begins after Learn returned. Under
// the sanitizers it is also the check that no lookup reads what a change
// freed.
TEST(KnownFiles, LookupsRacingChangesSeeAWholeVersion) {
    KnownFiles k;
    const std::string always = "/debian/pool/main/a/a/a_1_all.deb";
    const std::string dir = "/debian/dists/s/main/binary-amd64/";
    ASSERT_TRUE(k.Learn(table(dir + "Packages", 0, {{always, 1000}})));
    std::atomic<int> learned{0};  // versions 1..learned of "fresh" are in
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto reader = [&] {
        while (!done.load()) {
            const int v = learned.load();
            const auto size = sizeOf(k, always);
            if (!size || *size < 1000 || *size > 1000 + 2000) failures++;
            if (v > 0 && sizeOf(k, "/debian/pool/fresh/" + std::to_string(v), "other") != uint64_t(v)) failures++;
            k.NamedByAny(always);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    for (int v = 1; v <= 2000; ++v) {
        // A new version of the index, with a file of its own besides.
        const std::string n = std::to_string(v);
        EXPECT_TRUE(k.Learn(table(dir + "Packages", v, {{always, uint64_t(1000 + v)}, {"/debian/pool/" + n, 1}})));
        EXPECT_TRUE(k.Learn(table("fresh/" + n, v, {{"/debian/pool/fresh/" + n, uint64_t(v)}}, "other")));
        learned.store(v);
        k.Touch(kRemote, "/debian/", shaOf(v));
        // Put back whole from what is in force, as at start.
        if (v % 100 == 0) k.Replace(k.Tables());
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sizeOf(k, always), 3000u);
}

// What an index read again no longer lists is superseded from then on, once
// (a later reread keeps the first time); a path that any remote's index
// names is not, and one named again leaves the list.
TEST(SupersededFiles, WhatTheNewestIndexesNoLongerName) {
    KnownFiles k;
    SupersededFiles superseded(k);
    int changes = 0;
    superseded.OnChange([&] { ++changes; });
    auto learn = [&](std::shared_ptr<IndexTable> t, int64_t now) {
        std::shared_ptr<const IndexTable> replaced;
        ASSERT_TRUE(k.Learn(t, &replaced));
        if (replaced) superseded.Replaced(*replaced, *t, now);
    };
    using List = std::vector<std::pair<std::string, int64_t>>;
    auto pairs = [](const std::vector<SupersededFiles::Entry>& entries) {
        List l;
        for (const auto& e : entries) {
            EXPECT_EQ(e.remote, kRemote);
            l.emplace_back(e.path, e.since);
        }
        std::sort(l.begin(), l.end());
        return l;
    };
    auto list = [&] { return pairs(superseded.List()); };
    learn(table("main/Packages", 1, {{"/debian/a", 1}, {"/debian/b", 2}, {"/debian/c", 3}}), 10);
    EXPECT_TRUE(list().empty());
    learn(table("contrib/Packages", 2, {{"/debian/c", 3}}, "other.example"), 20);
    learn(table("main/Packages", 3, {{"/debian/b", 2}, {"/debian/d", 4}}), 100);
    EXPECT_EQ(list(), (List{{"/debian/a", 100}}));  // c: the other remote still names it
    EXPECT_EQ(changes, 1);
    learn(table("main/Packages", 4, {{"/debian/b", 2}}), 200);
    EXPECT_EQ(list(), (List{{"/debian/a", 100}, {"/debian/d", 200}}));
    learn(table("main/Packages", 5, {{"/debian/a", 1}, {"/debian/b", 2}}), 300);
    EXPECT_EQ(list(), (List{{"/debian/d", 200}}));
    EXPECT_EQ(changes, 2);  // nothing new went at 300

    // The list survives a restart; a damaged file is refused, and nothing
    // superseded leaves no file.
    TempDir dir;
    const std::string file = dir.file("superseded-files").string();
    ASSERT_TRUE(superseded.Save(file));
    KnownFiles empty;
    SupersededFiles again(empty);
    ASSERT_TRUE(again.Load(file));
    EXPECT_EQ(pairs(again.List()), (List{{"/debian/d", 200}}));
    ASSERT_TRUE(dir.writeFile("damaged", "debcache superseded-files 1\n12x deb.debian.org\t/debian/e\n"));
    EXPECT_FALSE(again.Load(dir.file("damaged").string()));
    ASSERT_TRUE(dir.writeFile("damaged", "debcache superseded-files 1\n12 /debian/e\n"));
    EXPECT_FALSE(again.Load(dir.file("damaged").string()));
    SupersededFiles none(empty);
    ASSERT_TRUE(none.Save(file));
    EXPECT_FALSE(dir.exists("superseded-files"));
}

// What a table supersedes is marked as it goes in force, under the tables'
// writers' lock: a list asked meanwhile (the store's, on another thread)
// waits for the new table rather than judge by its predecessor, which still
// names what went, and so would take the mark away again.
TEST(SupersededFiles, AListAskedAsATableGoesInForceKeepsWhatItSuperseded) {
    KnownFiles k;
    SupersededFiles superseded(k);
    ASSERT_TRUE(k.Learn(table("main/Packages", 1, {{"/debian/a", 1}, {"/debian/b", 2}})));
    std::vector<SupersededFiles::Entry> seen;
    std::thread asker;
    std::atomic<bool> asked{false};
    ASSERT_TRUE(k.Learn(table("main/Packages", 2, {{"/debian/b", 2}}), nullptr,
                        [&](const IndexTable& old, const IndexTable& newer) {
                            superseded.Replaced(old, newer, 10);
                            asker = std::thread([&] {
                                seen = superseded.List();
                                asked = true;
                            });
                            // Long enough for a list that does not wait to be
                            // done before the table is in force.
                            for (int i = 0; i < 20 && !asked; ++i) std::this_thread::sleep_for(5ms);
                        }));
    asker.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/debian/a");
    EXPECT_EQ(superseded.List().size(), 1u);
}

}  // namespace
}  // namespace debcache
