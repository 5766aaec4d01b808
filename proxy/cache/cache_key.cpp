#include "proxy/cache/cache_key.hpp"

#include <array>
#include <cstddef>

namespace debcache {

namespace {

// keepTable[b] says whether byte b goes into a key unchanged. Built at
// compile time so the per-request loop is a single load per byte.
constexpr std::array<bool, 256> keepTable = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c : std::string_view("-._~$&+:=@")) t[c] = true;
    return t;
}();

constexpr char upperHex[] = "0123456789ABCDEF";

}  // namespace

std::string CacheKey(std::string_view decodedPath) {
    std::string key;
    // Size for the worst case (every byte escaped), write through a raw
    // pointer, then shrink to what was written: one pass, one allocation.
    key.resize_and_overwrite(decodedPath.size() * 3, [decodedPath](char* out, std::size_t) {
        char* p = out;
        for (char ch : decodedPath) {
            auto b = static_cast<unsigned char>(ch);
            if (keepTable[b]) {
                *p++ = ch;
            } else {
                *p++ = '%';
                *p++ = upperHex[b >> 4];
                *p++ = upperHex[b & 0xF];
            }
        }
        return static_cast<std::size_t>(p - out);
    });
    return key;
}

std::string CacheFile(std::string_view key) {
    if (key.empty()) return std::string(CacheDir);
    std::string file;
    file.reserve(CacheDir.size() + 1 + key.size());
    file.append(CacheDir).append("/").append(key);
    return file;
}

}  // namespace debcache
