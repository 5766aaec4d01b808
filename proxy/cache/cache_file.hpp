#pragma once
// Where a relayed body goes besides the client (Sink): the cache file's
// writer (see body_check.hpp), an index's spool, or nowhere (NullWriter)
// when the answer is not to be stored, so the relay is the same code
// either way. CacheFileWriter is the cache file itself.
//
// A cache file is written under no key's name: an unnamed file in the cache
// directory (O_TMPFILE), or, where the file system lacks those, a temporary
// name holding "!", which no key can contain. Only Publish, called once the
// whole body was relayed, puts it under the key's name, in one rename. A
// body cut short, a crash or a concurrent writer of the same key never
// leaves a partial file under a key's name, and a file being served keeps
// its content while a newer copy replaces it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/cache/store_budget.hpp"
#include "proxy/error.hpp"

namespace debcache {

class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<> Write(std::string_view data) = 0;
    // Several pieces in order, as one write where the sink can.
    virtual Result<> WriteV(std::span<const std::string_view> pieces) {
        for (auto p : pieces)
            if (auto r = Write(p); !r) return r;
        return {};
    }
    virtual Result<> Close() = 0;
};

class NullWriter final : public Sink {
public:
    Result<> Write(std::string_view) override { return {}; }
    Result<> WriteV(std::span<const std::string_view>) override { return {}; }
    Result<> Close() override { return {}; }
};

class CacheFileWriter final {
public:
    // Opens a new file for the cache file path (see CacheFile). existsAsDir
    // tells that the path is a directory, which no file can replace. length,
    // when the answer tells it, is the body's: one larger than the cache's
    // cap is refused at once (noRoom), before anything gives way for it.
    static Result<std::unique_ptr<CacheFileWriter>> Create(const std::string& path, bool existsAsDir,
                                                           std::optional<uint64_t> length = std::nullopt);
    ~CacheFileWriter();

    // The open file, written at explicit offsets (see body_writer.hpp).
    int fd() const { return fd_; }
    // The cache file path it is for.
    const std::string& path() const { return path_; }
    // Puts the complete file under its name, replacing any older one.
    Result<> Publish();
    bool published() const { return published_; }
    // The room the store holds under the cache's cap (nullptr: no cap);
    // the file's writer grows it before each write.
    const std::shared_ptr<StoreBudget::Reservation>& reservation() const { return reservation_; }
    // The size of the file that Publish put this one in place of, if any.
    std::optional<uint64_t> replaced() const { return replaced_; }
    Result<> Close();

private:
    CacheFileWriter(std::string path, int fd, std::string tempName);
    std::string path_;
    int fd_;
    std::string tempName_;  // empty for an unnamed file
    bool published_ = false;
    std::optional<uint64_t> replaced_;
    std::shared_ptr<StoreBudget::Reservation> reservation_ = StoreBudget::Shared().Reserve();
};

}  // namespace debcache
