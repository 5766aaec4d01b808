#pragma once
// What a debcache under test learned from the indexes that passed: its
// table file, known-files in its working directory, read back.

#include <chrono>
#include <optional>
#include <string>

#include "proxy/trust/known_files.hpp"
#include "support/temp_dir.hpp"

namespace debcache {

// What the table file in work says of path for remote (a rule's remote as
// written), once it lists it; nullopt if it does not within timeout.
std::optional<KnownFile> WaitForKnown(const TempDir& work, const std::string& remote, const std::string& path,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace debcache
