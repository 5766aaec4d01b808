#pragma once
// Digests of bodies as they stream: OpenSSL's EVP, which uses the CPU's SHA
// instructions where it has them. One Hasher per body, fed chunk by chunk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

enum class DigestKind { MD5, SHA256, SHA512 };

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
    friend bool operator==(const Digest& a, const Digest& b) { return a.kind == b.kind && a.view() == b.view(); }
};

// The SHA-256 of an index entry as the learned table keeps it.
using Sha256 = std::array<unsigned char, 32>;

class Hasher {
public:
    explicit Hasher(DigestKind kind = DigestKind::SHA256);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void Update(std::string_view data);
    void Update(std::span<const std::string_view> pieces) {
        for (auto p : pieces) Update(p);
    }
    // The digest of everything fed; the hasher starts over afterwards.
    Digest Final();
    DigestKind kind() const { return kind_; }

private:
    struct Ctx;
    DigestKind kind_;
    std::unique_ptr<Ctx> ctx_;
};

// The digest of the whole file at fd (read with pread, from offset 0).
Result<Digest> HashFile(int fd, DigestKind kind = DigestKind::SHA256);

}  // namespace debcache
