#pragma once
// Digests of bodies as they stream: OpenSSL's EVP, which uses the CPU's SHA
// instructions where it has them. One Hasher per body, fed chunk by chunk.

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

#include "proxy/error.hpp"

namespace debcache {

enum class DigestKind { MD5, SHA256, SHA512 };

// The SHA-256 of an index entry as the learned table keeps it.
using Sha256 = std::array<unsigned char, 32>;

// A digest's bytes; size() of them are used (16, 32 or 64).
struct Digest {
    DigestKind kind = DigestKind::SHA256;
    std::array<unsigned char, 64> bytes{};
    size_t size() const;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size()}; }
    // Lower-case hexadecimal, as indexes and by-hash names write it.
    std::string Hex() const;
    // From hexadecimal of the kind's length, either case; nullopt otherwise.
    static std::optional<Digest> FromHex(DigestKind kind, std::string_view hex);
    // A SHA-256 as a Digest, and the bytes of a SHA-256 digest.
    static Digest Of(const Sha256& sha256);
    Sha256 sha256() const;
    friend bool operator==(const Digest& a, const Digest& b) { return a.kind == b.kind && a.view() == b.view(); }
};

class Hasher {
public:
    explicit Hasher(DigestKind kind = DigestKind::SHA256);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void Update(std::string_view data);
    // The digest of everything fed; the hasher starts over afterwards.
    Digest Final();

private:
    struct Ctx;
    DigestKind kind_;
    std::unique_ptr<Ctx> ctx_;
};

// The digest that a by-hash path (.../by-hash/{MD5Sum,SHA256,SHA512}/HEX)
// names, or nullopt for any other path (one whose hexadecimal name has the
// wrong length or a stray character too).
std::optional<Digest> ByHashDigest(std::string_view path);

// Calls f with each chunk of the file at fd, read with pread from offset 0,
// until the end of the file or f's first failure.
template <class F>
Result<> EachChunk(int fd, F&& f) {
    constexpr size_t chunk = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[chunk]);
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buf.get(), chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail("read: " + ErrnoText(errno));
        if (got == 0) return {};
        if (auto r = f(std::string_view(buf.get(), static_cast<size_t>(got))); !r) return r;
        offset += got;
    }
}

// The digest of the whole file at fd (read with pread, from offset 0).
Result<Digest> HashFile(int fd, DigestKind kind = DigestKind::SHA256);

}  // namespace debcache
