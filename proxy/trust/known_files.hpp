#pragma once
// What the indexes taught: for every file that a Packages or Sources index
// that passed through lists, its size and SHA-256, under its request path.
// Process-wide, since cache files are keyed by the path alone whatever the
// rule. The newest index learned for a path wins.
//
// The table is a list of what each index taught (an IndexTable), newest
// first. An index that is read again with new content replaces its old
// table whole, so files that the repository dropped from an index leave
// the table with it; the same content seen again (another copy of one
// Release's index, or an alias such as stable for bookworm) makes its table
// the newest without reading it. An IndexTable is immutable once built:
// the learner builds it off the event loops and swaps it in under the lock.
//
// Memory: about 48 bytes an entry, its path and 12 bytes of hash slots
// (about 130 bytes for a Debian pool path), so 100,000 entries take some
// 13 MB; all tables together hold at most maxEntries entries, the oldest
// tables giving way to a new one.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/digest.hpp"

namespace debcache {

struct KnownFile {
    uint64_t size = 0;
    Sha256 sha256{};
};

// What one index taught. Paths go into one arena, each entry records where
// its own is; the hash slots hold a part of the path's hash beside the
// entry's number, so a lookup compares a path only when the hash agrees.
class IndexTable {
public:
    // identity: the index (its directory and kind); root: the prefix its
    // paths share; content: the digest of the index's bytes.
    IndexTable(std::string identity, std::string root, Sha256 content);

    void Add(std::string_view path, const KnownFile& file);
    // For a table whose identity is known only once it is read.
    void SetIdentity(std::string identity) { identity_ = std::move(identity); }
    // Builds the hash slots; no Add after it. Of a path added twice the
    // later entry is found.
    void Seal();

    std::optional<KnownFile> Find(std::string_view path, uint64_t hash) const;
    static uint64_t HashOf(std::string_view path);

    const std::string& identity() const { return identity_; }
    const std::string& root() const { return root_; }
    const Sha256& content() const { return content_; }
    size_t size() const { return entries_.size(); }
    // Bytes held on the heap.
    size_t MemoryBytes() const;

    // Every entry in the order added (the table's file writes them so).
    template <class F>
    void ForEach(F&& f) const {
        for (const auto& e : entries_) f(pathOf(e), KnownFile{e.size, e.sha256});
    }

private:
    struct Entry {
        uint32_t pathOffset;
        uint32_t pathLength;
        uint64_t size;
        Sha256 sha256;
    };
    std::string_view pathOf(const Entry& e) const { return std::string_view(arena_).substr(e.pathOffset, e.pathLength); }
    std::optional<uint32_t> slotOf(std::string_view path, uint64_t hash) const;

    std::string identity_;
    std::string root_;
    Sha256 content_;
    std::string arena_;
    std::vector<Entry> entries_;
    // (hash >> 32) << 32 | (entry number + 1); 0 is an empty slot.
    std::vector<uint64_t> slots_;
};

class KnownFiles {
public:
    // All tables together hold at most this many entries (some 130 MB of
    // Debian's paths), and at most maxBytes whatever their paths.
    static constexpr size_t maxEntries = 1 << 20;
    static constexpr size_t maxBytes = 256 << 20;
    static constexpr size_t maxTables = 512;

    static KnownFiles& Shared();

    // What the newest index learned says of path, a decoded request path
    // (/debian/pool/main/h/hello/hello_2.10-2_amd64.deb), or nullopt.
    // From any thread.
    std::optional<KnownFile> Find(std::string_view path) const;

    // Puts table in force as the newest, replacing the table of the same
    // identity; the oldest tables give way while the entries exceed
    // maxEntries or their memory maxBytes. A table larger than that alone is
    // refused (false).
    bool Learn(std::shared_ptr<const IndexTable> table);
    // Whether an index with this root has a table learned from content;
    // if so that table becomes the newest, and moved tells whether it was
    // not already.
    bool Touch(std::string_view root, const Sha256& content, bool* moved = nullptr);

    // The tables, newest first: a snapshot for writing them out.
    std::vector<std::shared_ptr<const IndexTable>> Tables() const;
    // Puts tables (newest first) in force in place of all there are.
    void Replace(std::vector<std::shared_ptr<const IndexTable>> tables);

    size_t EntryCount() const;
    size_t MemoryBytes() const;

private:
    // Guards tables_: lookups from the event loops share it, the learner
    // takes it alone to put a table in force.
    mutable std::shared_mutex lock_;
    std::vector<std::shared_ptr<const IndexTable>> tables_;  // newest first
};

}  // namespace debcache
