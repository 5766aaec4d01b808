#pragma once
// The learned table on disk, so that what the indexes taught survives a
// restart: the file "known-files" in the working directory, beside cache/
// and never inside it (every entry of cache/ loads as a key).
//
// It is written whole to "known-files.tmp-PID" and renamed over the old
// one, so a reader never sees half of it, and it ends with the SHA-256 of
// everything before: a file that is damaged, cut short or of another
// version is ignored (nothing is known until indexes pass again), never
// fatal.
//
// Neither name is followed: both are opened with O_NOFOLLOW, and only a
// regular file is read, so a symbolic link or a FIFO planted at either
// name is never written through nor waited on. The temporary is created
// anew (O_EXCL), in place of whatever was left at its name.
//
// Layout, integers little-endian: the line "debcache known-files 2\n";
// u32 tables; per table, each remote's newest first: its remote, identity
// and root (u32 length, then the bytes), the 32 bytes of its content's
// SHA-256, u32 entries, and per entry its path (u32 length, bytes), u64 size
// and 32 bytes of SHA-256; last the SHA-256 of all that.

#include <memory>
#include <string>
#include <vector>

#include "proxy/trust/known_files.hpp"
#include "proxy/error.hpp"

namespace debcache {

inline constexpr const char* knownFilesPath = "known-files";

using IndexTables = std::vector<std::shared_ptr<const IndexTable>>;

Result<> SaveKnownFiles(const IndexTables& tables, const std::string& path = knownFilesPath);
Result<IndexTables> LoadKnownFiles(const std::string& path = knownFilesPath);

}  // namespace debcache
