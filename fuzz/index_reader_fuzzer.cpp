// The reading of an index as the remote sent it: the decompressors (the
// format told by the first bytes) and the deb822 stanzas, fed in pieces
// whose sizes the input's first byte sets.
//
// For any bytes: the reading ends (an error is fine), and every entry it
// hands out has a normal path below the index's root, with no "." or ".."
// segments and no empty ones; fed whole, the same bytes succeed or fail
// alike, and when they succeed give the same entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_report.hpp"
#include "proxy/trust/index_reader.hpp"

namespace {

struct Outcome {
    bool ok = false;
    std::vector<std::string> entries;
};

Outcome read(std::string_view data, size_t chunk) {
    Outcome out;
    // The whole size is known before the reading, as the learner knows it,
    // so that the bound on unpacking is the same in pieces and whole.
    debcache::IndexReader reader(
        "/debian/",
        [&](const debcache::IndexEntry& e) -> debcache::Result<> {
            const std::string_view p = e.path;
            if (!p.starts_with("/") || p.find("//") != std::string_view::npos ||
                p.find("/./") != std::string_view::npos || p.find("/../") != std::string_view::npos ||
                p.ends_with("/.") || p.ends_with("/.."))
                debcache::fuzzing::Broken("entry path is not normal", {{"path", p}, {"input", data}});
            if (!p.starts_with("/debian/"))
                debcache::fuzzing::Broken("entry leaves the index's root", {{"path", p}, {"input", data}});
            out.entries.emplace_back(p);
            return {};
        },
        data.size());
    debcache::Result<> r;
    for (size_t i = 0; i < data.size() && r; i += chunk) r = reader.Feed(data.substr(i, chunk));
    if (r) r = reader.Finish();
    out.ok = r.has_value();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + bytes[0] % 64;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    Outcome pieces = read(data, chunk);
    Outcome whole = read(data, data.size() + 1);
    // What a reading handed out before it failed is dropped by the learner,
    // so only a reading that succeeds must give the same entries.
    if (pieces.ok != whole.ok || (pieces.ok && pieces.entries != whole.entries))
        debcache::fuzzing::Broken("pieces and the whole read differently", {{"input", data}});
    return 0;
}
