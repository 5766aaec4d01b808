#include "proxy/trust/index_reader.hpp"
#include "proxy/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace debcache {
namespace {

constexpr std::array<std::string_view, 5> indexSuffixes = {"", ".gz", ".xz", ".bz2", ".zst"};

bool isIndexName(std::string_view name) {
    for (std::string_view base : {std::string_view("Packages"), std::string_view("Sources")}) {
        if (!name.starts_with(base)) continue;
        for (auto suffix : indexSuffixes)
            if (name.size() == base.size() + suffix.size() && name.ends_with(suffix)) return true;
    }
    return false;
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// The fields an index reader keeps, by their place.
enum Field { filename, size, sha256, directory, checksumsSha256 };

std::optional<uint64_t> decimal(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<IndexPlace> LearnableIndex(std::string_view requested) {
    // Every spelling of one index is one index, whose root is where the
    // mirror finds it, not where the client's dot segments seem to point.
    auto normal = NormalPath(requested);
    if (!normal || !normal->starts_with('/') || normal->ends_with('/')) return std::nullopt;
    const std::string_view path = *normal;
    const auto segs = segmentsOf(path);
    for (auto seg : segs)
        if (seg == "pool") return std::nullopt;
    const size_t n = segs.size();
    IndexPlace place;
    std::string_view dir;
    if (n >= 5 && segs[n - 3] == "by-hash") {
        const std::string_view owner = segs[n - 4];
        if (!(owner.starts_with("binary-") || owner == "source")) return std::nullopt;
        place.byHash = ByHashDigest(path);
        if (!place.byHash) return std::nullopt;
        // Up to and including the directory that holds by-hash/.
        dir = path.substr(0, static_cast<size_t>(segs[n - 3].data() - path.data()));
    } else {
        if (!isIndexName(segs[n - 1])) return std::nullopt;
        dir = path.substr(0, path.size() - segs[n - 1].size());
    }
    place.dir = std::string(dir);
    const size_t dists = path.find("/dists/");
    place.root = dists == std::string_view::npos ? place.dir : std::string(path.substr(0, dists + 1));
    place.path = std::move(*normal);
    return place;
}

IndexReader::IndexReader(std::string root, OnEntry onEntry, uint64_t compressedSize)
    : root_(std::move(root)),
      onEntry_(std::move(onEntry)),
      compressed_(compressedSize),
      stanzas_({"Filename", "Size", "SHA256", "Directory", "Checksums-Sha256"},
               [this](const Deb822Reader::Stanza& s) { return stanza(s); }),
      decompressor_([this](std::string_view text) -> Result<> {
          // A stream that unpacks without end (a bomb, or no index at all)
          // is given up well past any real index's ratio.
          unpacked_ += text.size();
          if (unpacked_ > maxUnpacked) return Fail("unpacks to more than 1 GiB");
          if (unpacked_ > maxRatio * compressed_) return Fail("unpacks to more than 64 times its size");
          return stanzas_.Feed(text);
      }) {}

Result<> IndexReader::Feed(std::string_view data) {
    fed_ += data.size();
    compressed_ = std::max(compressed_, fed_);
    return decompressor_.Feed(data);
}

Result<> IndexReader::Finish() {
    if (auto r = decompressor_.Finish(); !r) return r;
    return stanzas_.Finish();
}

Result<> IndexReader::stanza(const Deb822Reader::Stanza& s) {
    if (auto file = s.field(filename)) {
        auto sz = s.field(size);
        auto sha = s.field(sha256);
        if (kind_ == IndexKind::None) kind_ = IndexKind::Packages;
        // An entry without a SHA-256 (an old repository's MD5Sum only), or
        // with a malformed one, teaches nothing; the rest of the index does.
        if (!sz || !sha) return {};
        auto bytes = decimal(*sz);
        if (!bytes) return {};
        return entry(*file, *bytes, *sha);
    }
    auto dir = s.field(directory);
    auto sums = s.field(checksumsSha256);
    if (!dir || !sums) return {};
    if (kind_ == IndexKind::None) kind_ = IndexKind::Sources;
    std::string_view rest = *sums;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // "sha256 size name", the first line of the field being empty.
        const size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        const size_t b = line.find_first_not_of(' ', a);
        const size_t c = b == std::string_view::npos ? b : line.find(' ', b);
        if (c == std::string_view::npos) continue;
        const size_t d = line.find_first_not_of(' ', c);
        if (d == std::string_view::npos) continue;
        auto bytes = decimal(line.substr(b, c - b));
        if (!bytes) continue;
        std::string relative(*dir);
        relative.append("/").append(line.substr(d));
        if (auto r = entry(relative, *bytes, line.substr(0, a)); !r) return r;
    }
    return {};
}

Result<> IndexReader::entry(std::string_view relative, uint64_t size, std::string_view sha256Hex) {
    auto digest = Digest::FromHex(DigestKind::SHA256, sha256Hex);
    // A path longer than maxPath could never be a cache file's name.
    if (!digest || relative.empty() || relative.size() > maxPath) return {};
    // Only what lies below the root is the repository's: a name that is
    // absolute, or whose ".." climbs out of the root, would speak for a
    // file of another repository on the same host.
    if (relative.starts_with('/')) return {};
    std::string below = "/";
    below.append(relative);
    // The table keys paths in their normal form: a flat repository's
    // "./hello_1.0_all.deb" names the file /repo/hello_1.0_all.deb.
    auto normal = NormalPath(below);
    if (!normal || normal->ends_with('/')) return {};
    path_ = root_;
    path_.append(std::string_view(*normal).substr(1));
    return onEntry_(IndexEntry{path_, size, digest->sha256()});
}

}  // namespace debcache
