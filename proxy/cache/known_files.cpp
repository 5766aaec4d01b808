/*
 * A process-wide lookup that answers nullopt for every path.
 */
#include "proxy/cache/known_files.hpp"

namespace debcache {

KnownFiles& KnownFiles::Shared() {
    // Never destroyed, so calls during exit still find it.
    static KnownFiles* known = new KnownFiles();
    return *known;
}

std::optional<KnownFile> KnownFiles::Find(std::string_view) const { return std::nullopt; }

}  // namespace debcache
