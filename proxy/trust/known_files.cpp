/*
 * Keeps what each remote's indexes taught and answers lookups by path without a lock. An
 * IndexTable is filled with Add, closed with Seal and not changed once it is in force; its
 * open-addressed slots lead from a path's hash to an entry. Writers change scopes_ under lock_ and
 * then publish a fresh View of shared pointers, while readers load the current View inside a
 * ReadGuard. Every scope carries running totals of entries and bytes, which must change together
 * with its list of tables, since trimming to the budget relies on them.
 */
#include "proxy/trust/known_files.hpp"
#include "proxy/url.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "proxy/cache/read_epochs.hpp"
#include "proxy/trust/index_reader.hpp"

namespace debcache {
namespace {

// The home slot of a hash among n: its low half scaled to n, which needs
// no power of two.
size_t homeOf(uint64_t hash, size_t n) { return static_cast<size_t>(((hash & 0xffffffffu) * n) >> 32); }

// A slot's upper half holds the hash's upper half as a tag, its lower half the entry number plus
// one. homeOf uses the hash's lower half, so paths that share a home slot can still be told apart
// by their tags.
constexpr uint64_t tagMask = 0xffffffff00000000ull;

}  // namespace

IndexTable::IndexTable(std::string remote, std::string identity, std::string root, Sha256 content)
    : remote_(std::move(remote)), identity_(std::move(identity)), root_(std::move(root)), content_(content) {}

uint64_t IndexTable::HashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

void IndexTable::Add(std::string_view path, const KnownFile& file) {
    // The entry records an offset, not a pointer, because the arena may move as it grows. It must
    // be taken before the append, while the arena's size is still where this path will start.
    entries_.push_back(Entry{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(path.size()), file.size,
                             file.sha256});
    arena_.append(path);
}

void IndexTable::Seal() {
    arena_.shrink_to_fit();
    entries_.shrink_to_fit();
    // Two slots for every three entries' worth of room: probes stay short.
    const size_t n = entries_.size() + entries_.size() / 2 + 1;
    // For 100 entries n is 151, for none it is 1. There are always more slots than entries, so at
    // least one stays 0, and that is what ends a probe for an absent path.
    slots_.assign(n, 0);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const std::string_view path = pathOf(entries_[i]);
        const uint64_t hash = HashOf(path);
        // The plus one keeps entry 0 from looking like an empty slot when its tag is 0 as well.
        const uint64_t value = (hash & tagMask) | (uint64_t{i} + 1);
        // Only the slot turns to the later entry; the earlier one stays in entries_ and still
        // counts in size() and ForEach.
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
    // A table not yet sealed has no slots and finds nothing.
    if (n == 0) return std::nullopt;
    for (size_t s = homeOf(hash, n);; s = s + 1 == n ? 0 : s + 1) {
        const uint64_t v = slots_[s];
        // Slots are never emptied again, so the first empty one after the home slot proves that
        // the path is absent.
        if (v == 0) return std::nullopt;
        // Equal tags do not prove equal paths, so the path itself decides.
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

// A scope adds this number when a table comes in and subtracts it when the table goes, so it must
// not change in between; the tables are held as const for that.
size_t IndexTable::MemoryBytes() const {
    return sizeof(*this) + remote_.capacity() + identity_.capacity() + root_.capacity() + arena_.capacity() +
           entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint64_t);
}

KnownFiles& KnownFiles::Shared() {
    // Never deleted, so no destructor runs at exit while another thread may still be looking
    // something up.
    static KnownFiles* known = new KnownFiles();
    return *known;
}

// An empty view from the start spares the readers a null check.
KnownFiles::KnownFiles() : view_(new View()) {}

KnownFiles::~KnownFiles() { delete view_.load(std::memory_order_relaxed); }

void KnownFiles::publishLocked() {
    auto* view = new View();
    for (const auto& [name, scope] : scopes_)
        if (!scope.tables.empty()) view->emplace(name, scope.tables);
    // Sequentially consistent, as the readers' loads are: see ReadGuard.
    const View* old = view_.exchange(view, std::memory_order_seq_cst);
    // A reader may still be walking the old view, so its deletion waits until none can be. Until
    // then its shared pointers also keep replaced tables alive.
    ReadEpochs::Shared().Retire([old] { delete old; });
}

void KnownFiles::AddRemote(std::string remote) {
    std::lock_guard lock(lock_);
    // A remote named by two rules counts once; counted twice, it would shrink every share.
    if (std::find(remotes_.begin(), remotes_.end(), remote) != remotes_.end()) return;
    remotes_.push_back(std::move(remote));
    // Rules are named at start, before anything is learned: a smaller share
    // only ever trims what was loaded.
    const Budget budget = budgetLocked();
    for (auto& [name, scope] : scopes_) trim(scope, budget);
    publishLocked();
}

KnownFiles::Budget KnownFiles::budgetLocked() const {
    // At least 1, so that nothing is divided by zero while no remote is named. With 4 remotes each
    // gets 262,144 entries, 64 MiB and 128 tables.
    const size_t n = std::max<size_t>(1, remotes_.size());
    return Budget{maxEntries / n, maxBytes / n, std::max<size_t>(1, maxTables / n)};
}

KnownFiles::Budget KnownFiles::BudgetOf() const {
    std::lock_guard lock(lock_);
    return budgetLocked();
}

void KnownFiles::trim(Scope& scope, const Budget& budget) {
    // Goes from the back, where the oldest tables are, and takes each one's numbers off the totals
    // before the pointer is gone.
    while (!scope.tables.empty() && (scope.tables.size() > budget.tables || scope.entries > budget.entries ||
                                     scope.bytes > budget.bytes)) {
        scope.entries -= scope.tables.back()->size();
        scope.bytes -= scope.tables.back()->MemoryBytes();
        scope.tables.pop_back();
    }
}

std::optional<KnownFile> KnownFiles::Find(std::string_view remote, std::string_view path) const {
    // The index's paths are normal; a client's seldom needs it.
    std::string normal;
    // The cheap test may also catch a harmless name such as /.x, which then only costs a
    // NormalPath. normal is declared outside this block because path goes on pointing into it.
    if (path.find("/.") != std::string_view::npos || path.find("//") != std::string_view::npos) {
        auto n = NormalPath(path);
        if (!n) return std::nullopt;
        normal = std::move(*n);
        path = normal;
    }
    const uint64_t hash = IndexTable::HashOf(path);
    ReadGuard guard;
    // The view may be used only while guard lives. What is returned is a copy of the entry, so it
    // outlives both.
    const View* view = view_.load(std::memory_order_seq_cst);
    auto tables = view->find(remote);
    if (tables == view->end()) return std::nullopt;
    // Newest first, so the first table that lists the path decides, even if an older one says
    // otherwise.
    for (const auto& t : tables->second)
        if (auto found = t->Find(path, hash)) return found;
    return std::nullopt;
}

bool KnownFiles::NamedByAny(std::string_view path) const {
    // The path is hashed as given, with no normalising as in Find, so another spelling of a listed
    // path is not found.
    const uint64_t hash = IndexTable::HashOf(path);
    ReadGuard guard;
    for (const auto& [name, tables] : *view_.load(std::memory_order_seq_cst))
        for (const auto& t : tables)
            if (t->Find(path, hash)) return true;
    return false;
}

bool KnownFiles::NamedByAnyLearned(std::string_view path) const {
    const uint64_t hash = IndexTable::HashOf(path);
    std::lock_guard lock(lock_);
    for (const auto& [name, scope] : scopes_)
        for (const auto& t : scope.tables)
            if (t->Find(path, hash)) return true;
    return false;
}

bool KnownFiles::Learn(std::shared_ptr<const IndexTable> table, std::shared_ptr<const IndexTable>* replaced,
                       const OnReplace& onReplace) {
    std::lock_guard lock(lock_);
    const Budget budget = budgetLocked();
    // Checked before anything is touched: when a table is refused, the one of the same identity
    // stays in force.
    if (table->size() > budget.entries || table->MemoryBytes() > budget.bytes) return false;
    Scope& scope = scopes_[table->remote()];
    std::shared_ptr<const IndexTable> old;
    std::erase_if(scope.tables, [&](const auto& t) {
        if (t->identity() != table->identity()) return false;
        // This reference keeps the old table alive for onReplace after it has left the list.
        old = t;
        if (replaced) *replaced = t;
        scope.entries -= t->size();
        scope.bytes -= t->MemoryBytes();
        return true;
    });
    scope.entries += table->size();
    scope.bytes += table->MemoryBytes();
    // Runs before publishLocked, so lookups still see the old table meanwhile. lock_ is held and
    // not recursive: the callback must not call a member that takes it.
    if (old && onReplace) onReplace(*old, *table);
    scope.tables.insert(scope.tables.begin(), std::move(table));
    // The new table is at the front and fits the budget alone, so trimming from the back never
    // reaches it.
    trim(scope, budget);
    publishLocked();
    return true;
}

bool KnownFiles::Touch(std::string_view remote, std::string_view root, const Sha256& content, bool* moved) {
    std::lock_guard lock(lock_);
    auto scope = scopes_.find(remote);
    if (scope == scopes_.end()) return false;
    auto& tables = scope->second.tables;
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const auto& t) { return t->content() == content && t->root() == root; });
    if (it == tables.end()) return false;
    if (moved) *moved = it != tables.begin();
    // Already the newest: the order stays, and no new view is needed.
    if (it == tables.begin()) return true;
    // Moves the one table to the front and keeps the order of the rest: A, B, C with C touched
    // becomes C, A, B. The totals do not change.
    std::rotate(tables.begin(), it, it + 1);
    publishLocked();
    return true;
}

