// The reading of a Release or InRelease as a mirror sends it, and the plan
// of what it makes worth fetching: the armour, the deb822 stanza and its
// SHA256 list, fed in pieces whose sizes the input's first byte sets, then
// planned against a table that follows the indexes of sid's main.
//
// For any bytes: the reading ends (an error is fine), pieces and the whole
// succeed or fail alike and, when they succeed, give the same listing; the
// plan holds at most maxPerRelease fetches, each of a normal path below the
// Release's directory, with the size and SHA-256 of an entry the Release
// lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_report.hpp"
#include "proxy/trust/refetch_plan.hpp"
#include "proxy/trust/release_reader.hpp"
#include "proxy/url.hpp"

namespace {

using debcache::ReleaseListing;

struct Outcome {
    bool ok = false;
    ReleaseListing listing;
};

Outcome read(std::string_view data, size_t chunk) {
    debcache::ReleaseReader reader;
    debcache::Result<> r;
    for (size_t i = 0; i < data.size() && r; i += chunk) r = reader.Feed(data.substr(i, chunk));
    Outcome out;
    if (!r) return out;
    auto listing = reader.Finish();
    out.ok = listing.has_value();
    if (listing) out.listing = std::move(*listing);
    return out;
}

bool same(const ReleaseListing& a, const ReleaseListing& b) {
    if (a.byHash != b.byHash || a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].name != b.entries[i].name || a.entries[i].size != b.entries[i].size ||
            a.entries[i].sha256 != b.entries[i].sha256)
            return false;
    return true;
}

// A table that follows the indexes a seed names, whatever their content.
const debcache::KnownFiles& followed() {
    static debcache::KnownFiles* known = [] {
        auto* k = new debcache::KnownFiles();
        for (const char* identity : {"/debian/dists/sid/main/binary-amd64/Packages",
                                     "/debian/dists/sid/main/source/Sources", "/debian/dists/sid/Packages"}) {
            auto t = std::make_shared<debcache::IndexTable>("mirror", identity, "/debian/", debcache::Sha256{});
            t->Seal();
            k->Learn(std::move(t));
        }
        return k;
    }();
    return *known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + bytes[0] % 64;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    Outcome pieces = read(data, chunk);
    Outcome whole = read(data, data.size() + 1);
    if (pieces.ok != whole.ok || (pieces.ok && !same(pieces.listing, whole.listing)))
        debcache::fuzzing::Broken("pieces and the whole read differently", {{"input", data}});
    if (!whole.ok) return 0;

    // A planner of its own each time: what one input planned must not hide
    // what the next would.
    debcache::RefetchPlanner planner;
    const std::string dir = "/debian/dists/sid/";
    auto plan = planner.Plan("mirror", dir + "InRelease", whole.listing, followed());
    if (plan.size() > debcache::RefetchPlanner::maxPerRelease)
        debcache::fuzzing::Broken("more fetches than a Release may plan", {{"input", data}});
    for (const auto& r : plan) {
        if (!r.path.starts_with(dir) || debcache::NormalPath(r.path) != r.path)
            debcache::fuzzing::Broken("planned path leaves the Release's directory",
                                      {{"path", r.path}, {"input", data}});
        bool listed = false;
        for (const auto& e : whole.listing.entries) listed = listed || (e.size == r.size && e.sha256 == r.sha256);
        if (!listed) debcache::fuzzing::Broken("planned fetch of nothing the Release lists", {{"input", data}});
    }
    return 0;
}
