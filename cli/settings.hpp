#pragma once
// The DEBCACHE_* settings of the environment, read once at start. Unset or
// empty keeps the default; a value that does not parse ends start-up with
// "panic: NAME: cause" and status 2.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "proxy/cache/store_budget.hpp"
#include "proxy/error.hpp"

namespace debcache {

// A positive size in bytes: digits, then optionally K, M, G or T (powers of
// 1024, in either case, with or without "iB" or "B" after them, as 64M or
// 64MiB). Errors
// read "invalid size \"TEXT\"" or "size must be positive".
Result<uint64_t> ParseSize(std::string_view text);

// A free-space floor: a size, or N% (N from 0 to 99) of the file system.
// Errors read "invalid percentage \"TEXT\" (0% to 99%)" or those of ParseSize.
Result<StoreBudget::Floor> ParseFloor(std::string_view text);

// The cap on the bytes in cache/ (DEBCACHE_CACHE_MAX) and the floor of free
// space on its file system (DEBCACHE_MIN_FREE), and how long superseded
// files are kept (DEBCACHE_KEEP_SUPERSEDED), set for the store before any
// proxy scans it.
void ReadStoreSettings();

// A positive age: digits, then s, m, h or d (days), as 7d or 90m; at most
// 100 years. Errors read "invalid duration \"TEXT\"" or "duration must be
// positive".
Result<std::chrono::seconds> ParseAge(std::string_view text);

// The head budget and time limit of DEBCACHE_HEAD_BUDGET and
// DEBCACHE_HEAD_TIMEOUT, set for the server.
void ReadHeadSettings();

}  // namespace debcache
