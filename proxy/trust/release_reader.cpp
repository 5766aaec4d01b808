#include "proxy/trust/release_reader.hpp"

#include <charconv>

#include "proxy/trust/index_reader.hpp"

namespace debcache {
namespace {

// The fields kept of the stanza, and the one streamed, by their place.
enum Field { acquireByHash };
enum Streamed { sha256 };

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The next word of s, which it leaves after it.
std::string_view word(std::string_view& s) {
    const size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        s = {};
        return {};
    }
    s.remove_prefix(start);
    const size_t end = s.find_first_of(" \t");
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return w;
}

// The entries worth keeping: the indexes the learner reads, and the pdiff
// index of each, which tells that clients may never fetch the index again.
bool worthKeeping(std::string_view name) {
    if (name.ends_with("Packages.diff/Index") || name.ends_with("Sources.diff/Index")) return true;
    return LearnableIndex("/" + std::string(name)).has_value();
}

}  // namespace

bool IsReleasePath(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name == "InRelease" || name == "Release";
}

ReleaseReader::ReleaseReader()
    : stanzas_(
          {"Acquire-By-Hash"},
          [this](const Deb822Reader::Stanza& s) -> Result<> {
              if (stanzaCount_++ == 0)
                  if (auto v = s.field(acquireByHash)) listing_.byHash = *v == "yes";
              return {};
          },
          {"SHA256"}, [this](size_t, std::string_view text) { return sha256Line(text); }),
      lines_(maxLine, [this](std::string_view l) { return line(l); }) {}

Result<> ReleaseReader::Feed(std::string_view data) {
    if ((size_ += data.size()) > maxSize) return Fail("Release longer than 8 MiB");
    return lines_.Feed(data);
}

Result<ReleaseListing> ReleaseReader::Finish() {
    if (auto r = lines_.Finish(); !r) return std::unexpected(r.error());
    if (armour_ == Armour::Headers || armour_ == Armour::Text) return Fail("signed message without its signature");
    if (auto r = stanzas_.Finish(); !r) return std::unexpected(r.error());
    return std::move(listing_);
}

Result<> ReleaseReader::line(std::string_view l) {
    const std::string_view bare = trimRight(l);
    switch (armour_) {
        case Armour::Start:
            if (bare == "-----BEGIN PGP SIGNED MESSAGE-----") {
                armour_ = Armour::Headers;
                return {};
            }
            armour_ = Armour::Unsigned;
            break;
        case Armour::Headers:
            // "Hash: SHA512" and the like, up to the first empty line.
            if (bare.empty()) armour_ = Armour::Text;
            return {};
        case Armour::Text:
            if (bare == "-----BEGIN PGP SIGNATURE-----") {
                armour_ = Armour::Signature;
                return {};
            }
            if (l.starts_with("- ")) l.remove_prefix(2);
            break;
        case Armour::Signature: return {};
        case Armour::Unsigned: break;
    }
    return stanzas_.FeedLine(l);
}

Result<> ReleaseReader::sha256Line(std::string_view text) {
    // Of the first stanza only, and no more than maxEntries of it.
    if (stanzaCount_ > 0 || listing_.entries.size() >= maxEntries) return {};
    // "HEX SIZE NAME"; a line that is not is no entry.
    const std::string_view hex = word(text), size = word(text), name = word(text);
    if (name.empty() || name.size() > maxName || !word(text).empty() || !worthKeeping(name)) return {};
    auto digest = Digest::FromHex(DigestKind::SHA256, hex);
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    if (!digest || ec != std::errc() || end != size.data() + size.size()) return {};
    listing_.entries.push_back(ReleaseEntry{std::string(name), bytes, digest->sha256()});
    return {};
}

}  // namespace debcache
