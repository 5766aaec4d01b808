// The store's accounting under a cap: sizes, the order in which files give
// way, what an eviction does to the indexes and to readers, and the last
// good copies of indexes, which count too and go last.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/eviction_order.hpp"
#include "proxy/cache/index_copies.hpp"
#include "proxy/cache/store_budget.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

std::vector<std::string> drain(EvictionOrder& order) {
    std::vector<std::string> keys;
    while (auto e = order.PopFirst()) keys.push_back(e->key);
    return keys;
}

TEST(EvictionOrder, LeastRecentlyUsedFirst) {
    EvictionOrder order;
    order.Put("a", 10, 1);
    order.Put("b", 20, 2);
    order.Put("c", 30, 3);
    EXPECT_EQ(order.bytes(), 60u);
    EXPECT_TRUE(order.Touch("a", 4));
    EXPECT_FALSE(order.Touch("nothere", 4));
    // A key stored again goes last, at its new size.
    EXPECT_EQ(order.Put("b", 25, 5), std::optional<uint64_t>(20));
    EXPECT_EQ(order.bytes(), 65u);
    auto touched = order.TakeTouched();
    ASSERT_EQ(touched.size(), 1u);
    EXPECT_EQ(touched[0], (std::pair<std::string, int64_t>{"a", 4}));
    EXPECT_TRUE(order.TakeTouched().empty());
    EXPECT_EQ(drain(order), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(order.bytes(), 0u);
}

// Superseded files go first, the longest superseded first, then the least
// recently used; a hit does not save a superseded file, and a new list
// replaces the old marks.
TEST(EvictionOrder, SupersededFirstLongestFirst) {
    EvictionOrder order;
    for (int i = 0; i < 5; ++i) order.Put(std::string(1, static_cast<char>('a' + i)), 1, i);
    order.MarkSuperseded({{"d", 20}, {"b", 30}, {"gone", 5}});
    EXPECT_EQ(order.supersededCount(), 2u);
    order.Touch("d", 99);
    order.Touch("a", 100);
    EXPECT_EQ(drain(order), (std::vector<std::string>{"d", "b", "c", "e", "a"}));

    order.Put("x", 1, 1);
    order.Put("y", 1, 2);
    order.MarkSuperseded({{"x", 1}});
    order.MarkSuperseded({{"y", 1}});
    EXPECT_EQ(drain(order), (std::vector<std::string>{"y", "x"}));
}

// A budget over a directory of the test's own, files of known sizes.
class StoreBudgetTest : public ::testing::Test {
protected:
    void SetUp() override { budget_.AddIndex([this](const std::string& key) { forgotten(key); }); }

    void put(const std::string& key, size_t size, int64_t lastUse) {
        ASSERT_TRUE(dir_.writeFile(key, std::string(size, 'x')));
        files_.push_back({key, size, lastUse});
    }
    bool exists(const std::string& key) const { return dir_.exists(key); }
    // The index hears of an eviction while the file is still there (from
    // a store's thread or the budget's own, which may evict at once).
    void forgotten(const std::string& key) {
        std::lock_guard lock(orderLock_);
        order_.push_back(key);
        EXPECT_TRUE(exists(key)) << key << " went before its key left the index";
    }

    TempDir dir_;
    StoreBudget budget_{dir_.path().string()};
    std::vector<ScannedFile> files_;
    std::mutex orderLock_;
    std::vector<std::string> order_;  // keys evicted, in order; read once evictions are done
    std::vector<std::string> evicted() {
        std::lock_guard lock(orderLock_);
        return order_;
    }
};

TEST_F(StoreBudgetTest, AStoreEvictsTheLeastRecentlyUsedBeforeItWrites) {
    budget_.SetCap(10000);
    put("old", 4000, 100);
    put("older", 4000, 50);
    budget_.Adopt(files_);
    budget_.Adopt({{"another rule's scan", 999, 1}});  // counted once
    EXPECT_EQ(budget_.used(), 8000u);
    budget_.Touch("older");

    auto store = budget_.Reserve();
    ASSERT_TRUE(store->Grow(1000, "d/new"));  // fits
    EXPECT_EQ(budget_.used(), 9000u);
    EXPECT_TRUE(order_.empty());
    ASSERT_TRUE(store->Grow(1500, "d/new"));  // "old" goes: "older" was hit since
    EXPECT_EQ(order_, std::vector<std::string>{"old"});
    EXPECT_FALSE(exists("old"));
    EXPECT_TRUE(exists("older"));
    EXPECT_EQ(budget_.used(), 6500u);
    EXPECT_EQ(budget_.evictedForCap().files, 1u);
    EXPECT_EQ(budget_.evictedForCap().bytes, 4000u);

    store->Published("new", 2500);
    EXPECT_EQ(budget_.used(), 6500u);
    store.reset();
    EXPECT_EQ(budget_.used(), 6500u);

    // A file removed by hand leaves the accounting.
    budget_.Gone("older");
    EXPECT_EQ(budget_.used(), 2500u);
}

// A store of known length that has to evict gets the rest of its room made
// ahead, on the budget's thread, so that its later writes wait for no
// unlink; and no more than it will take goes.
TEST_F(StoreBudgetTest, AStoreOfKnownLengthHasItsRoomMadeAhead) {
    budget_.SetCap(10000);
    for (int i = 0; i < 5; ++i) put(std::string(1, static_cast<char>('a' + i)), 2000, i + 1);
    budget_.Adopt(files_);
    auto store = budget_.Reserve();
    store->Expect(6000);
    ASSERT_TRUE(store->Grow(1000, "d/new"));  // a goes at once, b and c ahead, beside it
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         budget_.used() > 5000 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget_.used(), 5000u);
    auto gone = evicted();
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "b", "c"}));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->Grow(1000, "d/new"));
    EXPECT_EQ(evicted().size(), 3u) << "the store's later writes found their room";
    EXPECT_EQ(budget_.used(), 10000u);
    EXPECT_EQ(budget_.evictedForCap().files, 3u);
}

