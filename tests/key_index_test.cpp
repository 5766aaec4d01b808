// The cache index that hits read without a lock, and the epochs that keep
// what a reader may still see from being freed under it.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "proxy/cache/key_index.hpp"
#include "proxy/cache/read_epochs.hpp"

namespace debcache {
namespace {

std::string keyOf(int n) { return "debian/pool/main/p/pkg" + std::to_string(n) + "/pkg_1.0-" + std::to_string(n) + "_amd64.deb"; }

// Random inserts and erases over a small key space, so that erased slots are
// reused and the table grows and sheds them: always what a set says.
TEST(KeyIndex, AgreesWithASetThroughGrowthAndErasure) {
    KeyIndex index;
    std::unordered_set<std::string> model;
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        const int space = 50 << (round * 3);  // 50, 400, 3,200 keys
        for (int i = 0; i < 20000; ++i) {
            const std::string k = keyOf(static_cast<int>(random() % space));
            if (random() % 3 == 0)
                ASSERT_EQ(index.Erase(k), model.erase(k) == 1) << k;
            else
                ASSERT_EQ(index.Insert(k), model.insert(k).second) << k;
        }
        ASSERT_EQ(index.Size(), model.size());
        for (int n = 0; n < space; ++n) ASSERT_EQ(index.Contains(keyOf(n)), model.contains(keyOf(n))) << n;
    }
    // A key that is a prefix of another, or empty, is a key of its own.
    EXPECT_FALSE(index.Contains(""));
    EXPECT_TRUE(index.Insert(""));
    EXPECT_TRUE(index.Contains(""));
    EXPECT_FALSE(index.Contains("debian/pool"));
}

// Lookups on several threads while one writer stores and evicts: a key is
// found by every lookup that begins once its Insert returned, and by none
// that begins once its Erase returned; keys that stay are found throughout,
// while the table grows under the readers and its erased slots are shed.
// Under the sanitizers this is also the check that no reader touches what
// the writer freed.
TEST(KeyIndex, LookupsRacingStoresAndEvictionsSeeEachOnceItReturned) {
    KeyIndex index;
    constexpr int staying = 64;
    constexpr int stored = 6000;
    for (int n = 0; n < staying; ++n) index.Insert("stays/" + std::to_string(n));

    // The writer's progress: keys below inserted are in, keys below erased
    // are out again.
    std::atomic<int> inserted{0}, erased{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!done.load()) {
            const int gone = erased.load();
            const int in = inserted.load();
            // The keys about to be evicted: either answer may be right, but
            // what the lookup reads must not be freed under it.
            for (int n = gone; n < gone + 4 && n < in; ++n) index.Contains(keyOf(n));
            if (in > 0 && !index.Contains(keyOf(in - 1)) && erased.load() < in) failures++;
            if (gone > 0 && index.Contains(keyOf(gone - 1))) failures++;
            if (!index.Contains("stays/" + std::to_string(random() % staying))) failures++;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 3; ++i) readers.emplace_back(reader, i + 1);
    for (int n = 0; n < stored; ++n) {
        index.Insert(keyOf(n));
        inserted.store(n + 1);
        // Evictions trail the stores, so the table holds a few hundred keys
        // and as many erased slots pile up between its rebuilds.
        if (n >= 300) {
            index.Erase(keyOf(n - 300));
            erased.store(n - 299);
        }
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(index.Size(), static_cast<size_t>(staying + 300));
}

// What is retired waits for the readers that were inside when it was, and
// for no reader that came after.
TEST(ReadEpochs, RetiredIsFreedOnceTheReadersBeforeItLeft) {
    ReadEpochs& epochs = ReadEpochs::Shared();
    epochs.Collect();
    std::atomic<int> step{0};
    std::thread early([&] {
        ReadGuard outer;
        {
            ReadGuard nested;  // leaving an inner guard keeps the thread inside
        }
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();

    std::atomic<bool> freed{false};
    epochs.Retire([&] { freed = true; });
    EXPECT_FALSE(freed.load());

    // A reader that enters after the retirement holds nothing back.
    std::thread late([&] {
        ReadGuard guard;
        epochs.Collect();
    });
    late.join();
    EXPECT_FALSE(freed.load());

    step = 2;
    early.join();
    epochs.Collect();
    EXPECT_TRUE(freed.load());
}

}  // namespace
}  // namespace debcache
