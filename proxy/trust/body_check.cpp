/*
 * Judges a body by its size and digests as it goes into a cache file, and puts the file in place.
 * CheckedWriter stages the pieces and counts their bytes; Finish waits for the digests and passes
 * them to BodyCheck::Judge with what the index lists for the path. Judge finds the digests by the
 * order that kinds() asked for them. Publish does not look at the outcome, so its caller must have
 * done so.
 */
#include "proxy/trust/body_check.hpp"

#include "proxy/trust/body_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace debcache {
namespace {

std::string_view nameOf(DigestKind kind) {
    switch (kind) {
        case DigestKind::MD5: return "md5";
        case DigestKind::SHA256: return "sha256";
        case DigestKind::SHA512: return "sha512";
    }
    return "sha256";
}

// Room under the cache's cap before each write of the file, if there is a cap.
BodyWriter::Reserve reserveFor(const CacheFileWriter& file) {
    if (!file.reservation()) return {};
    return [room = file.reservation(), path = file.path()](uint64_t n) { return room->Grow(n, path); };
}

}  // namespace

// Reads path_, as the parameter was moved from; path_ is declared first and so is ready.
BodyCheck::BodyCheck(std::string path) : path_(std::move(path)), byHash_(ByHashDigest(path_)) {}

// A SHA512 name gives SHA256, SHA512; a SHA256 name gives SHA256 alone.
std::vector<DigestKind> BodyCheck::kinds() const {
    std::vector<DigestKind> kinds{DigestKind::SHA256};
    if (byHash_ && byHash_->kind != DigestKind::SHA256) kinds.push_back(byHash_->kind);
    return kinds;
}

// The by-hash name is tried first and ends the judging, so Disowned wins over Unlisted. Too few
// digests make at() throw.
BodyCheck::Verdict BodyCheck::Judge(uint64_t size, const std::vector<Digest>& digests,
                                    const std::optional<KnownFile>& known) const {
    Verdict v;
    v.size = size;
    const Digest& sha = digests.at(0);
    v.sha256 = sha.sha256();

    if (byHash_) {
        const Digest& got = byHash_->kind == DigestKind::SHA256 ? sha : digests.at(1);
        if (!(got == *byHash_)) {
            v.outcome = Outcome::Disowned;
            v.why = std::string(nameOf(got.kind)) + " of body is " + got.Hex() + ", by-hash name says " +
                    byHash_->Hex();
            return v;
        }
    }
    // Without an index entry the outcome stays Sound. When size and hash both differ, the size is
    // what the log tells.
    if (known) {
        if (known->size != size) {
            v.outcome = Outcome::Unlisted;
            v.why = "size of body is " + std::to_string(size) + ", index says " + std::to_string(known->size);
        } else if (known->sha256 != v.sha256) {
            v.outcome = Outcome::Unlisted;
            v.why = "sha256 of body is " + sha.Hex() + ", index says " + Digest::Of(known->sha256).Hex();
        }
    }
    return v;
}

// body_ asks check_ for its kinds, so check_ must stay declared before it. The file is held by
// reference and must outlive the writer.
CheckedWriter::CheckedWriter(CacheFileWriter& file, std::string remote, std::string path,
                             boost::asio::io_context* ioc, BodyWriter::Written written)
    : file_(file),
      remote_(std::move(remote)),
      check_(std::move(path)),
      body_(ioc, file.fd(), file.path(), check_.kinds(), std::move(written), reserveFor(file)) {}

Result<> CheckedWriter::WriteV(std::span<const std::string_view> pieces) {
    // Pieces that could not be staged are not counted in size_, which Judge later compares.
    if (auto staged = body_.Stage(pieces); !staged) return staged;
    for (auto p : pieces) size_ += p.size();
    return {};
}

boost::asio::awaitable<Result<BodyCheck::Verdict>> CheckedWriter::Finish() {
    auto digests = co_await body_.Finish();
    if (!digests) co_return std::unexpected(digests.error());
    // What the newest index says now: one learned while the body streamed counts.
    co_return check_.Judge(size_, *digests, KnownFiles::Shared().Find(remote_, check_.path()));
}

// Call it once all writes are done: the record takes the file's size and modification time as they
// are, and a later write would void it.
Result<> CheckedWriter::Publish(const BodyCheck::Verdict& verdict) {
    // Before the rename: a file under a key's name always has its record,
    // where the file system keeps records.
    (void)WriteBodyRecord(file_.fd(), verdict.sha256);
    return file_.Publish();
}

}  // namespace debcache
