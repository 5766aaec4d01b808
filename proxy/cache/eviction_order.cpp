/*
 * Keeps entries in a list, the first to go at the front, with a map from key to list position. Put
 * and Touch move a key to the back; Remove is the one way out and also drops the key's pending hit
 * time and superseded mark. PopFirst picks a superseded key before the list's front. bytes_ stays
 * the sum of the listed sizes.
 */
#include "proxy/cache/eviction_order.hpp"

namespace debcache {

std::optional<uint64_t> EvictionOrder::Put(const std::string& key, uint64_t size, int64_t lastUse) {
    std::optional<uint64_t> was;
    if (auto old = Remove(key)) was = old->size;
    lru_.push_back(Entry{key, size, lastUse});
    where_.emplace(key, std::prev(lru_.end()));
    bytes_ += size;
    return was;
}

bool EvictionOrder::Touch(const std::string& key, int64_t now) {
    auto it = where_.find(key);
    if (it == where_.end()) return false;
    it->second->lastUse = now;
    // Splicing relinks the node without copying it, so the iterator kept in where_ stays valid. A
    // superseded mark also stays: a hit does not save such a key from going first.
    lru_.splice(lru_.end(), lru_, it->second);
    touched_.insert_or_assign(key, now);
    return true;
}

std::optional<EvictionOrder::Entry> EvictionOrder::Remove(const std::string& key) {
    auto it = where_.find(key);
    if (it == where_.end()) return std::nullopt;
    // key may be the entry's own (PopFirst passes it): once the entry is
    // moved out and its node erased, only e.key still holds it.
    Entry e = std::move(*it->second);
    lru_.erase(it->second);
    where_.erase(it);
    touched_.erase(e.key);
    if (auto s = supersededAt_.find(e.key); s != supersededAt_.end()) {
        superseded_.erase({s->second, e.key});
        supersededAt_.erase(s);
    }
    bytes_ -= e.size;
    return e;
}

std::optional<EvictionOrder::Entry> EvictionOrder::PopFirst() {
    if (!superseded_.empty()) return Remove(std::string(superseded_.begin()->second));
    if (lru_.empty()) return std::nullopt;
    return Remove(lru_.front().key);
}

void EvictionOrder::PutFirst(Entry e) {
    Remove(e.key);
    bytes_ += e.size;
    lru_.push_front(std::move(e));
    where_.emplace(lru_.front().key, lru_.begin());
}

void EvictionOrder::MarkSuperseded(const std::vector<std::pair<std::string, int64_t>>& since) {
    superseded_.clear();
    supersededAt_.clear();
    for (const auto& [key, when] : since) {
        if (!where_.contains(key)) continue;
        auto [it, fresh] = supersededAt_.try_emplace(key, when);
        if (!fresh) {
            // Superseded in several indexes: since the first.
            if (when >= it->second) continue;
            // The set finds the pair by its old time, so it is erased before that changes: k at
            // 50, then at 30, leaves only (30, k).
            superseded_.erase({it->second, key});
            it->second = when;
        }
        superseded_.emplace(when, key);
    }
}

std::vector<std::pair<std::string, int64_t>> EvictionOrder::TakeTouched() {
    std::vector<std::pair<std::string, int64_t>> out(touched_.begin(), touched_.end());
    touched_.clear();
    return out;
}

}  // namespace debcache
