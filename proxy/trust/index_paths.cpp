#include "proxy/trust/index_paths.hpp"

#include <array>

namespace debcache {
namespace {

constexpr std::array<std::string_view, 3> noCacheKeywords = {"Release", "Packages", "Contents"};

// An index file of a family that the keywords miss: the file name, and the
// directory it sits in (empty: anywhere, as flat repositories keep Sources
// at their top).
struct Family {
    std::string_view dir;
    std::string_view prefix;
    bool exactOrDot;  // the name is prefix itself or prefix followed by '.'
};

constexpr std::array<Family, 5> families = {{
    {"", "Sources", true},
    {"i18n", "Translation-", false},
    {"dep11", "Components-", false},
    {"dep11", "icons-", false},
    {"cnf", "Commands-", false},
}};

bool inFamily(std::string_view dir, std::string_view name) {
    for (const auto& f : families) {
        if (!f.dir.empty() && dir != f.dir) continue;
        if (!name.starts_with(f.prefix)) continue;
        if (!f.exactOrDot) return name.size() > f.prefix.size();
        if (name.size() == f.prefix.size() || name[f.prefix.size()] == '.') return true;
    }
    return false;
}

}  // namespace

bool IsIndexPath(std::string_view key, std::string_view decodedPath) {
    for (auto keyword : noCacheKeywords)
        if (key.find(keyword) != std::string_view::npos) return true;

    std::string_view dir, name;
    std::string_view rest = decodedPath;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // Content-addressed or versioned by name: never stale.
        if (segment == "pool" || segment == "by-hash") return false;
        if (!segment.empty()) {
            dir = name;
            name = segment;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // A path ending in "/" names a directory, not a file.
    if (decodedPath.ends_with('/')) return false;
    return inFamily(dir, name);
}

}  // namespace debcache
