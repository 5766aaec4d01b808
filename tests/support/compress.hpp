#pragma once
// Index files as repositories publish them: text compressed in each of the
// formats that the proxy reads, made with the same libraries' encoders.

#include <string>
#include <string_view>

#include "proxy/trust/decompressor.hpp"

namespace debcache {

// data in format (Plain gives it unchanged).
std::string Compress(Compression format, std::string_view data);

// The name's suffix for format: "", ".gz", ".xz", ".bz2", ".zst".
std::string_view SuffixOf(Compression format);

}  // namespace debcache