// Hits on several threads, which queue them without a lock, count in the
// order they came: threads that take turns, as the loops of one client's
// requests do, and one thread whose queue overflows.
TEST_F(StoreBudgetTest, HitsOfManyThreadsCountInTheOrderTheyCame) {
    budget_.SetCap(100000);
    for (int i = 0; i < 8; ++i) put("k" + std::to_string(i), 1000, 10 + i);
    put("hot", 1000, 1);
    budget_.Adopt(files_);
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < 8; i += 4) {
                while (turn.load() != i) std::this_thread::yield();
                budget_.Touch("k" + std::to_string(7 - i));
                turn.store(i + 1);
            }
        });
    for (auto& t : threads) t.join();
    std::thread([&] {
        for (int i = 0; i < 10000; ++i) budget_.Touch("hot");
    }).join();

    auto store = budget_.Reserve();
    ASSERT_TRUE(store->Grow(100000, "d/new"));  // everything goes
    EXPECT_EQ(order_, (std::vector<std::string>{"k7", "k6", "k5", "k4", "k3", "k2", "k1", "k0", "hot"}));
}

TEST_F(StoreBudgetTest, WhatCannotFitIsRefusedAsNoRoom) {
    budget_.SetCap(10000);
    put("a", 3000, 1);
    budget_.Adopt(files_);

    // Larger than the cap itself: refused before anything gives way.
    auto huge = budget_.Reserve();
    ASSERT_TRUE(huge->Grow(6000, "d/huge"));
    auto over = huge->Grow(4001, "d/huge");
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().noRoom);
    EXPECT_EQ(over.error().text, "write d/huge: the body is larger than DEBCACHE_CACHE_MAX (10000 bytes)");
    EXPECT_TRUE(exists("a"));

    // Stores in flight hold the rest: evicting every file would not do, so none goes.
    auto other = budget_.Reserve();
    auto full = other->Grow(4500, "d/other");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().noRoom);
    EXPECT_EQ(budget_.used(), 9000u);
    // A store abandoned gives its room back.
    huge.reset();
    EXPECT_EQ(budget_.used(), 3000u);
    EXPECT_TRUE(other->Grow(4500, "d/other"));
}