bool KnownFiles::Withdraw(std::string_view remote, std::string_view dir) {
    std::lock_guard lock(lock_);
    auto found = scopes_.find(remote);
    if (found == scopes_.end()) return false;
    Scope& scope = found->second;
    // An identity is the directory and the kind: dir + "Packages".
    const bool gone = std::erase_if(scope.tables, [&](const auto& t) {
                          const std::string_view id = t->identity();
                          // No further slash may follow dir, so /r/ withdraws /r/Packages and
                          // /r/Sources but leaves /r/sub/Packages.
                          if (!id.starts_with(dir) || id.find('/', dir.size()) != std::string_view::npos) return false;
                          scope.entries -= t->size();
                          scope.bytes -= t->MemoryBytes();
                          return true;
                      }) > 0;
    if (gone) publishLocked();
    return gone;
}

std::vector<std::shared_ptr<const IndexTable>> KnownFiles::Tables() const {
    std::lock_guard lock(lock_);
    // The pointers are copied under the lock; the caller can then read the tables without it,
    // whatever is replaced meanwhile.
    std::vector<std::shared_ptr<const IndexTable>> all;
    for (const auto& [name, scope] : scopes_) all.insert(all.end(), scope.tables.begin(), scope.tables.end());
    return all;
}

std::vector<std::shared_ptr<const IndexTable>> KnownFiles::Tables(std::string_view remote) const {
    std::lock_guard lock(lock_);
    auto scope = scopes_.find(remote);
    if (scope == scopes_.end()) return {};
    return scope->second.tables;
}

