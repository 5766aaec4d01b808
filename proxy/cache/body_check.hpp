#pragma once
// The check of a body that is about to be stored, made as it streams: its
// SHA-256 (kept as the cache file's record), and the digest its by-hash
// name gives, are computed from the very pieces that go into the cache
// file, with no copy of their own. Once the body is complete, Finish tells
// whether the repository owns these bytes:
//  - a path .../by-hash/{MD5Sum,SHA256,SHA512}/HEX owns only the bytes that
//    hash to HEX; anything else is disowned, and no client may end up with
//    a complete copy of it;
//  - a path that an index lists owns only a body of the size and SHA-256 the
//    index gives. A body that differs is the mirror's all the same (the
//    client may hold a newer index than the one learned): it is relayed
//    whole, but never stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/cache/known_files.hpp"

namespace debcache {

// The digest that a by-hash path names, or nullopt for any other path (one
// whose hexadecimal name has the wrong length or a stray character too).
std::optional<Digest> ByHashDigest(std::string_view path);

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

    void Update(std::span<const std::string_view> pieces);
    // Ends the check against known, what the index says of the path.
    Verdict Finish(const std::optional<KnownFile>& known);
    // Against what the newest index learned says of it now.
    Verdict Finish() { return Finish(KnownFiles::Shared().Find(path_)); }

private:
    std::string path_;
    std::optional<Digest> byHash_;
    Hasher sha256_;
    std::optional<Hasher> other_;  // the by-hash name's kind, when that is not SHA-256
    uint64_t size_ = 0;
};

// Puts a sound body's file in place with its record (see body_record.hpp).
// A record that cannot be written leaves the file to be judged by size.
Result<> PublishChecked(CacheFileWriter& file, const BodyCheck::Verdict& verdict);

// A sink that checks what it passes on to the cache file.
class CheckedSink final : public Sink {
public:
    CheckedSink(Sink& inner, BodyCheck& check) : inner_(inner), check_(check) {}
    Result<> Write(std::string_view data) override {
        std::string_view one[] = {data};
        return WriteV(one);
    }
    Result<> WriteV(std::span<const std::string_view> pieces) override {
        // Hashed while the pieces are still in the cache from the socket.
        check_.Update(pieces);
        return inner_.WriteV(pieces);
    }
    Result<> Close() override { return inner_.Close(); }

private:
    Sink& inner_;
    BodyCheck& check_;
};

}  // namespace debcache
