/*
 * Finds the compression format from the first bytes of a stream and decodes it chunk by chunk into
 * a callback. Feed gathers up to six bytes in head_ until start can choose a codec, which gets
 * those bytes first and then the rest. The decoding codecs fill a fixed buffer, emit it and go
 * round again, so memory does not grow with the output. Finish has to be called at the end: it
 * settles an input too short to tell, and there a stream that was cut off is reported. An error
 * from the callback stops the decoding and is returned.
 */
#include "proxy/trust/decompressor.hpp"

#include <array>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace debcache {

namespace {

// The buffer is a member of its codec, which makes the codec itself this large: keep codecs on the
// heap.
constexpr size_t outChunk = 128 * 1024;
// xz -9 needs 65 MiB to decode; a header that asks for more is refused
// rather than allocated.
constexpr uint64_t xzMemoryLimit = 128ull << 20;

struct Magic {
    Compression format;
    std::string_view bytes;
};

// Lengths are given because the xz magic ends in a zero byte, where a plain literal would be cut.
// Its first byte is a literal of its own, since a hex escape would swallow the digit 7 after it.
// The longest entry sets longestMagic in Feed.
constexpr std::array<Magic, 4> magics = {{
    {Compression::Gzip, std::string_view("\x1f\x8b", 2)},
    {Compression::Xz, std::string_view("\xfd" "7zXZ\0", 6)},
    {Compression::Bzip2, std::string_view("BZh", 3)},
    {Compression::Zstd, std::string_view("\x28\xb5\x2f\xfd", 4)},
}};

// A zlib header: deflate with a window of at most 32 KiB, and a check
// value that makes the two bytes a multiple of 31.
bool isZlibHeader(unsigned char cmf, unsigned char flg) {
    // For 78 9c: the low half of 78 is 8, the high half is 7, and 120 * 256 + 156 = 30876 = 31 *
    // 996.
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

// Gives Unknown while further bytes could change the answer; with atEnd set it never does.
Compression CompressionOf(std::string_view data, bool atEnd) {
    bool undecided = false;
    for (const auto& m : magics) {
        const size_t n = std::min(data.size(), m.bytes.size());
        // Compares as much as both have. The two bytes BZ match the start of BZh and leave it
        // undecided; a third byte h makes it Bzip2, any other rules that format out.
        if (data.substr(0, n) != m.bytes.substr(0, n)) continue;
        if (n == m.bytes.size()) return m.format;
        undecided = true;
    }
    if (data.size() >= 2 && isZlibHeader(static_cast<unsigned char>(data[0]), static_cast<unsigned char>(data[1])))
        return Compression::Gzip;  // inflate reads both headers
    // A single byte can be the first half of a zlib header, and the second is needed for the check
    // by 31.
    if (data.size() < 2 && !data.empty() && (static_cast<unsigned char>(data[0]) & 0x0f) == 8) undecided = true;
    if (undecided && !atEnd) return Compression::Unknown;
    // An empty input that has ended is Plain, and decodes to nothing.
    return data.empty() && !atEnd ? Compression::Unknown : Compression::Plain;
}

// One format's decoder. Each owns its library's stream and frees it.
struct Decompressor::Codec {
    virtual ~Codec() = default;
    // The codecs here return success once in is used up. One call may lead to many calls of out,
    // or none.
    virtual Result<> feed(std::string_view in, const Output& out) = 0;
    // Comes after the last feed. Xz may still emit data from it.
    virtual Result<> finish(const Output& out) = 0;
};

namespace {

Result<> emit(const Decompressor::Output& out, const char* buf, size_t n) {
    // Spares the callback empty chunks, which occur when a decoder took input but has nothing to
    // give yet.
    if (n == 0) return {};
    return out(std::string_view(buf, n));
}

// Hands the input on without copying it. Plain data has no end mark, so a cut cannot be noticed.
class PlainCodec final : public Decompressor::Codec {
public:
    Result<> feed(std::string_view in, const Decompressor::Output& out) override { return emit(out, in.data(), in.size()); }
    Result<> finish(const Decompressor::Output&) override { return {}; }
};

class GzipCodec final : public Decompressor::Codec {
public:
    // A constructor has no Result to return, so a failure is kept in ok_ and reported by feed.
    GzipCodec() {
        // 15 + 32: the largest window, and a gzip or a zlib header.
        ok_ = inflateInit2(&z_, 15 + 32) == Z_OK;
    }
    ~GzipCodec() override {
        if (ok_) inflateEnd(&z_);
    }

    Result<> feed(std::string_view in, const Decompressor::Output& out) override {
        if (!ok_) return Fail("gzip: out of memory");
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            // Looked at before each round, and not just at a member's end, because the next member
            // may begin with the next chunk. With no bytes left, ended_ stays true and finish
            // succeeds.
            if (ended_ && z_.avail_in > 0) {
                // Another member follows (pigz, or files joined with cat).
                inflateReset(&z_);
                // From here on, finish fails again until this member has ended too.
                ended_ = false;
            }
            // A fresh buffer each round: 300 KiB out of one chunk leave as 128, 128 and 44.
            z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
            z_.avail_out = static_cast<uInt>(buf_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            // Emitted before rc is examined, so what was decoded ahead of an error still reaches
            // the callback.
            if (auto r = emit(out, buf_.data(), buf_.size() - z_.avail_out); !r) return r;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (z_.avail_in == 0) return {};
                continue;
            }
            // Not a failure: zlib says so when a call can make no progress, as when the round
            // before filled the buffer with exactly the last bytes.
            if (rc == Z_BUF_ERROR) return {};  // nothing more without more input
            if (rc != Z_OK) return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt data"));
            // A full output buffer may leave more inside the inflater.
            if (z_.avail_in == 0 && z_.avail_out > 0) return {};
        }
    }

    Result<> finish(const Decompressor::Output&) override {
        if (!ended_) return Fail("gzip: unexpected end of data");
        return {};
    }

private:
    z_stream z_{};
    bool ok_ = false;
    bool ended_ = false;
    std::array<char, outChunk> buf_;
};

class XzCodec final : public Decompressor::Codec {
public:
    // With LZMA_CONCATENATED the decoder expects that another stream may follow, so it reports the
    // end of the stream only under LZMA_FINISH, which finish passes.
    XzCodec() { ok_ = lzma_stream_decoder(&s_, xzMemoryLimit, LZMA_CONCATENATED) == LZMA_OK; }
    // Needs no look at ok_: lzma_end accepts a stream that was merely initialised.
    ~XzCodec() override { lzma_end(&s_); }

    Result<> feed(std::string_view in, const Decompressor::Output& out) override {
        if (!ok_) return Fail("xz: out of memory");
        s_.next_in = reinterpret_cast<const uint8_t*>(in.data());
        s_.avail_in = in.size();
        return run(LZMA_RUN, out);
    }

    Result<> finish(const Decompressor::Output& out) override {
        if (!ok_) return Fail("xz: out of memory");
        s_.next_in = nullptr;
        s_.avail_in = 0;
        return run(LZMA_FINISH, out);
    }

private:
    // Shared by feed and finish. LZMA_RUN returns when the input is used up, LZMA_FINISH when the
    // decoder says that the stream ended.
    Result<> run(lzma_action action, const Decompressor::Output& out) {
        for (;;) {
            s_.next_out = reinterpret_cast<uint8_t*>(buf_.data());
            s_.avail_out = buf_.size();
            lzma_ret rc = lzma_code(&s_, action);
            const size_t produced = buf_.size() - s_.avail_out;
            if (auto r = emit(out, buf_.data(), produced); !r) return r;
            if (rc == LZMA_STREAM_END) return {};
            if (rc == LZMA_OK) {
                // A full buffer may mean that more waits inside the decoder, so spare room is
                // required as well before stopping.
                if (action == LZMA_RUN && s_.avail_in == 0 && s_.avail_out > 0) return {};
                continue;
            }
            // No progress is possible although the input was declared complete, so it stopped in
            // the middle of a stream.
            if (rc == LZMA_BUF_ERROR && action == LZMA_FINISH) return Fail("xz: unexpected end of data");
            return Fail(std::string("xz: ") + describe(rc));
        }
    }

    static const char* describe(lzma_ret rc) {
        switch (rc) {
            case LZMA_MEM_ERROR: return "out of memory";
            case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
            case LZMA_FORMAT_ERROR: return "not in the xz format";
            case LZMA_OPTIONS_ERROR: return "unsupported options";
            case LZMA_DATA_ERROR: return "compressed data is corrupt";
            case LZMA_BUF_ERROR: return "unexpected end of data";
            default: return "decoder error";
        }
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    std::array<char, outChunk> buf_;
};

class Bzip2Codec final : public Decompressor::Codec {
public:
    Bzip2Codec() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
    ~Bzip2Codec() override {
        // ok_ is also false after a failed restart in feed, where the old state was freed already;
        // this keeps it from being freed twice.
        if (ok_) BZ2_bzDecompressEnd(&s_);
    }

    Result<> feed(std::string_view in, const Decompressor::Output& out) override {
        if (!ok_) return Fail("bzip2: out of memory");
        s_.next_in = const_cast<char*>(in.data());
        s_.avail_in = static_cast<unsigned int>(in.size());
        for (;;) {
            // bzip2 has no reset, so the decoder is freed and made anew for each further stream.
            if (ended_ && s_.avail_in > 0) {
                // Another stream follows (pbzip2).
                BZ2_bzDecompressEnd(&s_);
                // Saved because the assignment below wipes the whole struct, the place in the
                // input included.
                char* next = s_.next_in;
                unsigned int avail = s_.avail_in;
                s_ = bz_stream{};
                ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
                if (!ok_) return Fail("bzip2: out of memory");
                s_.next_in = next;
                s_.avail_in = avail;
                ended_ = false;
            }
            s_.next_out = buf_.data();
            s_.avail_out = static_cast<unsigned int>(buf_.size());
            int rc = BZ2_bzDecompress(&s_);
            if (auto r = emit(out, buf_.data(), buf_.size() - s_.avail_out); !r) return r;
            if (rc == BZ_STREAM_END) {
                ended_ = true;
                if (s_.avail_in == 0) return {};
                continue;
            }
            // bzip2 returns BZ_OK when it merely lacks input, so there is no harmless code to let
            // through as in gzip.
            if (rc != BZ_OK) return Fail(rc == BZ_MEM_ERROR ? "bzip2: out of memory" : "bzip2: compressed data is corrupt");
            if (s_.avail_in == 0 && s_.avail_out > 0) return {};
        }
    }

    Result<> finish(const Decompressor::Output&) override {
        if (!ended_) return Fail("bzip2: unexpected end of data");
        return {};
    }

private:
    bz_stream s_{};
    bool ok_ = false;
    bool ended_ = false;
    std::array<char, outChunk> buf_;
};

class ZstdCodec final : public Decompressor::Codec {
public:
    Result<> feed(std::string_view in, const Decompressor::Output& out) override {
        if (!ctx_) return Fail("zstd: out of memory");
        // Made once outside the loop: its pos carries the place in the input from round to round,
        // while output starts afresh.
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
            size_t rc = ZSTD_decompressStream(ctx_.get(), &output, &input);
            // Checked before output.pos is used, so nothing from a failed call is emitted.
            if (ZSTD_isError(rc)) return Fail(std::string("zstd: ") + lowerFirst(ZSTD_getErrorName(rc)));
            if (auto r = emit(out, buf_.data(), output.pos); !r) return r;
            // 0: a frame ended and all of it was handed out.
            frameEnded_ = rc == 0;
            if (input.pos == input.size && output.pos < output.size) return {};
        }
    }

    Result<> finish(const Decompressor::Output&) override {
        if (!frameEnded_) return Fail("zstd: unexpected end of data");
        return {};
    }

private:
    // Fits the library's text to the messages here: "Unknown frame descriptor" becomes "unknown
    // frame descriptor".
    static std::string lowerFirst(const char* s) {
        std::string t(s);
        if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
        return t;
    }
    struct Free {
        void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
    };
    // Null when it could not be allocated, which feed reports.
    std::unique_ptr<ZSTD_DCtx, Free> ctx_{ZSTD_createDCtx()};
    bool frameEnded_ = false;
    std::array<char, outChunk> buf_;
};

}  // namespace

Decompressor::Decompressor(Output out) : out_(std::move(out)) {}
// Defined here, where Codec is complete and can be deleted.
Decompressor::~Decompressor() = default;
// The codec stays where it is and its pointer moves. zlib and bzip2 need this, since their state
// points back to the stream struct.
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

// On Unknown it succeeds with codec_ still null and head_ kept, so Feed must test codec_
// afterwards.
Result<> Decompressor::start(bool atEnd) {
    format_ = CompressionOf(head_, atEnd);
    switch (format_) {
        case Compression::Unknown: return {};
        case Compression::Plain: codec_ = std::make_unique<PlainCodec>(); break;
        case Compression::Gzip: codec_ = std::make_unique<GzipCodec>(); break;
        case Compression::Xz: codec_ = std::make_unique<XzCodec>(); break;
        case Compression::Bzip2: codec_ = std::make_unique<Bzip2Codec>(); break;
        case Compression::Zstd: codec_ = std::make_unique<ZstdCodec>(); break;
    }
    // Moved to a local and cleared, since a moved-from string has no certain content.
    std::string head = std::move(head_);
    head_.clear();
    return codec_->feed(head, out_);
}

Result<> Decompressor::Feed(std::string_view data) {
    if (data.empty()) return {};
    if (!codec_) {
        // The magic bytes may come split over several chunks.
        constexpr size_t longestMagic = 6;
        // With 4 bytes in head_ and 10 arriving, 2 are taken and 8 stay in data.
        const size_t take = std::min(data.size(), longestMagic - std::min(head_.size(), longestMagic));
        head_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (auto r = start(false); !r) return r;
        // Still undecided means fewer than six bytes so far, so all of data is in head_ and none
        // is lost.
        if (!codec_) return {};
    }
    return codec_->feed(data, out_);
}

Result<> Decompressor::Finish() {
    if (!codec_) {
        // At the end start always picks a codec, so the call below has one.
        if (auto r = start(true); !r) return r;
    }
    return codec_->finish(out_);
}

}  // namespace debcache
