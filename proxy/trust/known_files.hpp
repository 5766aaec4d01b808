#pragma once
// What the indexes taught: for every file that a Packages or Sources index
// that passed through lists, its size and SHA-256, under its request path.
// Kept per remote: cache files are keyed by the path alone whatever the
// rule, but what one rule's mirror lists says nothing of the files of
// another's, so every lookup names the remote whose indexes it asks (the
// rule's remote as written). The newest index learned for a path wins.
//
// A remote's knowledge is a list of what each of its indexes taught (an
// IndexTable), newest first. An index that is read again with new content
// replaces its old table whole, so files that the repository dropped from an
// index leave the table with it; the same content seen again (another copy
// of one Release's index, or an alias such as stable for bookworm) makes its
// table the newest without reading it. An IndexTable is immutable once
// built: the learner builds it off the event loops and puts it in force
// under the writers' lock. A lookup, which every hit makes, takes no lock:
// it reads a view of every remote's list that each change replaces whole
// (the lists of pointers are copied, never the tables) and that is freed
// once no reader is in it (see cache/read_epochs.hpp for why that form).
//
// Memory: about 48 bytes an entry, its path and 12 bytes of hash slots
// (about 130 bytes for a Debian pool path), so 100,000 entries take some
// 13 MB. The process holds at most maxEntries entries, maxBytes and
// maxTables tables, split evenly between the rules' remotes: each remote's
// oldest tables give way to its new ones, and never to another remote's.

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // remote: whose index it is; identity: the index (its directory and
    // kind); root: the prefix its paths share; content: the digest of the
    // index's bytes.
    IndexTable(std::string remote, std::string identity, std::string root, Sha256 content);

    void Add(std::string_view path, const KnownFile& file);
    // For a table whose identity is known only once it is read.
    void SetIdentity(std::string identity) { identity_ = std::move(identity); }
    // Builds the hash slots; no Add after it. Of a path added twice the
    // later entry is found.
    void Seal();

    std::optional<KnownFile> Find(std::string_view path, uint64_t hash) const;
    static uint64_t HashOf(std::string_view path);

    const std::string& remote() const { return remote_; }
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

    std::string remote_;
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
    // All remotes together hold at most this many entries (some 130 MB of
    // Debian's paths), at most maxBytes whatever their paths, and at most
    // maxTables tables; each remote of a rule an equal share (see Budget).
    static constexpr size_t maxEntries = 1 << 20;
    static constexpr size_t maxBytes = 256 << 20;
    static constexpr size_t maxTables = 512;

    struct Budget {
        size_t entries = 0;
        size_t bytes = 0;
        size_t tables = 0;
    };

    static KnownFiles& Shared();

    KnownFiles();
    KnownFiles(const KnownFiles&) = delete;
    KnownFiles& operator=(const KnownFiles&) = delete;
    // No lookup may be running.
    ~KnownFiles();

    // Names a rule's remote, before anything is learned or loaded: the
    // shares are of the remotes named. Tables loaded for a remote that no
    // rule names any more are dropped (see Replace).
    void AddRemote(std::string remote);
    // What one remote may hold: the process's bounds split between the
    // remotes named (the whole of them while none is).
    Budget BudgetOf() const;

    // What the newest index of remote learned says of path, a decoded
    // request path (/debian/pool/main/h/hello/hello_2.10-2_amd64.deb), or
    // nullopt. From any thread.
    std::optional<KnownFile> Find(std::string_view remote, std::string_view path) const;
    // Whether a table of any remote names path, a normal decoded path.
    bool NamedByAny(std::string_view path) const;
    // The same, of the tables as the writers hold them, a table being
    // learned included: for a reader that must not see an older state than
    // onReplace's (takes the writers' lock).
    bool NamedByAnyLearned(std::string_view path) const;

    // Puts table in force as the newest of its remote's, replacing the table
    // of the same identity; that remote's oldest tables give way while it
    // holds more than its budget. A table larger than the budget alone is
    // refused (false). replaced, if given, receives the table it replaced.
    // onReplace, if given, is told of the table replaced and its successor
    // before the successor is in force for lookups, with the writers' lock
    // held: whoever sees the new table sees what onReplace did.
    using OnReplace = std::function<void(const IndexTable& old, const IndexTable& newer)>;
    bool Learn(std::shared_ptr<const IndexTable> table, std::shared_ptr<const IndexTable>* replaced = nullptr,
               const OnReplace& onReplace = {});
    // Whether remote has a table with this root learned from content; if so
    // that table becomes its newest, and moved tells whether it was not
    // already.
    bool Touch(std::string_view remote, std::string_view root, const Sha256& content, bool* moved = nullptr);
    // What remote's index in dir (ending in "/") taught no longer speaks:
    // a newer index of it went unread. True if a table went.
    bool Withdraw(std::string_view remote, std::string_view dir);

    // The tables of every remote, each remote's newest first: a snapshot
    // for writing them out.
    std::vector<std::shared_ptr<const IndexTable>> Tables() const;
    // Those of one remote, newest first.
    std::vector<std::shared_ptr<const IndexTable>> Tables(std::string_view remote) const;
    // Puts tables (each remote's newest first) in force in place of all
    // there are: of the remotes named only, when any is, and within their
    // budgets.
    void Replace(std::vector<std::shared_ptr<const IndexTable>> tables);

    size_t EntryCount() const;
    size_t MemoryBytes() const;

private:
    // One remote's tables, newest first, and what they hold.
    struct Scope {
        std::vector<std::shared_ptr<const IndexTable>> tables;
        size_t entries = 0;
        size_t bytes = 0;
    };
    Budget budgetLocked() const;
    // Drops the oldest tables of scope while it holds more than budget.
    static void trim(Scope& scope, const Budget& budget);

    // Every remote's tables as lookups see them, newest first.
    using View = std::map<std::string, std::vector<std::shared_ptr<const IndexTable>>, std::less<>>;
    // Puts what scopes_ holds in force for lookups; with lock_.
    void publishLocked();

    // The writers': guards everything below but view_, and the members
    // that are not for lookups read under it.
    mutable std::mutex lock_;
    std::map<std::string, Scope, std::less<>> scopes_;
    std::vector<std::string> remotes_;  // named by rules
    // Replaced whole by every change, read without lock_.
    std::atomic<const View*> view_;
};

}  // namespace debcache