// A floor that no eviction could keep: the store is refused, and nothing
// gives way for it.
TEST_F(StoreBudgetTest, AFloorThatCannotBeKeptRefusesTheStore) {
    budget_.SetMinFree({uint64_t{1} << 62, -1});
    put("kept", 1000, 1);
    budget_.Adopt(files_);
    auto r = budget_.Reserve()->Grow(100, "d/new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().noRoom);
    EXPECT_EQ(r.error().text, "write d/new: less than DEBCACHE_MIN_FREE (" + std::to_string(uint64_t{1} << 62) +
                                  " bytes) would stay free");
    EXPECT_TRUE(exists("kept"));
    EXPECT_EQ(budget_.evictedForFloor().files, 0u);
}

TEST_F(StoreBudgetTest, AReaderOfAnEvictedFileKeepsItsBytes) {
    budget_.SetCap(5000);
    put("read", 4000, 1);
    budget_.Adopt(files_);
    int fd = ::open(dir_.file("read").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(budget_.Reserve()->Grow(2000, "d/new"));
    EXPECT_FALSE(exists("read"));
    std::string got(5000, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), 4000);
    EXPECT_EQ(got.substr(0, 4000), std::string(4000, 'x'));
    ::close(fd);
}

TEST_F(StoreBudgetTest, HitsAreWrittenBackAsAccessTimes) {
    budget_.SetCap(1 << 20);
    put("hit", 10, 1);
    budget_.Adopt(files_);
    timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("hit").c_str(), long_ago, 0), 0);
    budget_.Touch("hit");
    budget_.WriteBack();
    struct stat st;
    ASSERT_EQ(::stat(dir_.file("hit").c_str(), &st), 0);
    EXPECT_GE(st.st_atim.tv_sec, std::time(nullptr) - 5);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);  // the body's own time stays
}

// Kept superseded files go once the time has passed both since they were
// superseded and since their last hit; files no index superseded stay; the
// key leaves the index before the file goes; the accounting follows.
TEST_F(StoreBudgetTest, TheSweepDeletesWhatWasSupersededLongEnough) {
    budget_.SetKeepSuperseded(std::chrono::seconds(100));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    put("long-superseded", 1000, now - 500);
    put("hit-lately", 1000, now - 500);
    put("superseded-lately", 1000, now - 500);
    put("never-named", 1000, now - 500);
    budget_.Adopt(files_);
    budget_.Touch("hit-lately");
    budget_.SetSupersededList([&] {
        return std::vector<std::pair<std::string, int64_t>>{
            {"long-superseded", now - 200}, {"hit-lately", now - 200}, {"superseded-lately", now - 10}};
    });
    budget_.Sweep();
    EXPECT_EQ(order_, std::vector<std::string>{"long-superseded"});
    EXPECT_FALSE(exists("long-superseded"));
    for (const char* kept : {"hit-lately", "superseded-lately", "never-named"}) EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_EQ(budget_.used(), 3000u);
    EXPECT_EQ(budget_.evictedSuperseded().files, 1u);
    EXPECT_EQ(budget_.evictedSuperseded().bytes, 1000u);
    EXPECT_EQ(budget_.evictedForCap().files, 0u);
}

