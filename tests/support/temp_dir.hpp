#pragma once
// TempDir: a fresh directory under $TMPDIR (or /tmp) that is removed with
// everything in it when the object goes away, so each test gets its own
// working directory and cache.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "support/printers.hpp"

namespace debcache {

class TempDir {
public:
    // A failure to create the directory is recorded as a test failure and
    // leaves path() empty.
    TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // path()/relpath; nothing is created.
    std::filesystem::path file(std::string_view relpath) const { return path_ / relpath; }
    bool exists(std::string_view relpath) const;

    // Writes content to relpath, creating its parent directories.
    Result<> writeFile(std::string_view relpath, std::string_view content) const;
    Result<std::string> readFile(std::string_view relpath) const;
    // Names of the entries in relpath ("" for the directory itself), sorted.
    Result<std::vector<std::string>> listDir(std::string_view relpath = "") const;

private:
    void remove();

    std::filesystem::path path_;
};

}  // namespace debcache
