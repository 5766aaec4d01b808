#pragma once
// Bodies for tests that must see every byte arrive in its place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/cache/digest.hpp"

namespace debcache {

// size bytes with no structure a relay could get right by accident: a
// dropped, doubled or shifted piece anywhere changes them. The same seed
// gives the same bytes.
std::string RandomBody(uint64_t seed, size_t size);

// The digest of data in lower-case hexadecimal, as indexes and by-hash
// names write it.
std::string HexDigestOf(std::string_view data, DigestKind kind = DigestKind::SHA256);

}  // namespace debcache
