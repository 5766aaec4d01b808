#pragma once
// What the indexes taught: for every file that a Packages or Sources index
// that passed through lists, its size and SHA-256, under its request path.
// Process-wide, since cache files are keyed by the path alone whatever the
// rule. The newest index learned for a path wins.

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/cache/digest.hpp"

namespace debcache {

struct KnownFile {
    uint64_t size = 0;
    Sha256 sha256{};
};

class KnownFiles {
public:
    static KnownFiles& Shared();

    // What the newest index learned says of path, a decoded request path
    // (/debian/pool/main/h/hello/hello_2.10-2_amd64.deb), or nullopt.
    // From any thread.
    std::optional<KnownFile> Find(std::string_view path) const;
};

}  // namespace debcache
