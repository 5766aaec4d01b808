#include "proxy/http/sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace debcache {

namespace {

using namespace std::literals;

// Bodies are judged by their head only: anything that would need more than
// this to recognise is treated as opaque, and the text/binary decision must
// not depend on how large a file is.
constexpr std::size_t sniffWindow = 512;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

// Tags are upper case here; the data's letters are folded before comparing.
constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

// A fixed signature: head at offset 0, then `gap` bytes of anything, then
// tail. minLength lets the byte-order marks demand more data than their own
// length, so a two-byte body is not called UTF-16.
struct Signature {
    std::string_view head;
    std::size_t gap;
    std::string_view tail;
    std::size_t minLength;
    std::string_view type;
};

// Order matters: the first match wins. Signatures are split around the ISO
// media check so that it keeps its place between the RIFF family and WebM.
constexpr Signature leadingSignatures[] = {
    {"%PDF-"sv, 0, ""sv, 0, "application/pdf"sv},
    {"%!PS-Adobe-"sv, 0, ""sv, 0, "application/postscript"sv},
    {"\xFE\xFF"sv, 0, ""sv, 4, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, 0, ""sv, 4, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, 0, ""sv, 4, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, 0, ""sv, 0, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, 0, ""sv, 0, "image/x-icon"sv},
    {"BM"sv, 0, ""sv, 0, "image/bmp"sv},
    {"GIF87a"sv, 0, ""sv, 0, "image/gif"sv},
    {"GIF89a"sv, 0, ""sv, 0, "image/gif"sv},
    {"RIFF"sv, 4, "WEBPVP"sv, 0, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, 0, ""sv, 0, "image/png"sv},
    {"\xFF\xD8\xFF"sv, 0, ""sv, 0, "image/jpeg"sv},
    {"FORM"sv, 4, "AIFF"sv, 0, "audio/aiff"sv},
    {"ID3"sv, 0, ""sv, 0, "audio/mpeg"sv},
    {"OggS\x00"sv, 0, ""sv, 0, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, 0, ""sv, 0, "audio/midi"sv},
    {"RIFF"sv, 4, "AVI "sv, 0, "video/avi"sv},
    {"RIFF"sv, 4, "WAVE"sv, 0, "audio/wave"sv},
};

constexpr Signature trailingSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, 0, ""sv, 0, "video/webm"sv},
    {""sv, 34, "LP"sv, 0, "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, 0, ""sv, 0, "font/ttf"sv},
    {"OTTO"sv, 0, ""sv, 0, "font/otf"sv},
    {"ttcf"sv, 0, ""sv, 0, "font/collection"sv},
    {"wOFF"sv, 0, ""sv, 0, "font/woff"sv},
    {"wOF2"sv, 0, ""sv, 0, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, 0, ""sv, 0, "application/x-gzip"sv},
    {"PK\x03\x04"sv, 0, ""sv, 0, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, 0, ""sv, 0, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, 0, ""sv, 0, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, 0, ""sv, 0, "application/wasm"sv},
};

bool isSniffSpace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Control bytes that never occur in text; ESC (1B) is allowed for terminal
// colour sequences, and tab, LF, FF and CR are ordinary.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view skipSpace(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && isSniffSpace(static_cast<unsigned char>(data[i]))) ++i;
    return data.substr(i);
}

unsigned char foldLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The tag must be followed by a space or '>' so that "<Abbr" or "<Brand" in
// a text file is not taken for markup.
bool matchesHtmlTag(std::string_view body, std::string_view tag) {
    if (body.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (foldLetter(static_cast<unsigned char>(body[i])) != static_cast<unsigned char>(tag[i])) return false;
    }
    char after = body[tag.size()];
    return after == ' ' || after == '>';
}

bool matches(std::string_view data, const Signature& sig) {
    std::size_t length = sig.head.size() + sig.gap + sig.tail.size();
    if (data.size() < length || data.size() < sig.minLength) return false;
    return data.starts_with(sig.head) && data.substr(sig.head.size() + sig.gap).starts_with(sig.tail);
}

std::uint32_t bigEndian32(std::string_view data) {
    return (std::uint32_t{static_cast<unsigned char>(data[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(data[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(data[2])} << 8) | std::uint32_t{static_cast<unsigned char>(data[3])};
}

// An ISO base media file opens with an "ftyp" box listing brands: the major
// brand at 8, its version at 12 (not a brand, so skipped), then compatible
// brands every 4 bytes up to the end of the box.
bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(data);
    if (boxSize > data.size() || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp"sv) return false;
    for (std::uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;
        if (data.substr(st, 3) == "mp4"sv) return true;
    }
    return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
    if (data.size() > sniffWindow) data = data.substr(0, sniffWindow);

    std::string_view body = skipSpace(data);
    for (std::string_view tag : htmlTags) {
        if (matchesHtmlTag(body, tag)) return htmlType;
    }
    if (body.starts_with("<?xml"sv)) return "text/xml; charset=utf-8"sv;

    for (const Signature& sig : leadingSignatures) {
        if (matches(data, sig)) return sig.type;
    }
    if (isMp4(data)) return "video/mp4"sv;
    for (const Signature& sig : trailingSignatures) {
        if (matches(data, sig)) return sig.type;
    }

    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return binaryType;
    }
    return textType;
}

}  // namespace debcache
