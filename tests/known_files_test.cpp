// The table of what indexes taught: newest wins, an index read again
// replaces what it taught before, and the table survives on disk.

#include <gtest/gtest.h>

#include <fstream>

#include "proxy/trust/known_files.hpp"
#include "proxy/trust/known_files_store.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

Sha256 shaOf(int n) {
    Sha256 s{};
    s[0] = static_cast<unsigned char>(n);
    s[31] = static_cast<unsigned char>(n >> 8);
    return s;
}

std::shared_ptr<IndexTable> table(const std::string& identity, int content,
                                  std::vector<std::pair<std::string, uint64_t>> files) {
    auto t = std::make_shared<IndexTable>(identity, "/debian/", shaOf(content));
    for (const auto& [path, size] : files) t->Add(path, KnownFile{size, shaOf(static_cast<int>(size))});
    t->Seal();
    return t;
}

std::optional<uint64_t> sizeOf(const KnownFiles& k, std::string_view path) {
    auto f = k.Find(path);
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
    EXPECT_TRUE(k.Touch("/debian/", shaOf(1)));
    EXPECT_FALSE(k.Touch("/other/", shaOf(1)));
    EXPECT_FALSE(k.Touch("/debian/", shaOf(9)));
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
    EXPECT_EQ(again.Find("/debian/pool/y.deb")->sha256, shaOf(7));
    EXPECT_TRUE(again.Touch("/debian/", shaOf(1)));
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

TEST(KnownFiles, MemoryIsBounded) {
    KnownFiles k;
    const size_t big = KnownFiles::maxEntries / 2 + 1;
    auto bigTable = [&](const std::string& id, int content) {
        auto t = std::make_shared<IndexTable>(id, "/", shaOf(content));
        for (size_t i = 0; i < big; ++i) t->Add("/p/" + std::to_string(i), KnownFile{i, {}});
        t->Seal();
        return t;
    };
    ASSERT_TRUE(k.Learn(bigTable("a", 1)));
    ASSERT_TRUE(k.Learn(bigTable("b", 2)));
    // Both together exceed the bound: the older gave way.
    EXPECT_EQ(k.EntryCount(), big);
    EXPECT_FALSE(k.Touch("/", shaOf(1)));
    EXPECT_TRUE(k.Touch("/", shaOf(2)));
}

}  // namespace
}  // namespace debcache
