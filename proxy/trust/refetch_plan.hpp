#pragma once
// What a Release that passed makes worth fetching though no client asked:
// the new content of an index that the table follows and that clients may
// never fetch again. apt updates an index by pdiff where the Release offers
// one (Packages.diff/Index): it fetches patches, never the new index, so
// the table would keep the old one for as long as clients update so.
//
// For each index of the Release (a directory's Packages or Sources, in
// whatever compressions it lists) one fetch is planned when:
// - the table holds a table learned for it (it is followed);
// - the Release lists its pdiff index, so clients may fetch patches only;
// - none of the contents the Release lists for it was ever read (the
//   table holds none of them, and none was planned before).
// The fetch takes the smallest of the compressions listed, by its by-hash
// name where the Release says Acquire-By-Hash (a name that no newer
// Release can change under it), else by its plain name.
//
// Once per content for the whole process: every content planned is
// remembered (the last maxRemembered of them), and an index with a fetch
// under way gets no second one until it is done. A Release plans at most
// maxPerRelease fetches; the rest wait for the Release's next pass.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "proxy/cache/digest.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/trust/release_reader.hpp"

namespace debcache {

struct IndexRefetch {
    // The remote it is fetched from, and speaks for.
    std::string remote;
    // The decoded request path to fetch.
    std::string path;
    // The index it is a content of (a directory and a kind), and its root.
    std::string identity;
    std::string root;
    // What the Release says of the file to fetch, and every content it
    // lists for the index (one per compression).
    uint64_t size = 0;
    Sha256 sha256{};
    std::vector<Sha256> contents;
};

class RefetchPlanner {
public:
    static constexpr size_t maxPerRelease = 64;
    static constexpr size_t maxRemembered = 4096;

    static RefetchPlanner& Shared();

    // The fetches that listing, the Release at releasePath (decoded, as a
    // client asked for it) of remote, makes worth making, by what known
    // holds now. What it plans is remembered and under way until Done.
    std::vector<IndexRefetch> Plan(std::string_view remote, std::string_view releasePath,
                                   const ReleaseListing& listing, const KnownFiles& known);
    // Whether a planned fetch is still worth making: none of its index's
    // contents was learned meanwhile (a client fetched it).
    static bool Wanted(const IndexRefetch& refetch, const KnownFiles& known);
    // The fetch is over, whatever came of it: a newer content of its index
    // may be planned.
    void Done(const IndexRefetch& refetch);

private:
    // Guards everything below.
    std::mutex lock_;
    // remote, then the content's digest: planned once, ever (the newest
    // maxRemembered).
    std::unordered_set<std::string> planned_;
    std::deque<std::string> plannedOrder_;
    // remote, then the identity: a fetch under way.
    std::unordered_set<std::string> underWay_;
};

}  // namespace debcache
