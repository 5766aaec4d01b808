#pragma once
// Reading a Release or InRelease as it passes, for what it says of the
// Packages and Sources indexes beside it: whether the repository serves
// them by hash, and the size and SHA-256 of each (and of their pdiff
// indexes, Packages.diff/Index). Fed the bytes as they come, line by line:
// an InRelease's OpenPGP armour is taken off on the way (RFC 4880, 7: the
// armour headers, the dash-escaping, the signature, which is not checked:
// the mirror that signs is the mirror the indexes come from anyway), and
// the text is read as deb822 stanzas.
//
// A hostile mirror can make it large: past maxSize bytes, or lines longer
// than maxLine, the Release teaches nothing; of its index entries the
// first maxEntries are kept and the rest ignored, and a name longer than
// maxName is none. What one Release being read holds is so at most some
// 1 MiB, whatever the mirror sends.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/digest.hpp"
#include "proxy/error.hpp"
#include "proxy/trust/deb822.hpp"
#include "proxy/trust/line_splitter.hpp"

namespace debcache {

struct ReleaseEntry {
    // As listed, relative to the Release's directory:
    // main/binary-amd64/Packages.xz, main/binary-amd64/Packages.diff/Index.
    std::string name;
    uint64_t size = 0;
    Sha256 sha256{};
};

struct ReleaseListing {
    // Acquire-By-Hash: yes.
    bool byHash = false;
    // Packages and Sources indexes (plain or compressed) and their pdiff
    // indexes, in the order listed.
    std::vector<ReleaseEntry> entries;
};

// Whether path (decoded) names a Release: its file name is InRelease or
// Release.
bool IsReleasePath(std::string_view path);

class ReleaseReader {
public:
    static constexpr uint64_t maxSize = 8 << 20;  // Debian's unstable: some 200 KiB
    static constexpr size_t maxLine = 64 << 10;
    static constexpr size_t maxEntries = 1024;  // Debian's unstable: some 250
    static constexpr size_t maxName = 1024;

    ReleaseReader();
    // Its reader calls back into it.
    ReleaseReader(const ReleaseReader&) = delete;
    ReleaseReader& operator=(const ReleaseReader&) = delete;

    Result<> Feed(std::string_view data);
    // The bytes are complete: a signed message that ends before its
    // signature fails here.
    Result<ReleaseListing> Finish();

private:
    Result<> line(std::string_view l);
    Result<> sha256Line(std::string_view text);

    // Where the armour of a signed message is.
    enum class Armour { Start, Headers, Text, Signature, Unsigned };
    Armour armour_ = Armour::Start;
    uint64_t size_ = 0;
    size_t stanzaCount_ = 0;  // ended so far: only the first one counts
    ReleaseListing listing_;
    Deb822Reader stanzas_;
    LineSplitter lines_;
};

}  // namespace debcache
