#include "proxy/cache/key_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include "proxy/cache/read_epochs.hpp"

namespace debcache {

// A key's hash and length, its bytes right behind them: one allocation.
struct KeyIndex::Key {
    uint64_t hash;
    size_t size;

    std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size}; }

    static Key* Make(std::string_view text, uint64_t hash) {
        Key* k = new (::operator new(sizeof(Key) + text.size())) Key{hash, text.size()};
        std::memcpy(k + 1, text.data(), text.size());
        return k;
    }
    static void Free(const Key* k) { ::operator delete(const_cast<Key*>(k)); }
};

// Slots of pointers, a power of two of them; a null slot ends a probe, an
// erased one is passed over. Never more than half are other than null, so
// every probe ends.
struct KeyIndex::Table {
    explicit Table(size_t capacity)
        : mask(capacity - 1), slots(std::make_unique<std::atomic<const Key*>[]>(capacity)) {}
    size_t capacity() const { return mask + 1; }

    size_t mask;
    std::unique_ptr<std::atomic<const Key*>[]> slots;
};

namespace {

// What an erased slot holds: an address that no key has, never read through.
char erasedMarker;
template <class K>
const K* erased() {
    return reinterpret_cast<const K*>(&erasedMarker);
}

// Room for live keys and as many again before the next rebuild.
size_t capacityFor(size_t live) { return std::bit_ceil(std::max<size_t>(16, 3 * (live + 1))); }
}  // namespace

uint64_t KeyIndex::hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

KeyIndex::KeyIndex() : table_(new Table(capacityFor(0))) {}

KeyIndex::~KeyIndex() {
    Table* t = table_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < t->capacity(); ++i) {
        const Key* k = t->slots[i].load(std::memory_order_relaxed);
        if (k && k != erased<Key>()) Key::Free(k);
    }
    delete t;
}

bool KeyIndex::Contains(std::string_view key) const {
    const uint64_t hash = hashOf(key);
    ReadGuard guard;
    // Sequentially consistent, as the writers' stores are: see ReadGuard.
    const Table* t = table_.load(std::memory_order_seq_cst);
    for (size_t i = hash & t->mask;; i = (i + 1) & t->mask) {
        const Key* k = t->slots[i].load(std::memory_order_seq_cst);
        if (!k) return false;
        if (k != erased<Key>() && k->hash == hash && k->text() == key) return true;
    }
}

size_t KeyIndex::probe(const Table& t, std::string_view key, uint64_t hash, bool* found) {
    std::optional<size_t> firstErased;
    for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
        const Key* k = t.slots[i].load(std::memory_order_relaxed);
        if (!k) {
            *found = false;
            return firstErased.value_or(i);
        }
        if (k == erased<Key>()) {
            if (!firstErased) firstErased = i;
        } else if (k->hash == hash && k->text() == key) {
            *found = true;
            return i;
        }
    }
}

KeyIndex::Table* KeyIndex::rebuilt(const Table& from, size_t capacity) {
    auto* t = new Table(capacity);
    for (size_t i = 0; i < from.capacity(); ++i) {
        const Key* k = from.slots[i].load(std::memory_order_relaxed);
        if (!k || k == erased<Key>()) continue;
        size_t s = k->hash & t->mask;
        while (t->slots[s].load(std::memory_order_relaxed)) s = (s + 1) & t->mask;
        // Readers see the whole table once it is published.
        t->slots[s].store(k, std::memory_order_relaxed);
    }
    return t;
}

void KeyIndex::reserveOne() {
    Table* t = table_.load(std::memory_order_relaxed);
    if ((used_ + 1) * 2 <= t->capacity()) return;
    // The keys move over as they are: only their pointers are copied.
    table_.store(rebuilt(*t, capacityFor(live_)), std::memory_order_seq_cst);
    used_ = live_;
    ReadEpochs::Shared().Retire([t] { delete t; });
}

bool KeyIndex::Insert(std::string_view key) {
    const uint64_t hash = hashOf(key);
    std::lock_guard lock(lock_);
    bool found;
    size_t i = probe(*table_.load(std::memory_order_relaxed), key, hash, &found);
    if (found) return false;
    reserveOne();
    Table* t = table_.load(std::memory_order_relaxed);
    i = probe(*t, key, hash, &found);
    if (!t->slots[i].load(std::memory_order_relaxed)) ++used_;
    ++live_;
    t->slots[i].store(Key::Make(key, hash), std::memory_order_seq_cst);
    return true;
}

bool KeyIndex::Erase(std::string_view key) {
    const uint64_t hash = hashOf(key);
    std::lock_guard lock(lock_);
    Table* t = table_.load(std::memory_order_relaxed);
    bool found;
    const size_t i = probe(*t, key, hash, &found);
    if (!found) return false;
    const Key* k = t->slots[i].load(std::memory_order_relaxed);
    t->slots[i].store(erased<Key>(), std::memory_order_seq_cst);
    --live_;
    ReadEpochs::Shared().Retire([k] { Key::Free(k); });
    return true;
}

size_t KeyIndex::Size() const {
    std::lock_guard lock(lock_);
    return live_;
}

}  // namespace debcache
