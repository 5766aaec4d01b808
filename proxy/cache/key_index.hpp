#pragma once
// The cache index of one rule while it runs: the keys whose files are
// complete in the cache directory. Every hit asks it, from every loop, so
// Contains takes no lock and writes nothing shared: it probes a table of
// atomic pointers under a ReadGuard (see read_epochs.hpp for why that form).
// Insert and Erase, a store's and an eviction's, are serialized by a lock
// of the writers' own, and each is seen by every Contains that begins after
// it returns: a stored key is a hit for the next request on any loop, and an
// evicted key a miss before its file goes.
//
// Memory: each key is one allocation of its bytes and its hash, and the
// table 16 to 48 bytes a key (open addressing, at most half full). A change
// copies nothing; the table is copied, its pointers only, when it grows or
// sheds its erased slots, and the old one is freed once no reader is in it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace debcache {

class KeyIndex {
public:
    KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    // No reader may be inside; what readers left retired is freed later.
    ~KeyIndex();

    // From any thread.
    bool Contains(std::string_view key) const;
    // Whether the key was not there.
    bool Insert(std::string_view key);
    // Whether the key was there.
    bool Erase(std::string_view key);
    size_t Size() const;

private:
    struct Key;
    struct Table;
    static uint64_t hashOf(std::string_view key);
    // The slot holding key in t, or the one it would go in; with lock_.
    static size_t probe(const Table& t, std::string_view key, uint64_t hash, bool* found);
    // A table of capacity for the live keys of from; with lock_.
    static Table* rebuilt(const Table& from, size_t capacity);
    // Makes room for one more key; with lock_.
    void reserveOne();

    std::atomic<Table*> table_;
    mutable std::mutex lock_;  // the writers'
    size_t live_ = 0;          // keys in table_
    size_t used_ = 0;          // slots not empty: keys and erased ones
};

}  // namespace debcache
