#pragma once
// A streaming decompressor for repository indexes, fed chunk by chunk as
// the bytes arrive, that tells the format by the stream's first bytes:
// gzip or zlib, xz, bzip2, zstd; anything else passes as plain text.
// Concatenated members (pigz, pbzip2, pzstd, xz -T) are read as one
// stream. A stream that ends early is an error, not an end.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

enum class Compression { Unknown, Plain, Gzip, Xz, Bzip2, Zstd };

// The format that data, the first bytes of a stream, begins with; Unknown
// while too few bytes have come to tell.
Compression CompressionOf(std::string_view data, bool atEnd);

class Decompressor {
public:
    // Receives the decompressed bytes in order; an error stops the stream.
    using Output = std::function<Result<>(std::string_view)>;

    explicit Decompressor(Output out);
    ~Decompressor();
    Decompressor(Decompressor&&) noexcept;
    Decompressor& operator=(Decompressor&&) noexcept;

    Result<> Feed(std::string_view data);
    // The input is complete: fails if the stream has not ended.
    Result<> Finish();
    Compression format() const { return format_; }

    struct Codec;

private:
    Result<> start(bool atEnd);
    Output out_;
    Compression format_ = Compression::Unknown;
    std::string head_;  // the first bytes, until they tell the format
    std::unique_ptr<Codec> codec_;
};

}  // namespace debcache
