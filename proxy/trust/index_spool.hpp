#pragma once
// The learner's copy of an index that passes through: while the relay
// sends the body to the client it also goes, through this sink, to the
// store it was going to (the NullWriter of a pass-through) and into an
// unnamed file in the working directory (beside cache/, never under a name
// that could load as a key), its SHA-256 computed on the way. Once the body
// is complete the file goes to the learner, and the relay is done with it.
//
// The copy never fails the relay: a spool that cannot write, or that
// cannot take more room (SpoolRoom: the spools' total is bounded), stops
// copying and teaches nothing (the learner counts it dropped). A relay that breaks
// off drops its spool.
//
// remote is always the rule's remote, as written: what the index teaches
// speaks for that remote's files only.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/file_descriptor.hpp"
#include "proxy/header.hpp"
#include "proxy/trust/spool_room.hpp"

namespace debcache {

class IndexLearner;

class IndexSpool final : public Sink {
public:
    // A spool before next for the 200 answer (with header) of remote to the
    // request for path (decoded), or nullptr: not an index worth reading,
    // or this very answer (by its validators) was read or is being spooled.
    static std::unique_ptr<IndexSpool> For(std::string_view remote, std::string_view path, int status,
                                           const Header& header, Sink& next);
    static std::unique_ptr<IndexSpool> For(std::string_view remote, std::string_view path, int status,
                                           const Header& header, Sink& next, IndexLearner& learner,
                                           SpoolRoom& room = SpoolRoom::Shared());
    ~IndexSpool() override;

    Result<> Write(std::string_view data) override;
    Result<> WriteV(std::span<const std::string_view> pieces) override;
    Result<> Close() override { return next_.Close(); }
    // The body is complete: the learner takes it. False when it was
    // dropped unread: the remote's queue was full, or the copy failed.
    bool Complete();
    // The same for a body that must have the digest expected (a fetch of
    // what a Release lists); an error when the learner did not take it.
    Result<> Complete(const Sha256& expected);

    // An index stored as a cache file for path (a by-hash copy, a miss):
    // the learner reads the file itself. fd is not taken; a copy of it is.
    // content is the body's SHA-256 when the store has it already, so that
    // the learner need not hash the file again.
    // False when it was dropped unread (the remote's queue was full).
    static bool LearnStored(std::string_view remote, std::string_view path, int fd,
                            std::optional<Sha256> content = std::nullopt);
    static bool LearnStored(std::string_view remote, std::string_view path, int fd, std::optional<Sha256> content,
                            IndexLearner& learner);

    // Spool bodies longer than this are dropped.
    static constexpr uint64_t maxSize = 1ull << 30;

private:
    IndexSpool(IndexLearner& learner, std::string remote, std::string path, std::string validators,
               FileDescriptor file, Sink& next, std::shared_ptr<SpoolRoom::Share> room);
    void copy(std::span<const std::string_view> pieces);

    IndexLearner& learner_;
    std::string remote_;
    std::string path_;
    std::string validators_;
    FileDescriptor file_;
    Sink& next_;
    std::shared_ptr<SpoolRoom::Share> room_;
    Hasher sha_;
    uint64_t size_ = 0;
    bool failed_ = false;
    bool handed_ = false;
};

}  // namespace debcache
