/*
 * Computes digests with OpenSSL, converts them to and from hexadecimal, and reads the digest that
 * a by-hash path promises. A Hasher owns one EVP context, started in its constructor, fed by
 * Update() and started again by Final(), so it can serve one body after another. HashFile() drives
 * such a Hasher over a file, and ByHashDigest() goes through Digest::FromHex(), so both give
 * Digest values that can be compared with ==.
 */
#include "proxy/cache/digest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <openssl/evp.h>
#include <unistd.h>
#include <utility>

namespace debcache {
namespace {

// The algorithms are fetched once per process: a fetch takes a lock and
// searches OpenSSL's provider tables.
const EVP_MD* mdOf(DigestKind kind) {
    // The first call fetches all three, whichever kind it asks for. They are shared by every
    // Hasher and not freed.
    static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    switch (kind) {
        case DigestKind::MD5: return md5;
        case DigestKind::SHA256: return sha256;
        case DigestKind::SHA512: return sha512;
    }
    // Reached only by a value outside the enumeration; sizeOf() falls back to SHA-256 too, so the
    // two agree.
    return sha256;
}

size_t sizeOf(DigestKind kind) {
    switch (kind) {
        case DigestKind::MD5: return 16;
        case DigestKind::SHA256: return 32;
        case DigestKind::SHA512: return 64;
    }
    return 32;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct ByHashDir {
    std::string_view name;
    DigestKind kind;
};
// The directories below by-hash/ that a Release may ask for.
constexpr std::array<ByHashDir, 3> byHashDirs = {{
    {"MD5Sum", DigestKind::MD5},
    {"SHA256", DigestKind::SHA256},
    {"SHA512", DigestKind::SHA512},
}};

// The last segment of path, and path without it.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
    size_t slash = path.rfind('/');
    // Without a slash the whole path is the last segment and the rest is empty, so repeated
    // splitting of a short path ends in empty pieces.
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct Hasher::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

size_t Digest::size() const { return sizeOf(kind); }

std::string Digest::Hex() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size());
    for (size_t i = 0; i < size(); ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

std::optional<Digest> Digest::FromHex(DigestKind kind, std::string_view hex) {
    Digest d;
    d.kind = kind;
    // Checked before the loop, which reads two characters per byte without testing the bounds.
    if (hex.size() != 2 * d.size()) return std::nullopt;
    for (size_t i = 0; i < d.size(); ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4f" gives 4 and 15, and 4 << 4 | 15 is 79.
        d.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return d;
}

Digest Digest::Of(const Sha256& sha256) {
    Digest d;
    d.kind = DigestKind::SHA256;
    std::copy(sha256.begin(), sha256.end(), d.bytes.begin());
    return d;
}

// Copies the first 32 bytes without looking at kind, so it is meaningful for a SHA-256 digest
// alone.
Sha256 Digest::sha256() const {
    Sha256 s;
    std::copy_n(bytes.begin(), s.size(), s.begin());
    return s;
}

Hasher::Hasher(DigestKind kind) : kind_(kind), ctx_(std::make_unique<Ctx>()) {
    EVP_DigestInit_ex(ctx_->ctx.get(), mdOf(kind_), nullptr);
}

// These stand where Ctx is complete, as unique_ptr needs. A Hasher that was moved from has no
// context and must not be fed.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
    if (!data.empty()) EVP_DigestUpdate(ctx_->ctx.get(), data.data(), data.size());
}

Digest Hasher::Final() {
    Digest d;
    d.kind = kind_;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->ctx.get(), d.bytes.data(), &n);
    // A finished EVP context takes no more data until it is initialised again.
    EVP_DigestInit_ex(ctx_->ctx.get(), mdOf(kind_), nullptr);
    return d;
}

// Peels segments off the end: "debian/by-hash/SHA256/ab12" gives hex "ab12", dir "SHA256" and
// byHash "by-hash". FromHex() then refuses this one, as 4 digits are not 64. Directory names have
// to match in case.
std::optional<Digest> ByHashDigest(std::string_view path) {
    auto [rest, hex] = splitLast(path);
    auto [parent, dir] = splitLast(rest);
    auto [above, byHash] = splitLast(parent);
    if (byHash != "by-hash") return std::nullopt;
    for (const auto& d : byHashDirs)
        if (dir == d.name) return Digest::FromHex(d.kind, hex);
    return std::nullopt;
}

Result<Digest> HashFile(int fd, DigestKind kind) {
    Hasher h(kind);
    // The callback cannot fail, so an error here comes from reading the file.
    if (auto read = EachChunk(fd, [&](std::string_view c) -> Result<> {
            h.Update(c);
            return {};
        });
        !read)
        return std::unexpected(read.error());
    return h.Final();
}

}  // namespace debcache
