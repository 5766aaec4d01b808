#include "proxy/upstream/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace debcache {

namespace {

// zlib reports what went wrong only in its message text; sort it into the
// three kinds of damage a body can have.
Error errorFor(int ret, const char* msg) {
    if (ret == Z_MEM_ERROR) return Error{"gzip: out of memory"};
    std::string_view m = msg ? msg : "";
    if (m == "incorrect header check" || m == "unknown compression method" || m == "unknown header flags set" ||
        m == "header crc mismatch")
        return Error{"gzip: invalid header"};
    if (m == "incorrect data check" || m == "incorrect length check") return Error{"gzip: invalid checksum"};
    return Error{"flate: corrupt input"};
}

}  // namespace

void GzipDecoder::StreamDeleter::operator()(z_stream_s* s) const {
    inflateEnd(s);
    delete s;
}

GzipDecoder::GzipDecoder() = default;
GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

// The stream is set up on first use so that a failure to do so can be
// reported as a value rather than from the constructor.
Result<> GzipDecoder::ensureStream() {
    if (stream) return {};
    auto fresh = std::make_unique<z_stream>();
    // 16 + MAX_WBITS: gzip framing only, with CRC-32 and length checked by zlib.
    int ret = inflateInit2(fresh.get(), 16 + MAX_WBITS);
    if (ret != Z_OK) return std::unexpected(errorFor(ret, fresh->msg));
    stream.reset(fresh.release());
    return {};
}

void GzipDecoder::feed(std::string_view compressed) {
    if (compressed.empty()) return;
    started = true;
    if (inputUsed >= input.size()) {
        input.assign(compressed);
    } else {
        input.erase(0, inputUsed);
        input.append(compressed);
    }
    inputUsed = 0;
}

bool GzipDecoder::hasPendingInput() const {
    return !failure && (inputUsed < input.size() || outputPending);
}

Result<std::size_t> GzipDecoder::decode(char* out, std::size_t cap) {
    if (failure) return std::unexpected(*failure);
    if (cap == 0) return 0;
    if (auto ok = ensureStream(); !ok) {
        failure = ok.error();
        return std::unexpected(*failure);
    }
    z_stream& z = *stream;

    std::size_t produced = 0;
    while (produced < cap) {
        std::size_t avail = input.size() - inputUsed;
        if (avail == 0 && !outputPending) break;
        if (atMemberEnd) {
            // Another member follows; zlib decodes one member per reset.
            if (avail == 0) break;
            inflateReset(&z);
            atMemberEnd = false;
        }

        auto inLen = static_cast<uInt>(std::min<std::size_t>(avail, UINT_MAX));
        auto outLen = static_cast<uInt>(std::min<std::size_t>(cap - produced, UINT_MAX));
        z.next_in = reinterpret_cast<Bytef*>(input.data() + inputUsed);
        z.avail_in = inLen;
        z.next_out = reinterpret_cast<Bytef*>(out + produced);
        z.avail_out = outLen;
        int ret = inflate(&z, Z_NO_FLUSH);
        std::size_t took = inLen - z.avail_in;
        std::size_t gave = outLen - z.avail_out;
        inputUsed += took;
        produced += gave;

        if (ret == Z_STREAM_END) {
            atMemberEnd = true;
            outputPending = false;
            continue;
        }
        if (ret == Z_BUF_ERROR && avail == 0) {
            // The full buffer last time held back nothing after all.
            outputPending = false;
            break;
        }
        if (ret != Z_OK || (took == 0 && gave == 0)) {
            failure = ret == Z_OK || ret == Z_BUF_ERROR ? Error{"flate: corrupt input"} : errorFor(ret, z.msg);
            return std::unexpected(*failure);
        }
        outputPending = z.avail_out == 0;
    }
    if (inputUsed >= input.size()) {
        input.clear();
        inputUsed = 0;
    }
    return produced;
}

Result<> GzipDecoder::finish() {
    if (failure) return std::unexpected(*failure);
    if (!started) return {};
    if (!atMemberEnd || inputUsed < input.size()) return Fail("unexpected EOF");
    return {};
}

}  // namespace debcache
