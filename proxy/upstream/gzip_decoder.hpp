#pragma once
// Streaming gzip decoding of response bodies. Output is produced into the
// caller's buffer a window at a time, so a caller whose buffers are full can
// stop and resume later without the decoder growing: memory stays at zlib's
// fixed state plus one copy of the last input chunk, however well the body
// compresses.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

struct z_stream_s;

namespace debcache {

class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(GzipDecoder&&) noexcept;
    GzipDecoder& operator=(GzipDecoder&&) noexcept;
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Takes more compressed input; the decoder keeps a copy of it until it is
    // consumed. Callers feed again only once hasPendingInput() is false.
    void feed(std::string_view compressed);
    // True while decode may still produce output without more input: input is
    // left over, or the last decode filled the whole buffer.
    bool hasPendingInput() const;
    // Decodes into out[0..cap) and returns the number of bytes written, 0 when
    // more input is needed. Errors are final: "gzip: invalid header",
    // "gzip: invalid checksum", "flate: corrupt input".
    Result<std::size_t> decode(char* out, std::size_t cap);
    // Called at the end of the compressed body: succeeds when the input ended
    // right after a complete gzip member, or when there was no input at all;
    // otherwise "unexpected EOF".
    Result<> finish();

private:
    struct StreamDeleter {
        void operator()(z_stream_s* stream) const;
    };

    std::unique_ptr<z_stream_s, StreamDeleter> stream;
    // The last chunk fed and how much of it zlib has taken.
    std::string input;
    std::size_t inputUsed = 0;
    // Some non-empty input was ever fed.
    bool started = false;
    // A member ended and no byte of a following one has been taken: the next
    // byte must start a new gzip header, and the body may end here.
    bool atMemberEnd = false;
    // The last decode stopped because the buffer was full, so zlib may still
    // hold output (the rest of a match) though all input is taken.
    bool outputPending = false;
    std::optional<Error> failure;

    Result<> ensureStream();
};

}  // namespace debcache
