#pragma once
// The DEBCACHE_* settings of the environment, read once at start. Unset or
// empty keeps the default; a value that does not parse ends start-up with
// "panic: NAME: cause" and status 2.

#include <cstdint>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

// A positive size in bytes: digits, then optionally K, M, G or T (powers of
// 1024, in either case, with or without "iB" or "B" after them, as 64M or
// 64MiB). Errors
// read "invalid size \"TEXT\"" or "size must be positive".
Result<uint64_t> ParseSize(std::string_view text);

// The cap on the bytes in cache/ (DEBCACHE_CACHE_MAX), set for the store
// before any proxy scans it.
void ReadStoreSettings();

// The head budget and time limit of DEBCACHE_HEAD_BUDGET and
// DEBCACHE_HEAD_TIMEOUT, set for the server.
void ReadHeadSettings();

}  // namespace debcache
