/*
 * Makes repeatable pseudo-random bodies from a seed, and hex digests to compare bodies by.
 */
#include "support/bodies.hpp"

#include <algorithm>
#include <cstring>

namespace debcache {

std::string RandomBody(uint64_t seed, size_t size) {
    std::string body(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < size; i += 8) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The last word is cut to fit: for size 10, the step at i = 8 copies 2 bytes.
        std::memcpy(body.data() + i, &z, std::min<size_t>(8, size - i));
    }
    return body;
}

std::string HexDigestOf(std::string_view data, DigestKind kind) {
    Hasher h(kind);
    h.Update(data);
    return h.Final().Hex();
}

}  // namespace debcache
