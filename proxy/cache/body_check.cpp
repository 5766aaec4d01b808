/*
 * Judges a body from digests built up as it streams. The constructor settles from the path which
 * digests are needed, Update feeds the same pieces to each hasher and adds up the size, and Finish
 * turns the totals into a verdict. The by-hash name is tested first, then the index entry. A body
 * that passes goes to PublishChecked, which writes its SHA-256 record before the file gets its
 * final name.
 */
#include "proxy/cache/body_check.hpp"

#include "proxy/cache/body_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace debcache {
namespace {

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

std::string_view nameOf(DigestKind kind) {
    switch (kind) {
        case DigestKind::MD5: return "md5";
        case DigestKind::SHA256: return "sha256";
        case DigestKind::SHA512: return "sha512";
    }
    return "sha256";
}

Digest sha256Digest(const Sha256& bytes) {
    Digest d;
    d.kind = DigestKind::SHA256;
    std::copy(bytes.begin(), bytes.end(), d.bytes.begin());
    return d;
}

// The last segment of path, and path without it.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::optional<Digest> ByHashDigest(std::string_view path) {
    // Peels segments off the end: "a/by-hash/SHA256/HEX" gives hex "HEX", dir "SHA256", byHash
    // "by-hash" and above "a". The directory name must match exactly, so "sha256" gives nullopt.
    auto [rest, hex] = splitLast(path);
    auto [parent, dir] = splitLast(rest);
    auto [above, byHash] = splitLast(parent);
    if (byHash != "by-hash") return std::nullopt;
    for (const auto& d : byHashDirs)
        if (dir == d.name) return Digest::FromHex(d.kind, hex);
    return std::nullopt;
}

// path_ is declared before byHash_, so ByHashDigest reads the filled member, not the moved-from
// argument.
BodyCheck::BodyCheck(std::string path) : path_(std::move(path)), byHash_(ByHashDigest(path_)) {
    if (byHash_ && byHash_->kind != DigestKind::SHA256) other_.emplace(byHash_->kind);
}

void BodyCheck::Update(std::span<const std::string_view> pieces) {
    for (auto p : pieces) {
        sha256_.Update(p);
        if (other_) other_->Update(p);
        size_ += p.size();
    }
}

BodyCheck::Verdict BodyCheck::Finish(const std::optional<KnownFile>& known) {
    Verdict v;
    v.size = size_;
    const Digest sha = sha256_.Final();
    std::memcpy(v.sha256.data(), sha.bytes.data(), v.sha256.size());

    // A mismatch returns at once, so Disowned wins over Unlisted when both would apply.
    if (byHash_) {
        const Digest got = other_ ? other_->Final() : sha;
        if (!(got == *byHash_)) {
            v.outcome = Outcome::Disowned;
            v.why = std::string(nameOf(got.kind)) + " of body is " + got.Hex() + ", by-hash name says " +
                    byHash_->Hex();
            return v;
        }
    }
    // With no index entry the outcome keeps its default, Sound.
    if (known) {
        if (known->size != size_) {
            v.outcome = Outcome::Unlisted;
            v.why = "size of body is " + std::to_string(size_) + ", index says " + std::to_string(known->size);
        } else if (known->sha256 != v.sha256) {
            v.outcome = Outcome::Unlisted;
            v.why = "sha256 of body is " + sha.Hex() + ", index says " + sha256Digest(known->sha256).Hex();
        }
    }
    return v;
}

// Call only with a Sound verdict: the outcome is not looked at here.
Result<> PublishChecked(CacheFileWriter& file, const BodyCheck::Verdict& verdict) {
    // Before the rename: a file under a key's name always has its record,
    // where the file system keeps records.
    (void)WriteBodyRecord(file.fd(), verdict.sha256);
    return file.Publish();
}

}  // namespace debcache
