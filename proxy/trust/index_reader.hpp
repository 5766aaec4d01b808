#pragma once
// Reading a Packages or Sources index as it was relayed: the file as the
// remote sent it (plain, .gz, .xz, .bz2 or .zst; the format is told by its
// first bytes), read in chunks, and for every file it lists the request
// path, the size and the SHA-256.
//
// - Packages: Filename, Size and SHA256 of each stanza.
// - Sources: Directory, and each line "sha256 size name" of
//   Checksums-Sha256.
//
// Paths are relative to the archive root, the normal form of the index's
// request path up to /dists/ (/debian/dists/bookworm/main/binary-amd64/
// Packages.xz lists /debian/pool/...); in a flat repository, which has no
// dists/, to the index's own directory. An index speaks for its own
// repository only: a client's spelling cannot move its root (the root of
// /alice/dists/../../mallory/dists/... is /mallory/), and an entry whose
// name is absolute or climbs out of the root is dropped. Which kind an
// index is follows from its stanzas, so a by-hash copy, whose name tells
// nothing, reads like its original; one that is neither (a Release, a
// Translation) lists nothing.
//
// Decompression is bounded: an index that unpacks to more than 64 times its
// compressed size, or to more than 1 GiB, fails (a real Packages.xz unpacks
// some 6 times), so a small bomb costs a moment of one thread, not seconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/trust/deb822.hpp"
#include "proxy/trust/decompressor.hpp"
#include "proxy/cache/digest.hpp"
#include "proxy/error.hpp"

namespace debcache {

enum class IndexKind { None, Packages, Sources };

// Where an index sits, from its request path.
struct IndexPlace {
    // The normal form of the index's path (NormalPath).
    std::string path;
    // The prefix of every path the index lists, ending in "/".
    std::string root;
    // The directory of the index (of the original, for a by-hash copy),
    // ending in "/": Packages.xz and Packages.gz of one directory, and its
    // by-hash copies, are one index.
    std::string dir;
    // The digest a by-hash name gives the content.
    std::optional<Digest> byHash;
};

// The place of path if it is an index worth reading: Packages and Sources,
// plain or compressed, and the by-hash copies in a binary-* or source
// directory, which may be either. Never Contents or Translation files,
// which can be large and list no package files, nor a path with a "pool"
// segment: pool/ holds packages, and an index there is no repository's.
// A path whose ".." climbs above the root is none either.
std::optional<IndexPlace> LearnableIndex(std::string_view path);

struct IndexEntry {
    std::string_view path;  // normalised (NormalPath)
    uint64_t size = 0;
    Sha256 sha256{};
};

class IndexReader {
public:
    using OnEntry = std::function<Result<>(const IndexEntry&)>;
    // Entries whose path is longer are skipped; an index that unpacks to
    // more than maxRatio times its compressed size, or more than
    // maxUnpacked, fails.
    static constexpr size_t maxPath = 1024;
    static constexpr uint64_t maxRatio = 64;
    static constexpr uint64_t maxUnpacked = 1ull << 30;

    // root: an IndexPlace's. compressedSize: the size of the whole index as
    // it came, when known before it is read (0: the bytes fed so far).
    IndexReader(std::string root, OnEntry onEntry, uint64_t compressedSize = 0);
    // Its parts call back into it.
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // The index's bytes as they came; the first ones tell the compression.
    Result<> Feed(std::string_view data);
    // The bytes are complete: an index that ends early fails here.
    Result<> Finish();

    // Packages once a stanza with Filename was read, Sources once one with
    // Directory and Checksums-Sha256.
    IndexKind kind() const { return kind_; }

private:
    Result<> stanza(const Deb822Reader::Stanza& s);
    Result<> entry(std::string_view relative, uint64_t size, std::string_view sha256Hex);

    std::string root_;
    OnEntry onEntry_;
    IndexKind kind_ = IndexKind::None;
    std::string path_;  // scratch for the entry being handed out
    uint64_t compressed_ = 0;  // what is known of the compressed size
    uint64_t fed_ = 0;
    uint64_t unpacked_ = 0;
    Deb822Reader stanzas_;
    Decompressor decompressor_;
};

}  // namespace debcache
