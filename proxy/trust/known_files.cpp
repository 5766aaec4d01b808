#include "proxy/trust/known_files.hpp"
#include "proxy/url.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "proxy/trust/index_reader.hpp"

namespace debcache {
namespace {

// The home slot of a hash among n: its low half scaled to n, which needs
// no power of two.
size_t homeOf(uint64_t hash, size_t n) { return static_cast<size_t>(((hash & 0xffffffffu) * n) >> 32); }

constexpr uint64_t tagMask = 0xffffffff00000000ull;

}  // namespace

IndexTable::IndexTable(std::string identity, std::string root, Sha256 content)
    : identity_(std::move(identity)), root_(std::move(root)), content_(content) {}

uint64_t IndexTable::HashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

void IndexTable::Add(std::string_view path, const KnownFile& file) {
    entries_.push_back(Entry{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(path.size()), file.size,
                             file.sha256});
    arena_.append(path);
}

void IndexTable::Seal() {
    arena_.shrink_to_fit();
    entries_.shrink_to_fit();
    // Two slots for every three entries' worth of room: probes stay short.
    const size_t n = entries_.size() + entries_.size() / 2 + 1;
    slots_.assign(n, 0);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const std::string_view path = pathOf(entries_[i]);
        const uint64_t hash = HashOf(path);
        const uint64_t value = (hash & tagMask) | (uint64_t{i} + 1);
        if (auto slot = slotOf(path, hash)) {
            slots_[*slot] = value;  // listed again: the later entry wins
            continue;
        }
        size_t s = homeOf(hash, n);
        while (slots_[s] != 0) s = s + 1 == n ? 0 : s + 1;
        slots_[s] = value;
    }
}

std::optional<uint32_t> IndexTable::slotOf(std::string_view path, uint64_t hash) const {
    const size_t n = slots_.size();
    if (n == 0) return std::nullopt;
    for (size_t s = homeOf(hash, n);; s = s + 1 == n ? 0 : s + 1) {
        const uint64_t v = slots_[s];
        if (v == 0) return std::nullopt;
        if ((v & tagMask) == (hash & tagMask) && pathOf(entries_[(v & 0xffffffffu) - 1]) == path)
            return static_cast<uint32_t>(s);
    }
}

std::optional<KnownFile> IndexTable::Find(std::string_view path, uint64_t hash) const {
    auto slot = slotOf(path, hash);
    if (!slot) return std::nullopt;
    const Entry& e = entries_[(slots_[*slot] & 0xffffffffu) - 1];
    return KnownFile{e.size, e.sha256};
}

size_t IndexTable::MemoryBytes() const {
    return sizeof(*this) + identity_.capacity() + root_.capacity() + arena_.capacity() +
           entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint64_t);
}

KnownFiles& KnownFiles::Shared() {
    static KnownFiles* known = new KnownFiles();
    return *known;
}

std::optional<KnownFile> KnownFiles::Find(std::string_view path) const {
    // The index's paths are normal; a client's seldom needs it.
    std::string normal;
    if (path.find("/.") != std::string_view::npos || path.find("//") != std::string_view::npos) {
        auto n = NormalPath(path);
        if (!n) return std::nullopt;
        normal = std::move(*n);
        path = normal;
    }
    const uint64_t hash = IndexTable::HashOf(path);
    std::shared_lock lock(lock_);
    for (const auto& t : tables_)
        if (auto found = t->Find(path, hash)) return found;
    return std::nullopt;
}

bool KnownFiles::Learn(std::shared_ptr<const IndexTable> table) {
    if (table->size() > maxEntries || table->MemoryBytes() > maxBytes) return false;
    std::unique_lock lock(lock_);
    std::erase_if(tables_, [&](const auto& t) { return t->identity() == table->identity(); });
    tables_.insert(tables_.begin(), std::move(table));
    size_t entries = 0, bytes = 0;
    for (const auto& t : tables_) {
        entries += t->size();
        bytes += t->MemoryBytes();
    }
    while (tables_.size() > maxTables || entries > maxEntries || bytes > maxBytes) {
        entries -= tables_.back()->size();
        bytes -= tables_.back()->MemoryBytes();
        tables_.pop_back();
    }
    return true;
}

bool KnownFiles::Touch(std::string_view root, const Sha256& content, bool* moved) {
    std::unique_lock lock(lock_);
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const auto& t) { return t->content() == content && t->root() == root; });
    if (it == tables_.end()) return false;
    if (moved) *moved = it != tables_.begin();
    std::rotate(tables_.begin(), it, it + 1);
    return true;
}

std::vector<std::shared_ptr<const IndexTable>> KnownFiles::Tables() const {
    std::shared_lock lock(lock_);
    return tables_;
}

void KnownFiles::Replace(std::vector<std::shared_ptr<const IndexTable>> tables) {
    std::unique_lock lock(lock_);
    tables_ = std::move(tables);
}

size_t KnownFiles::EntryCount() const {
    std::shared_lock lock(lock_);
    size_t n = 0;
    for (const auto& t : tables_) n += t->size();
    return n;
}

size_t KnownFiles::MemoryBytes() const {
    std::shared_lock lock(lock_);
    size_t n = sizeof(*this) + tables_.capacity() * sizeof(tables_[0]);
    for (const auto& t : tables_) n += t->MemoryBytes();
    return n;
}

}  // namespace debcache
