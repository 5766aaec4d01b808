// The cache key and the cache file path. The input is taken twice: as a
// decoded path as it stands (any bytes), and as a request target whose
// decoded path is what the server would make a key of.
//
// For any bytes: the key holds no "/", only kept bytes and "%XX" escapes of
// the other bytes, and percent-decoding it gives the input back (so distinct
// paths never share a key); the cache file is "cache/<key>", or "cache" for
// the empty key. For paths of request targets, the key is moreover never "."
// or "..", which would name the cache directory or its parent.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_report.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/url.hpp"

namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void die(std::string_view what, std::string_view path, std::string_view key) {
    debcache::fuzzing::Broken(what, {{"path", path}, {"key", key}});
}

void checkKey(std::string_view path) {
    const std::string key = debcache::CacheKey(path);
    std::string decoded;
    for (size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c == '/') die("key holds a '/'", path, key);
        if (kept(c)) {
            decoded += static_cast<char>(c);
            continue;
        }
        if (c != '%') die("key holds a byte that is neither kept nor an escape", path, key);
        if (i + 2 >= key.size()) die("key ends inside an escape", path, key);
        const int hi = upperHexValue(key[i + 1]), lo = upperHexValue(key[i + 2]);
        if (hi < 0 || lo < 0) die("escape is not '%' and two upper-case hex digits", path, key);
        const auto byte = static_cast<unsigned char>(hi * 16 + lo);
        if (kept(byte)) die("a kept byte was escaped", path, key);
        decoded += static_cast<char>(byte);
        i += 2;
    }
    if (decoded != path) die("decoding the key does not give the path back", path, key);

    const std::string file = debcache::CacheFile(key);
    const std::string want = key.empty() ? std::string("cache") : "cache/" + key;
    if (file != want) die("cache file is not \"cache/<key>\" (or \"cache\")", path, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkKey(input);

    auto url = debcache::ParseRequestURI(input);
    if (url) {
        checkKey(url->path);
        const std::string key = debcache::CacheKey(url->path);
        if (key == "." || key == "..") die("key of a request path is \".\" or \"..\"", url->path, key);
    }
    return 0;
}
