/*
 * Tees the body of a relayed index into a temporary file and hands that file to the learner. For
 * claims the answer with the learner and opens the file; Write and WriteV then serve the client's
 * sink first and copy only what it took. A claim ends in one of three ways: submitted, dropped
 * when the copy failed, or abandoned by the destructor when neither Complete got that far.
 * LearnStored takes the shorter way for an index already on disk, handing over a duplicate of its
 * descriptor.
 */
#include "proxy/trust/index_spool.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/index_reader.hpp"
#include "proxy/trust/known_files_store.hpp"

namespace debcache {
namespace {

// Whether the path may name an index: a cheap look before any parsing,
// since every relay asks.
bool mayBeIndex(std::string_view path) {
    return path.find("Packages") != std::string_view::npos || path.find("Sources") != std::string_view::npos ||
           path.find("by-hash") != std::string_view::npos;
}

// What identifies this answer's content for the remote: a body sent again
// with the same validators is the same body.
std::string validatorsOf(const Header& h) {
    const std::string_view etag = h.Get("Etag"), modified = h.Get("Last-Modified");
    // A length or an encoding alone does not identify a body, so without an ETag or a date there
    // are no validators at all.
    if (etag.empty() && modified.empty()) return {};
    std::string v;
    // Each field ends in a newline even when empty, so it keeps its place: an ETag of x with a
    // length of 10 gives x, an empty line, 10, an empty line.
    for (auto part : {etag, modified, h.Get("Content-Length"), h.Get("Content-Encoding")}) v.append(part).append("\n");
    return v;
}

// An unnamed file beside cache/; where the file system has none, a name
// that is gone as soon as it was opened.
FileDescriptor openSpool() {
    // O_TMPFILE takes a directory and creates a file in it that never has a name, so its space is
    // freed with the last descriptor, even after a crash.
    int fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return FileDescriptor(fd);
    static std::atomic<unsigned long> counter{0};
    const std::string name = std::string(knownFilesPath) + ".spool-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    // O_EXCL refuses a name that already exists instead of opening that file. If this open fails
    // too, the caller gets an empty descriptor.
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(name.c_str());
    return FileDescriptor(fd);
}

}  // namespace

std::unique_ptr<IndexSpool> IndexSpool::For(std::string_view remote, std::string_view path, int status,
                                            const Header& header, Sink& next) {
    return For(remote, path, status, header, next, IndexLearner::Shared());
}

std::unique_ptr<IndexSpool> IndexSpool::For(std::string_view remote, std::string_view path, int status,
                                            const Header& header, Sink& next, IndexLearner& learner,
                                            SpoolRoom& room) {
    // Only a 200 carries the whole body; a 206 or a 304 would give the learner a part or nothing.
    // The substring search comes before LearnableIndex because it is cheaper.
    if (status != 200 || !mayBeIndex(path) || !LearnableIndex(path)) return nullptr;
    std::string own(path), from(remote);
    std::string validators = validatorsOf(header);
    if (!learner.Claim(from, own, validators)) return nullptr;
    FileDescriptor file = openSpool();
    if (!file) {
        // No spool exists yet whose destructor would give the claim back, so it is done here.
        learner.Abandon(from, own);
        return nullptr;
    }
    return std::unique_ptr<IndexSpool>(
        new IndexSpool(learner, std::move(from), std::move(own), std::move(validators), std::move(file), next,
                       room.NewShare()));
}

IndexSpool::IndexSpool(IndexLearner& learner, std::string remote, std::string path, std::string validators,
                       FileDescriptor file, Sink& next, std::shared_ptr<SpoolRoom::Share> room)
    : learner_(learner), remote_(std::move(remote)), path_(std::move(path)), validators_(std::move(validators)),
      file_(std::move(file)), next_(next), room_(std::move(room)) {}

IndexSpool::~IndexSpool() {
    if (!handed_) learner_.Abandon(remote_, path_);
}

Result<> IndexSpool::Write(std::string_view data) {
    auto r = next_.Write(data);
    // copy returns nothing: its failure is only kept in failed_, and the client's result stands.
    if (r) copy(std::span(&data, 1));
    return r;
}

Result<> IndexSpool::WriteV(std::span<const std::string_view> pieces) {
    auto r = next_.WriteV(pieces);
    if (r) copy(pieces);
    return r;
}

void IndexSpool::copy(std::span<const std::string_view> pieces) {
    if (failed_) return;
    for (std::string_view p : pieces) {
        // The whole piece is counted before any of it is written, so the room is covered before
        // the disk is used.
        size_ += p.size();
        sha_.Update(p);
        // Past its own cap, or past the room of all spools: relayed, not read.
        if (size_ > maxSize || !room_->Cover(size_)) failed_ = true;
        while (!failed_ && !p.empty()) {
            ssize_t w = ::write(file_.get(), p.data(), p.size());
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too, or the loop would never end. A short
            // write just continues with the rest of the piece.
            if (w <= 0) failed_ = true;
            else p.remove_prefix(static_cast<size_t>(w));
        }
        if (failed_) break;
    }
    if (failed_) {
        // The relay may go on for long, so the disk space and the room are given back now and not
        // when the spool dies.
        file_.reset();
        room_.reset();
    }
}

bool IndexSpool::Complete() {
    if (handed_) return false;
    // Set before either outcome, so that the destructor does not abandon what was dropped or
    // submitted, and a second call does nothing.
    handed_ = true;
    if (failed_) {
        learner_.Drop(remote_, path_);
        return false;
    }
    return learner_.SubmitSpooled(std::move(remote_), std::move(path_), std::move(validators_), std::move(file_),
                                  sha_.Final().sha256(), std::move(room_));
}

Result<> IndexSpool::Complete(const Sha256& expected) {
    if (failed_ || handed_) return Fail("the learner's copy could not be written");
    const Digest got = sha_.Final();
    // On a mismatch handed_ stays false, so the destructor abandons the claim and nothing of this
    // body is learned.
    if (got.sha256() != expected)
        return Fail("sha256 of body is " + got.Hex() + ", Release says " + Digest::Of(expected).Hex());
    handed_ = true;
    if (!learner_.SubmitSpooled(std::move(remote_), std::move(path_), std::move(validators_), std::move(file_),
                                got.sha256(), std::move(room_)))
        return Fail("the learner's queue is full");
    return {};
}

bool IndexSpool::LearnStored(std::string_view remote, std::string_view path, int fd, std::optional<Sha256> content) {
    return LearnStored(remote, path, fd, content, IndexLearner::Shared());
}

bool IndexSpool::LearnStored(std::string_view remote, std::string_view path, int fd, std::optional<Sha256> content,
                             IndexLearner& learner) {
    // True here means that nothing was lost: a path that is no index has nothing to teach.
    if (!mayBeIndex(path) || !LearnableIndex(path)) return true;
    // The duplicate shares its file offset with fd, but each is closed on its own, so the caller
    // may close fd at once.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        learner.Drop(std::string(remote), std::string(path));
        return false;
    }
    return learner.SubmitStored(std::string(remote), std::string(path), FileDescriptor(copy), content);
}

}  // namespace debcache
