/*
 * Picks from a Release's entries the index files to fetch unasked. Plan groups the entries by
 * index, drops the groups that the known tables or its own memory rule out, and marks each fetch
 * it returns as under way. Wanted can be asked again before the fetch, and Done must follow every
 * planned one, or its index is never planned again. The sets behind lock_ are shared by all
 * callers; Wanted reads only the tables.
 */
#include "proxy/trust/refetch_plan.hpp"

#include <algorithm>

#include "proxy/trust/index_reader.hpp"
#include "proxy/url.hpp"

namespace debcache {
namespace {

constexpr std::string_view diffIndex = ".diff/Index";

using Tables = std::vector<std::shared_ptr<const IndexTable>>;

// One index of a Release: what it lists of it.
struct Listed {
    std::string identity;
    IndexPlace place;
    // Points into the listing given to Plan, so a Listed must not outlive that call.
    std::vector<const ReleaseEntry*> files;  // one per compression
    bool pdiff = false;
};

// The index that path (a file beside the Release) is a compression of, and
// its kind's name, or nullopt when it is none the learner reads.
std::optional<std::pair<IndexPlace, std::string>> indexOf(const std::string& path) {
    auto place = LearnableIndex(path);
    // A by-hash path ends in a digest, not in a name that would tell Packages from Sources.
    if (!place || place->byHash) return std::nullopt;
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    std::string kind = name.starts_with("Packages") ? "Packages" : "Sources";
    return std::make_pair(std::move(*place), std::move(kind));
}

// Compares root and content but not identity, so the same content learned for another index under
// that root counts as held.
bool holdsAny(const Tables& tables, std::string_view root, const std::vector<Sha256>& contents) {
    return std::any_of(tables.begin(), tables.end(), [&](const auto& t) {
        return t->root() == root && std::find(contents.begin(), contents.end(), t->content()) != contents.end();
    });
}

// The line feed keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would make
// the same key.
std::string keyOf(std::string_view remote, std::string_view what) {
    std::string key(remote);
    key.append("\n").append(what);
    return key;
}

}  // namespace

RefetchPlanner& RefetchPlanner::Shared() {
    static RefetchPlanner* planner = new RefetchPlanner();
    return *planner;
}

std::vector<IndexRefetch> RefetchPlanner::Plan(std::string_view remote, std::string_view releasePath,
                                               const ReleaseListing& listing, const KnownFiles& known) {
    // Most Releases offer no pdiff (Debian's stable and its security
    // updates): nothing to look up.
    if (std::none_of(listing.entries.begin(), listing.entries.end(),
                     [](const ReleaseEntry& e) { return e.name.ends_with(diffIndex); }))
        return {};
    auto release = NormalPath(releasePath);
    if (!release || !IsReleasePath(*release)) return {};
    // Keeps the final slash, so entry names can be appended as they are: "/dists/sid/InRelease"
    // gives "/dists/sid/".
    const std::string dir = release->substr(0, release->rfind('/') + 1);

    std::vector<Listed> indexes;
    // Finds the group or adds it. The reference lasts only until the next call, which may move the
    // vector's elements, so it is used at once.
    auto listed = [&](const IndexPlace& place, const std::string& kind) -> Listed& {
        const std::string identity = place.dir + kind;
        for (auto& i : indexes)
            if (i.identity == identity) return i;
        return indexes.emplace_back(Listed{identity, place, {}, false});
    };
    for (const ReleaseEntry& e : listing.entries) {
        // A name that leaves the Release's directory, or spells a path
        // two ways, names nothing of this Release.
        const std::string path = dir + e.name;
        if (NormalPath(path) != path) continue;
        if (e.name.ends_with(diffIndex)) {
            // Without its suffix "main/source/Sources.diff/Index" becomes "main/source/Sources",
            // so the pdiff mark lands in the same group as the index's own files, whichever is
            // listed first.
            if (auto index = indexOf(path.substr(0, path.size() - diffIndex.size())))
                listed(index->first, index->second).pdiff = true;
        } else if (auto index = indexOf(path)) {
            listed(index->first, index->second).files.push_back(&e);
        }
    }

    // Taken before lock_, so the planner's lock is not held while the tables are looked up.
    const Tables tables = known.Tables(remote);
    std::vector<IndexRefetch> plan;
    std::lock_guard lock(lock_);
    for (const Listed& index : indexes) {
        if (plan.size() >= maxPerRelease) break;
        if (!index.pdiff || index.files.empty()) continue;
        if (std::none_of(tables.begin(), tables.end(), [&](const auto& t) { return t->identity() == index.identity; }))
            continue;
        IndexRefetch r{std::string(remote), {}, index.identity, index.place.root, 0, {}, {}};
        for (const ReleaseEntry* f : index.files) r.contents.push_back(f->sha256);
        if (holdsAny(tables, r.root, r.contents)) continue;
        if (underWay_.contains(keyOf(remote, r.identity))) continue;
        // One content planned before rules out the whole index: if its .xz and .gz were
        // remembered, a Release that lists the same .gz beside a new compression plans nothing.
        if (std::any_of(r.contents.begin(), r.contents.end(), [&](const Sha256& c) {
                return planned_.contains(keyOf(remote, Digest::Of(c).Hex()));
            }))
            continue;

        // files is not empty here, as checked above, so there is an element to dereference. Among
        // equal sizes the first listed wins.
        const ReleaseEntry& smallest =
            **std::min_element(index.files.begin(), index.files.end(),
                               [](const ReleaseEntry* a, const ReleaseEntry* b) { return a->size < b->size; });
        r.size = smallest.size;
        r.sha256 = smallest.sha256;
        r.path = dir + smallest.name;
        if (listing.byHash) {
            std::string byHash = index.place.dir + "by-hash/SHA256/" + Digest::Of(smallest.sha256).Hex();
            // The plain path set above stays when the by-hash one is not a path LearnableIndex
            // accepts.
            if (LearnableIndex(byHash)) r.path = std::move(byHash);
        }

        underWay_.insert(keyOf(remote, r.identity));
        for (const Sha256& c : r.contents) {
            std::string key = keyOf(remote, Digest::Of(c).Hex());
            // A key already remembered is not queued twice, so planned_ and plannedOrder_ hold the
            // same keys and dropping the oldest from both keeps them in step.
            if (!planned_.insert(key).second) continue;
            plannedOrder_.push_back(std::move(key));
            if (plannedOrder_.size() > maxRemembered) {
                planned_.erase(plannedOrder_.front());
                plannedOrder_.pop_front();
            }
        }
        plan.push_back(std::move(r));
    }
    return plan;
}

bool RefetchPlanner::Wanted(const IndexRefetch& refetch, const KnownFiles& known) {
    return !holdsAny(known.Tables(refetch.remote), refetch.root, refetch.contents);
}

// Only the under-way mark goes. The contents stay in planned_, so even a failed fetch is not
// planned again until they are pushed out by newer ones.
void RefetchPlanner::Done(const IndexRefetch& refetch) {
    std::lock_guard lock(lock_);
    underWay_.erase(keyOf(refetch.remote, refetch.identity));
}

}  // namespace debcache
