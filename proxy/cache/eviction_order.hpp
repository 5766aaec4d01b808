#pragma once
// The order in which cache files give way when the store needs room: the
// superseded first (files that no index's newest version names any more),
// the longest superseded first; then the least recently used, by the last
// hit, else the time of storing.
// Kept in memory as a list with a map into it, so that a hit moves its file
// to the far end without a system call; the times hits bring are handed out
// in batches (TakeTouched) for writing back, so that the order survives a
// restart. Not thread-safe: its owner (StoreBudget) guards it.

#include <cstdint>
#include <list>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace debcache {

class EvictionOrder {
public:
    struct Entry {
        std::string key;
        uint64_t size = 0;
        int64_t lastUse = 0;  // seconds since the epoch
    };

    // Puts key last in the order (the most recently used), with its size,
    // in place of any entry of the same key; returns that entry's size.
    // Entries put in the order of their lastUse keep that order.
    std::optional<uint64_t> Put(const std::string& key, uint64_t size, int64_t lastUse);
    // A hit of key at now: it goes last. False for a key not in the order.
    bool Touch(const std::string& key, int64_t now);
    // Takes key out; its entry, if it had one.
    std::optional<Entry> Remove(const std::string& key);
    // Takes out the entry that goes first.
    std::optional<Entry> PopFirst();
    // Puts an entry that PopFirst took back where it was: entries taken out
    // in order and put back in the reverse order keep their places (their
    // superseded marks do not come back with them).
    void PutFirst(Entry e);

    // The keys superseded and since when (seconds since the epoch), in place
    // of those marked before; keys not in the order are left out.
    void MarkSuperseded(const std::vector<std::pair<std::string, int64_t>>& since);
    // The superseded entries, longest superseded first, with since when.
    template <class F>
    void ForEachSuperseded(F&& f) const {
        for (const auto& [since, key] : superseded_) f(*where_.at(key), since);
    }
    size_t supersededCount() const { return superseded_.size(); }

    // The keys hit since the last call, with the time of their last hit.
    std::vector<std::pair<std::string, int64_t>> TakeTouched();

    bool contains(const std::string& key) const { return where_.contains(key); }
    size_t size() const { return where_.size(); }
    uint64_t bytes() const { return bytes_; }

private:
    using List = std::list<Entry>;  // the first to go at the front
    List lru_;
    std::unordered_map<std::string, List::iterator> where_;
    std::unordered_map<std::string, int64_t> touched_;
    // Superseded keys by since when, and the time of each.
    std::set<std::pair<int64_t, std::string>> superseded_;
    std::unordered_map<std::string, int64_t> supersededAt_;
    uint64_t bytes_ = 0;
};

}  // namespace debcache
