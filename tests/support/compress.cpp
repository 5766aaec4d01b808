/*
 * Compresses test data in memory with each format's own library and gives the matching file
 * suffix. The xz, bzip2 and zstd branches share one pattern: size the output for the worst case,
 * encode into it, then shrink it to the length the encoder reports.
 */
#include "support/compress.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "support/fake_upstream.hpp"

namespace debcache {

std::string Compress(Compression format, std::string_view data) {
    std::string out;
    switch (format) {
        case Compression::Unknown:
        case Compression::Plain: return std::string(data);
        case Compression::Gzip: return GzipString(data);
        case Compression::Xz: {
            out.resize(lzma_stream_buffer_bound(data.size()));
            // pos is both the start offset and, afterwards, the number of bytes written.
            size_t pos = 0;
            lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
        case Compression::Bzip2: {
            // bzip2 asks for room of 1% more than the input plus 600 bytes: 1000 bytes give 1000 +
            // 10 + 600 = 1610. n goes in as the capacity and comes back as the length.
            unsigned int n = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
            out.resize(n);
            BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0);
            out.resize(n);
            return out;
        }
        case Compression::Zstd: {
            // With the frame's checksum, as the zstd tool writes it.
            ZSTD_CCtx* c = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
            out.resize(ZSTD_compressBound(data.size()));
            out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
            ZSTD_freeCCtx(c);
            return out;
        }
    }
    return out;
}

std::string_view SuffixOf(Compression format) {
    switch (format) {
        case Compression::Gzip: return ".gz";
        case Compression::Xz: return ".xz";
        case Compression::Bzip2: return ".bz2";
        case Compression::Zstd: return ".zst";
        default: return "";
    }
}

}  // namespace debcache
