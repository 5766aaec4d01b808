#pragma once
// The record of a stored body: its SHA-256, kept as an extended attribute
// of the cache file itself ("user.debcache.sha256"). It goes wherever the
// file goes (a rename, a copy that keeps attributes), survives a restart,
// and is never an entry of cache/, so it never loads as a key.
//
// The record names the size and modification time the file had when it was
// taken: a file rewritten in place since (by hand, with cp) has lost its
// record. A file system without user attributes keeps no record at all;
// size alone then tells a stored body from the one an index lists.

#include <cstdint>
#include <ctime>
#include <optional>

#include "proxy/cache/digest.hpp"
#include "proxy/error.hpp"

namespace debcache {

// Records sha256 as the SHA-256 of the whole file at fd, as it is now. True
// when recorded, false when the file system keeps no such records.
Result<bool> WriteBodyRecord(int fd, const Sha256& sha256);

// The SHA-256 recorded for the file at fd, if it still holds for the file's
// present size and modification time.
std::optional<Sha256> ReadBodyRecord(int fd, uint64_t size, const timespec& mtime);

// Whether a write has found that the cache's file system keeps no records.
bool BodyRecordsUnsupported();

}  // namespace debcache
