#pragma once
// IndexCopies: the last good copy of each pass-through index path, kept so
// that a mirror that cannot be reached still leaves its clients an older,
// consistent state of the repository to update from.
//
// Each copy is one file in its own directory ("indexes" in the working
// directory, beside cache/ and never in it, so that no copy loads as a key),
// named by the path's cache key. The file is a short head (a format line,
// the time the answer came, its Content-Type, Last-Modified and ETag, one
// per line), a blank line, then the body as the mirror sent it. It is
// written under a temporary name holding "!", which no key contains, and
// renamed in place only once the body is whole: a reader finds the older
// copy or the newer one, never a part, and a crash leaves at most a
// temporary file, which Prepare removes.
//
// Under a cap or a floor (StoreBudget) the copies count as cache files do,
// and go only once every cache file has: a copy reserves its bytes as it
// is written, off the event loops (BodyWriter), and one that cannot be kept
// is not written, while its index still goes to the client whole.

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/cache/body_writer.hpp"
#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/error.hpp"
#include "proxy/file_descriptor.hpp"

namespace debcache {

// The copies' directory, in the working directory: shared by every rule.
inline constexpr std::string_view IndexCopiesDir = "indexes";

// What a copy keeps of its answer besides the body.
struct IndexCopyHead {
    std::time_t received = 0;  // when the answer came, in seconds since the epoch
    std::string contentType;
    std::string lastModified;
    std::string etag;

    // Whether a conditional request with these header values (empty when
    // absent) is satisfied by the copy, so that 304 answers it. As RFC 9110
    // has it: If-None-Match, when present, decides alone (weak comparison,
    // "*" matching any copy); otherwise If-Modified-Since at or after the
    // copy's Last-Modified.
    bool Satisfies(std::string_view ifNoneMatch, std::string_view ifModifiedSince) const;
};

// A copy being written: the body goes in through the Sink side as it is
// relayed; Commit puts it in place of the older copy. Dropped uncommitted,
// it leaves nothing behind. A copy never fails the relay it rides on: a
// write that fails, or bytes the cap cannot hold, stop the copy, and Commit
// reports it. Begun on a loop, its writes are made by the pool, and the
// relay waits for Room while Full, as a store does.
class IndexCopyWriter final : public Sink {
public:
    ~IndexCopyWriter() override;
    Result<> Write(std::string_view data) override;
    Result<> WriteV(std::span<const std::string_view> pieces) override;
    Result<> Close() override { return {}; }
    // Whether as many writes as may be are in flight.
    bool Full() const { return body_ && body_->Full(); }
    // Returns once a write is done (or the copy stopped).
    boost::asio::awaitable<void> Room();
    // The body is whole: once it is all written, the copy replaces the
    // older one in one rename.
    boost::asio::awaitable<Result<>> Commit();
    // The same for a copy begun without a loop, whose writes were made at once.
    Result<> CommitNow();

private:
    friend class IndexCopies;
    IndexCopyWriter(StoreBudget* budget, std::string key, std::string path, std::string temp);
    void stop(Error why);
    Result<> place();

    std::string key_;
    std::string path_;
    std::string temp_;
    // The room the copy holds under the cap (nullptr: unbounded).
    std::shared_ptr<StoreBudget::Reservation> room_;
    std::unique_ptr<BodyWriter> body_;
    uint64_t size_ = 0;  // bytes taken, the head included
    std::optional<Error> failed_;
    bool committed_ = false;
};

// A copy opened for reading: its head, and where its body lies in fd.
struct IndexCopy {
    FileDescriptor fd;
    IndexCopyHead head;
    uint64_t bodyOffset = 0;
    uint64_t bodySize = 0;

    // How old the copy is at now (never negative: a clock set back makes a
    // copy new, not one from the future).
    std::chrono::seconds Age(std::time_t now) const {
        return std::chrono::seconds(now > head.received ? now - head.received : 0);
    }
};

class IndexCopies {
public:
    // dir: the copies' directory (IndexCopiesDir, or a test's own).
    // budget: the cap and the floor the copies count under, if bounded.
    explicit IndexCopies(std::string dir, StoreBudget* budget = nullptr)
        : dir_(std::move(dir)), budget_(budget && budget->bounded() ? budget : nullptr) {}

    // Makes the directory when it is missing and removes the temporary
    // files that a crash left; under a budget, the copies found there
    // count from now on. Errors read "failed to create index copy
    // directory: ..." and the like.
    Result<> Prepare();
    // A new copy for key (see CacheKey) with its head, written by the pool
    // for the loop of ioc (without one, at once). length, when the answer
    // tells it, is the body's: a copy the cap cannot hold is refused at
    // once (noRoom), before anything gives way for it.
    Result<std::unique_ptr<IndexCopyWriter>> Begin(std::string_view key, const IndexCopyHead& head,
                                                   boost::asio::io_context* ioc = nullptr,
                                                   std::optional<uint64_t> length = std::nullopt);
    // The copy of key; nullopt when there is none, or when its file is not
    // a copy (damaged, or of another format).
    Result<std::optional<IndexCopy>> Open(std::string_view key) const;
    // Removes the copy of key, if any.
    void Drop(std::string_view key);

    const std::string& dir() const { return dir_; }

private:
    std::string pathOf(std::string_view key) const;
    std::string dir_;
    StoreBudget* budget_;
};

}  // namespace debcache
