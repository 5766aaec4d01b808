#pragma once
// Which requests are repository indexes, always fetched from the remote and
// never answered from the cache, so that clients see an index as the
// repository has it now.

#include <string_view>

namespace debcache {

// Whether the request for decodedPath (whose cache key is key) passes
// through. Two rules:
// - the key holds "Release", "Packages" or "Contents" (case-sensitive, as a
//   substring anywhere);
// - the path names one of the other index files that a Release lists under
//   a plain name, which change with every update of the repository:
//   Sources*, i18n/Translation-*, dep11/Components-* and dep11/icons-*,
//   cnf/Commands-*. Only the file name in its directory counts, and never
//   below pool/ or by-hash/, whose contents are fixed by their name: a
//   package merely named like an index stays cached.
bool IsIndexPath(std::string_view key, std::string_view decodedPath);

}  // namespace debcache
