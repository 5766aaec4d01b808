// Which paths are repository indexes that always pass through.

#include <gtest/gtest.h>

#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_paths.hpp"

namespace debcache {
namespace {

// Feeds a table of paths to IsIndexPath and compares each answer with the flag in its row. The
// function gets the path twice, wrapped in a CacheKey and as it stands, so a row checks the answer
// for both forms together. Rows marked true must pass through; rows marked false may be cached,
// and many of them differ from a true row in just one part of the path.
TEST(IndexPaths, IndexFamiliesPassThroughAndPackagesStayCached) {
    struct Case {
        const char* path;
        bool index;
    };
    // The keyword rule is looser than the others: by-hash/SHA256/Packages counts as an index
    // because the word occurs in it, while by-hash/SHA256/Translation-en does not, although its
    // last part fits. A changed rule should keep both rows as they are.
    const Case cases[] = {
        // The three keywords, anywhere in the key.
        {"/debian/dists/bookworm/InRelease", true},
        {"/debian/dists/bookworm/main/binary-amd64/Packages.xz", true},
        {"/debian/dists/bookworm/main/Contents-amd64.gz", true},
        {"/debian/pool/main/t/tool/tool-Contents_1.0_all.deb", true},
        {"/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/Packages", true},
        // Index files the keywords miss.
        {"/debian/dists/bookworm/main/source/Sources", true},
        {"/debian/dists/bookworm/main/source/Sources.xz", true},
        {"/flat/Sources.gz", true},
        {"/debian/dists/bookworm/main/i18n/Translation-en", true},
        {"/debian/dists/bookworm/main/i18n/Translation-de.bz2", true},
        {"/debian/dists/bookworm/main/dep11/Components-amd64.yml.gz", true},
        {"/debian/dists/bookworm/main/dep11/icons-64x64.tar.gz", true},
        {"/debian/dists/bookworm/main/cnf/Commands-amd64.xz", true},
        // Content-addressed or versioned paths stay cached.
        {"/debian/dists/bookworm/main/source/by-hash/SHA256/0123abcd", false},
        {"/debian/dists/bookworm/main/i18n/by-hash/SHA256/Translation-en", false},
        {"/debian/pool/main/s/sources/Sources.gz", false},
        {"/debian/pool/main/c/cnf/Commands-1.0.tar.gz", false},
        {"/debian/pool/main/s/sources-tool/sources-tool_1.0_all.deb", false},
        {"/debian/pool/main/t/translation-tool/translation-tool_1.0_all.deb", false},
        // Names that only look alike.
        {"/debian/dists/bookworm/main/source/Sources-list.txt", false},
        {"/debian/dists/bookworm/main/Translation-en", false},
        {"/debian/dists/bookworm/main/i18n/Translation-", false},
        {"/debian/dists/bookworm/main/dep11/README", false},
        {"/debian/dists/bookworm/main/i18n/Translation-en/", false},
        {"/", false},
        {"", false},
    };
    // EXPECT lets the rows after a mismatch run too, and the printed path tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(IsIndexPath(CacheKey(c.path), c.path), c.index) << c.path;
}

}  // namespace
}  // namespace debcache