// Copies under the cap: every cache file goes before any copy, then the
// least recently written copy (by the scan's times after a restart); a
// store that cannot be made puts back what it took, in its place; a
// replaced, dropped or hand-removed copy leaves the accounting right.
TEST_F(StoreBudgetTest, CopiesGoAfterEveryFileTheLeastRecentlyWrittenFirst) {
    budget_.SetCap(10000);
    put("f1", 2000, 50);
    put("f2", 2000, 60);
    budget_.Adopt(files_);
    // Found at start: "zz" written before "aa".
    TempDir copiesDir;
    for (auto [key, when] : {std::pair{"zz", 100}, std::pair{"aa", 200}}) {
        ASSERT_TRUE(copiesDir.writeFile(key, std::string(2000, 'c')));
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, copiesDir.file(key).c_str(), times, 0), 0);
    }
    ASSERT_TRUE(copiesDir.writeFile("!tmp-1-0", std::string(3000, 't')));  // a crash's leftover
    IndexCopies copies(copiesDir.path().string(), &budget_);
    ASSERT_TRUE(copies.Prepare());
    EXPECT_FALSE(copiesDir.exists("!tmp-1-0"));
    EXPECT_EQ(budget_.used(), 8000u);

    // Refused (stores in flight hold the rest) after taking every file and
    // copy: all go back, in their places.
    auto other = budget_.Reserve();
    ASSERT_TRUE(other->Grow(2000, "d/other"));
    ASSERT_FALSE(budget_.Reserve()->Grow(9000, "d/huge"));
    EXPECT_TRUE(order_.empty());
    EXPECT_EQ(budget_.used(), 10000u);
    other.reset();

    auto store = budget_.Reserve();
    ASSERT_TRUE(store->Grow(3000, "d/new"));
    EXPECT_EQ(order_, std::vector<std::string>{"f1"});
    ASSERT_TRUE(store->Grow(3000, "d/new"));
    EXPECT_EQ(order_, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(copiesDir.exists("zz"));
    // No file is left to give way: the older copy goes, and no index hears of it.
    ASSERT_TRUE(store->Grow(1000, "d/new"));
    EXPECT_EQ(order_, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_FALSE(copiesDir.exists("zz"));
    EXPECT_TRUE(copiesDir.exists("aa"));
    EXPECT_EQ(budget_.used(), 9000u);
    EXPECT_EQ(budget_.evictedForCap().files, 3u);
    EXPECT_EQ(budget_.evictedForCap().bytes, 6000u);
    // The directory keeps nothing of the eviction.
    auto names = copiesDir.listDir();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"aa"});

    // A newer copy counts in place of the one it replaced.
    auto w = copies.Begin("aa", {1, "", "", ""});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(std::string(500, 'n')));
    ASSERT_TRUE((*w)->CommitNow());
    auto now = copies.Open("aa");
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->bodySize, 500u);
    const uint64_t newSize = std::filesystem::file_size(copiesDir.file("aa"));
    EXPECT_EQ(budget_.used(), 7000u + newSize);
    // A dropped copy counts no more; nor does one removed by hand, once
    // looked for.
    copies.Drop("aa");
    EXPECT_FALSE(copiesDir.exists("aa"));
    EXPECT_EQ(budget_.used(), 7000u);
    auto again = copies.Begin("bb", {1, "", "", ""});
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->Write("body"));
    ASSERT_TRUE((*again)->CommitNow());
    EXPECT_GT(budget_.used(), 7000u);
    ASSERT_EQ(::unlink(copiesDir.file("bb").c_str()), 0);
    auto missing = copies.Open("bb");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(budget_.used(), 7000u);
}

// A copy that the cap cannot hold is not written, whether its length is
// told (refused before anything gives way) or found as it grows; the older
// copy stays, and the room goes back.
TEST_F(StoreBudgetTest, ACopyTheCapCannotHoldIsNotWritten) {
    budget_.SetCap(4000);
    put("file", 1000, 1);
    budget_.Adopt(files_);
    TempDir copiesDir;
    IndexCopies copies(copiesDir.path().string(), &budget_);
    ASSERT_TRUE(copies.Prepare());
    auto old = copies.Begin("k", {1, "", "", "\"old\""});
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->Write(std::string(1000, 'o')));
    ASSERT_TRUE((*old)->CommitNow());
    const uint64_t before = budget_.used();

    auto told = copies.Begin("k", {2, "", "", ""}, nullptr, 5000);
    ASSERT_FALSE(told);
    EXPECT_TRUE(told.error().noRoom);
    EXPECT_EQ(told.error().text, "copy " + copiesDir.file("k").string() +
                                     ": the body of 5000 bytes is larger than DEBCACHE_CACHE_MAX (4000 bytes)");
    EXPECT_TRUE(dir_.exists("file"));

    auto grown = copies.Begin("k", {2, "", "", ""});
    ASSERT_TRUE(grown);
    EXPECT_TRUE((*grown)->Write(std::string(1500, 'n')));
    EXPECT_TRUE((*grown)->Write(std::string(2500, 'n')));  // never fails the relay
    auto committed = (*grown)->CommitNow();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().noRoom);
    grown->reset();
    EXPECT_LE(budget_.used(), before);
    auto kept = copies.Open("k");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->head.etag, "\"old\"");
    auto names = copiesDir.listDir();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"k"});
}

TEST(StoreBudgetSweep, EveryTenthOfTheTimeWithinASecondAndTenMinutes) {
    struct Case {
        std::chrono::seconds keep, want;
    } cases[] = {
        {std::chrono::seconds(0), std::chrono::minutes(10)},
        {std::chrono::seconds(2), std::chrono::seconds(1)},
        {std::chrono::seconds(50), std::chrono::seconds(5)},
        {std::chrono::hours(24 * 14), std::chrono::minutes(10)},
    };
    for (const auto& c : cases) {
        StoreBudget budget("unused");
        if (c.keep.count() > 0) budget.SetKeepSuperseded(c.keep);
        EXPECT_EQ(budget.sweepEvery(), c.want) << c.keep.count();
    }
}

}  // namespace
}  // namespace debcache