void KnownFiles::Replace(std::vector<std::shared_ptr<const IndexTable>> tables) {
    std::lock_guard lock(lock_);
    // Lookups go on with the old view until publishLocked, so they never meet a half-filled state.
    scopes_.clear();
    const Budget budget = budgetLocked();
    for (auto& t : tables) {
        // While no remote is named, every table is kept.
        if (!remotes_.empty() && std::find(remotes_.begin(), remotes_.end(), t->remote()) == remotes_.end())
            continue;
        Scope& scope = scopes_[t->remote()];
        scope.entries += t->size();
        scope.bytes += t->MemoryBytes();
        // Appended, not put in front as in Learn: the input is newest first already, and trim
        // counts on the oldest being last.
        scope.tables.push_back(std::move(t));
    }
    for (auto& [name, scope] : scopes_) trim(scope, budget);
    publishLocked();
}

size_t KnownFiles::EntryCount() const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    // Uses the running totals, so a path listed twice in one index counts twice.
    for (const auto& [name, scope] : scopes_) n += scope.entries;
    return n;
}

size_t KnownFiles::MemoryBytes() const {
    std::lock_guard lock(lock_);
    size_t n = sizeof(*this);
    for (const auto& [name, scope] : scopes_)
        n += name.capacity() + sizeof(scope) + scope.tables.capacity() * sizeof(scope.tables[0]) + scope.bytes;
    return n;
}

}  // namespace debcache
