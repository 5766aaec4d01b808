#pragma once
// The check of a body that is about to be stored, made as it streams: its
// SHA-256 (kept as the cache file's record), and the digest its by-hash
// name gives, are taken of what goes into the cache file, off the event
// loop. Once the body is complete, the verdict tells whether the repository
// owns these bytes:
//  - a path .../by-hash/{MD5Sum,SHA256,SHA512}/HEX owns only the bytes that
//    hash to HEX; anything else is disowned, and no client may end up with
//    a complete copy of it;
//  - a path that an index of the rule's remote lists owns only a body of the
//    size and SHA-256 the index gives. A body that differs is the mirror's all the same (the
//    client may hold a newer index than the one learned): it is relayed
//    whole, but never stored.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/body_writer.hpp"
#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/trust/known_files.hpp"

namespace debcache {

class BodyCheck {
public:
    enum class Outcome {
        Sound,     // store it
        Disowned,  // by-hash mismatch: cut the client off, store nothing
        Unlisted,  // not what the index lists: relay it whole, store nothing
    };
    struct Verdict {
        Outcome outcome = Outcome::Sound;
        std::string why;  // for the log: "sha256 of body is X, by-hash name says Y"
        uint64_t size = 0;
        Sha256 sha256{};
    };

    // For a body of path, a decoded request path.
    explicit BodyCheck(std::string path);

    const std::string& path() const { return path_; }
    // The digests the check needs of the body: SHA-256 first, then the
    // by-hash name's kind when that is another.
    std::vector<DigestKind> kinds() const;
    // Judges a body of size bytes, whose digests (of kinds()) are given,
    // against known, what the index says of the path.
    Verdict Judge(uint64_t size, const std::vector<Digest>& digests, const std::optional<KnownFile>& known) const;

private:
    std::string path_;
    std::optional<Digest> byHash_;
};

// The cache file of a body being stored, checked on the way: what is
// written goes into the file and is hashed off the loop (see
// body_writer.hpp), and Finish judges the whole body against its by-hash
// name and the newest index learned of the rule's remote.
class CheckedWriter final : public Sink {
public:
    // remote: the rule's, whose indexes judge the body. ioc: the writer's
    // loop (null: none, every write is made at once). written hears, on a
    // pool thread, of each write into the file.
    CheckedWriter(CacheFileWriter& file, std::string remote, std::string path, boost::asio::io_context* ioc,
                  BodyWriter::Written written = {});

    Result<> Write(std::string_view data) override {
        std::string_view one[] = {data};
        return WriteV(one);
    }
    // Takes the pieces for the file, even when Full.
    Result<> WriteV(std::span<const std::string_view> pieces) override;
    Result<> Close() override { return file_.Close(); }
    // Whether the writes in flight are at their bound: the relay waits for
    // Room before it reads more of the body.
    bool Full() const { return body_.Full(); }
    // What is staged goes on to the file now (see BodyWriter::Flush).
    void Flush() { body_.Flush(); }
    boost::asio::awaitable<void> Room() { return body_.Room(); }
    // After a failure to write: where the file's good bytes end, and the
    // bytes taken past that (see BodyWriter::Unwritten).
    uint64_t Unwritten(std::string& out) { return body_.Unwritten(out); }

    // The verdict on everything written, once it is all in the file;
    // errors are those of the writes.
    boost::asio::awaitable<Result<BodyCheck::Verdict>> Finish();
    // Puts a sound body's file in place with its record (see
    // body_record.hpp); a record that cannot be written leaves the file to
    // be judged by size.
    Result<> Publish(const BodyCheck::Verdict& verdict);
    // The decoded request path of the body.
    const std::string& path() const { return check_.path(); }

private:
    CacheFileWriter& file_;
    std::string remote_;
    BodyCheck check_;
    BodyWriter body_;
    uint64_t size_ = 0;
};

}  // namespace debcache
