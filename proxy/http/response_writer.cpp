#include "proxy/http/response_writer.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "proxy/http/sniff.hpp"
#include "proxy/http/socket_io.hpp"
#include "proxy/http/status_text.hpp"
#include "proxy/http_date.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// Bytes held back before the header block goes out; a body that fits and is
// complete when the handler returns is sent with a Content-Length.
constexpr size_t holdBack = 2048;
// A request body left unread is drained up to this size to keep the connection.
constexpr uint64_t maxPostHandlerRead = 256 * 1024;
constexpr size_t sniffLen = 512;

iovec iovOf(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

struct ChunkSize {
    char buf[24];
    size_t len;
    explicit ChunkSize(uint64_t n) {
        auto r = std::to_chars(buf, buf + 16, n, 16);
        r.ptr[0] = '\r';
        r.ptr[1] = '\n';
        len = static_cast<size_t>(r.ptr + 2 - buf);
    }
    std::string_view view() const { return {buf, len}; }
};

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";

}  // namespace

ResponseWriter::ResponseWriter(asio::ip::tcp::socket& sock, const Request& req, BodyInfo body, Drain drain,
                               std::string_view connName)
    : sock_(sock), req_(req), body_(body), drain_(std::move(drain)), connName_(connName) {}

void ResponseWriter::WriteHeader(int code) {
    if (status_ != 0) return;
    status_ = code;
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
        int64_t v = -1;
        auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0)
            contentLength_ = v;
        else
            header_.Del("Content-Length");
    }
}

bool ResponseWriter::bodyAllowed() const {
    int code = status_ == 0 ? 200 : status_;
    return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

Result<> ResponseWriter::countWritten(uint64_t n) {
    if (!bodyAllowed()) return Fail("response status code does not allow body");
    written_ += n;
    if (contentLength_ != -1 && written_ > static_cast<uint64_t>(contentLength_))
        return Fail("wrote more than the declared Content-Length");
    return {};
}

Result<> ResponseWriter::writeFailed(std::error_code ec) {
    failed_ = true;
    if (ec == std::errc::no_message_available)
        failure_ = "unexpected EOF";
    else
        failure_ = "write tcp " + std::string(connName_) + ": " + ErrnoText(ec.value());
    return Fail(failure_);
}

asio::awaitable<Result<>> ResponseWriter::commit(bool handlerDone, std::string_view more) {
    committed_ = true;
    const int code = status_;
    const bool isHead = req_.isHead();
    const bool http11 = req_.atLeast11();
    const bool allowed = bodyAllowed();
    const size_t pLen = pending_.size() + kept_.size() + more.size();

    // The server frames the body itself; no handler header can choose it.
    header_.Del("Transfer-Encoding");

    std::string_view extraLength, extraType, extraConnection, extraEncoding;
    std::array<char, 24> lengthBuf;
    if (handlerDone && allowed && !header_.Has("Content-Length") && (!isHead || pLen > 0)) {
        contentLength_ = static_cast<int64_t>(pLen);
        auto r = std::to_chars(lengthBuf.data(), lengthBuf.data() + lengthBuf.size(), pLen);
        extraLength = std::string_view(lengthBuf.data(), static_cast<size_t>(r.ptr - lengthBuf.data()));
    }
    const bool hasLength = contentLength_ != -1;

    std::string_view reqConnection = req_.header.Get("Connection");
    const bool wants10KeepAlive = !http11 && !body_.faultyFraming && HasToken(reqConnection, "keep-alive");
    const bool wantsClose = body_.faultyFraming || (http11 ? HasToken(reqConnection, "close") : !wants10KeepAlive);
    if (wants10KeepAlive && (isHead || hasLength || !allowed)) {
        if (!header_.Has("Connection")) extraConnection = "keep-alive";
    } else if (!http11 || wantsClose) {
        closeAfter_ = true;
    }
    if (header_.Get("Connection") == "close") closeAfter_ = true;
    // The client still holds back a body it was told to wait with: what
    // follows on the wire is unknown, so the connection cannot be reused.
    if (body_.present && body_.expectContinue) closeAfter_ = true;

    // Read what is left of the request body before answering, so clients
    // that write the whole request before reading do not deadlock.
    if (body_.present && !closeAfter_) {
        bool tooBig = false;
        if (body_.contentLength && *body_.contentLength >= maxPostHandlerRead) {
            tooBig = true;
        } else {
            switch (co_await drain_(maxPostHandlerRead)) {
                case DrainResult::Consumed: break;
                case DrainResult::TooBig: tooBig = true; break;
                case DrainResult::Failed: closeAfter_ = true; break;
            }
        }
        if (tooBig) {
            closeAfter_ = true;
            bodyTooBig_ = true;
            header_.Del("Connection");
            extraConnection = "close";
        }
    }

    std::string sniffBuf;
    if (allowed) {
        if (header_.Get("Content-Encoding").empty() && !header_.Has("Content-Type") && pLen > 0) {
            if (!knownType_.empty()) {
                extraType = knownType_;
            } else {
                std::string_view sniff = kept_.empty() ? std::string_view(pending_) : kept_;
                if (sniff.size() < sniffLen && !more.empty()) {
                    sniffBuf.assign(sniff);
                    sniffBuf.append(more.substr(0, sniffLen - sniff.size()));
                    sniff = sniffBuf;
                }
                extraType = DetectContentType(sniff.substr(0, sniffLen));
            }
        }
    } else {
        if (code == 304) header_.Del("Content-Type");
        header_.Del("Content-Length");
    }

    if (isHead || !allowed || code == 204) {
        noBody_ = true;
    } else if (hasLength) {
        // identity body of the declared length
    } else if (http11) {
        chunking_ = true;
        extraEncoding = "chunked";
    } else {
        closeAfter_ = true;
    }
    if (chunking_) header_.Del("Content-Length");

    if (closeAfter_ && !HasToken(header_.Get("Connection"), "close")) {
        header_.Del("Connection");
        if (http11) extraConnection = "close";
    }

    // One allocation for the usual header block, which the status line
    // alone would pass the string's inline room with.
    head_.clear();
    head_.reserve(256);
    AppendStatusLine(head_, http11, code);
    for (const auto& [name, values] : header_) {
        for (const auto& v : values) {
            head_.append(name).append(": ");
            size_t at = head_.size();
            head_.append(TrimBlanks(v));
            for (size_t i = at; i < head_.size(); ++i)
                if (head_[i] == '\r' || head_[i] == '\n') head_[i] = ' ';
            head_.append(crlf);
        }
    }
    if (!header_.Has("Date")) head_.append("Date: ").append(HttpDateNow()).append(crlf);
    if (!extraLength.empty()) head_.append("Content-Length: ").append(extraLength).append(crlf);
    if (!extraType.empty()) head_.append("Content-Type: ").append(extraType).append(crlf);
    if (!extraConnection.empty()) head_.append("Connection: ").append(extraConnection).append(crlf);
    if (!extraEncoding.empty()) head_.append("Transfer-Encoding: ").append(extraEncoding).append(crlf);
    head_.append(crlf);
    co_return Result<>{};
}

asio::awaitable<Result<>> ResponseWriter::sendBody(std::span<const std::string_view> data, int flags,
                                                   std::string_view after) {
    // Header block, the rest of an open chunk, chunk size, held-back bytes,
    // the pieces, chunk end, after.
    std::array<iovec, maxPieces + 8> iov;
    size_t k = 0;
    if (!head_.empty()) iov[k++] = iovOf(head_);
    uint64_t n = pending_.size() + kept_.size();
    for (auto d : data) n += d.size();
    std::optional<ChunkSize> size;
    if (!noBody_ && n > 0) {
        size_t first = 0;  // the first piece not yet placed, and how much of it is
        size_t firstOff = 0;
        if (chunking_ && openChunk_ > 0) {
            // The bytes owed to the open chunk go first, as they are (only
            // body pieces can be owed: held-back bytes precede any chunk).
            uint64_t inData = 0;
            for (auto d : data) inData += d.size();
            const uint64_t owed = std::min<uint64_t>(openChunk_, inData);
            uint64_t left = owed;
            while (left > 0) {
                std::string_view d = data[first];
                size_t take = static_cast<size_t>(std::min<uint64_t>(left, d.size()));
                if (take > 0) iov[k++] = iovOf(d.substr(0, take));
                left -= take;
                if (take == d.size()) {
                    ++first;
                } else {
                    firstOff = take;
                }
            }
            openChunk_ -= owed;
            n -= owed;
            if (openChunk_ == 0) iov[k++] = iovOf(crlf);
        }
        if (n > 0) {
            if (chunking_) {
                size.emplace(n);
                iov[k++] = iovOf(size->view());
            }
            if (!pending_.empty()) iov[k++] = iovOf(pending_);
            if (!kept_.empty()) iov[k++] = iovOf(kept_);
            for (size_t i = first; i < data.size(); ++i) {
                std::string_view d = i == first ? data[i].substr(firstOff) : data[i];
                if (!d.empty()) iov[k++] = iovOf(d);
            }
            if (chunking_) iov[k++] = iovOf(crlf);
        }
    }
    if (!after.empty()) iov[k++] = iovOf(after);
    if (k == 0) co_return Result<>{};
    auto ec = co_await SendAll(sock_, std::span(iov.data(), k), flags, &lastSend_);
    head_.clear();
    pending_.clear();
    kept_ = {};
    if (ec) co_return writeFailed(ec);
    co_return Result<>{};
}

asio::awaitable<Result<>> ResponseWriter::Write(std::string_view data) {
    co_return co_await WriteV(std::span<const std::string_view>(&data, 1));
}

asio::awaitable<Result<>> ResponseWriter::WriteV(std::span<const std::string_view> pieces) {
    if (failed_) co_return Fail(failure_);
    if (status_ == 0) WriteHeader(200);
    uint64_t total = 0;
    for (auto p : pieces) total += p.size();
    if (total == 0) co_return Result<>{};
    if (auto r = countWritten(total); !r) co_return r;
    if (!committed_) {
        if (pending_.size() + total <= holdBack) {
            for (auto p : pieces) pending_.append(p);
            co_return Result<>{};
        }
        // The type is sniffed from the first bytes of the body.
        std::string start;
        for (auto p : pieces) {
            if (pending_.size() + start.size() >= sniffLen) break;
            start.append(p.substr(0, sniffLen - pending_.size() - start.size()));
        }
        co_await commit(false, start);
    }
    if (noBody_) {
        pending_.clear();
        co_return Result<>{};  // HEAD: the body is swallowed, the header block waits for finish
    }
    std::vector<std::string_view> allButFinal;
    if (holdFinal_ && !finalHeld_ && contentLength_ != -1 && written_ == static_cast<uint64_t>(contentLength_)) {
        // These pieces end the body: its last byte waits (see HoldFinalByte).
        allButFinal.assign(pieces.begin(), pieces.end());
        while (allButFinal.back().empty()) allButFinal.pop_back();
        finalByte_ = allButFinal.back().back();
        allButFinal.back().remove_suffix(1);
        finalHeld_ = true;
        --written_;
        pieces = allButFinal;
    }
    // Each frame carries as many pieces as one system call takes here.
    while (pieces.size() > maxPieces) {
        if (auto r = co_await sendBody(pieces.subspan(0, maxPieces), 0, {}); !r) co_return r;
        pieces = pieces.subspan(maxPieces);
    }
    co_return co_await sendBody(pieces, 0, {});
}

asio::awaitable<Result<>> ResponseWriter::Flush() {
    if (failed_) co_return Fail(failure_);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) co_await commit(false, {});
    co_return Result<>{};
}

asio::awaitable<Result<>> ResponseWriter::WriteLast(std::string data) {
    if (failed_) co_return Fail(failure_);
    if (status_ == 0) WriteHeader(200);
    if (auto r = countWritten(data.size()); !data.empty() && !r) co_return r;
    if (committed_) {
        std::string_view view = data;
        co_return co_await sendBody(std::span<const std::string_view>(&view, 1), 0, {});
    }
    if (pending_.empty())
        pending_ = std::move(data);
    else
        pending_.append(data);
    co_await commit(false, {});
    co_return Result<>{};
}

asio::awaitable<Result<>> ResponseWriter::WriteLastKept(std::string_view data) {
    if (committed_ || !pending_.empty()) co_return co_await WriteLast(std::string(data));
    if (failed_) co_return Fail(failure_);
    if (status_ == 0) WriteHeader(200);
    if (auto r = countWritten(data.size()); !data.empty() && !r) co_return r;
    kept_ = data;
    co_await commit(false, {});
    co_return Result<>{};
}

Result<size_t> ResponseWriter::TrySendNow(std::span<const std::string_view> pieces) {
    if (failed_) return Fail(failure_);
    if (!committed_ || noBody_ || cutOff_ || !head_.empty() || !pending_.empty() || !kept_.empty() || openChunk_ > 0)
        return 0;
    // Chunk size, the pieces, chunk end.
    std::array<iovec, maxPieces + 2> iov;
    size_t k = chunking_ ? 1 : 0;
    uint64_t total = 0;
    for (auto p : pieces) {
        if (k == maxPieces) break;
        if (p.empty()) continue;
        iov[k++] = iovOf(p);
        total += p.size();
    }
    if (total == 0) return 0;
    // More than the declared length is left to the usual path to refuse.
    if (contentLength_ != -1 && written_ + total > static_cast<uint64_t>(contentLength_)) return 0;
    if (holdFinal_ && contentLength_ != -1 && written_ + total == static_cast<uint64_t>(contentLength_)) {
        // The body's last byte waits (see HoldFinalByte).
        if (total == 1) return 0;
        --iov[k - 1].iov_len;
        --total;
    }
    ChunkSize size(total);
    if (chunking_) {
        iov[0] = iovOf(size.view());
        iov[k++] = iovOf(crlf);
    }
    auto sent = SendNow(sock_.native_handle(), std::span(iov.data(), k));
    if (!sent) return std::unexpected(writeFailed(sent.error()).error());
    uint64_t taken = *sent;
    if (chunking_ && taken > 0) {
        // A frame the socket took in part: what it still owes goes first
        // the next time (the rest of the size line or of the chunk end is
        // kept here; owed body bytes are the caller's to write).
        const uint64_t sizeLen = size.view().size();
        if (taken < sizeLen) {
            head_.assign(size.view().substr(taken));
            openChunk_ = total;
            taken = 0;
        } else if (taken < sizeLen + total) {
            taken -= sizeLen;
            openChunk_ = total - taken;
        } else {
            const uint64_t endSent = taken - sizeLen - total;
            if (endSent < crlf.size()) head_.assign(crlf.substr(endSent));
            taken = total;
        }
    }
    written_ += taken;
    return taken;
}

asio::awaitable<Result<>> ResponseWriter::SendFile(int fd, uint64_t offset, uint64_t count, std::string_view lead) {
    if (failed_) co_return Fail(failure_);
    if (status_ == 0) WriteHeader(200);
    if (count == 0) co_return co_await Write(lead);
    if (auto r = countWritten(lead.size() + count); !r) co_return r;
    if (!committed_) co_await commit(false, lead);
    if (noBody_) {
        pending_.clear();
        co_return Result<>{};
    }
    // Header block, held-back bytes, lead and the chunk header go out in one
    // system call, flagged so the kernel packs them with the file's first bytes.
    ChunkSize size(count);
    const std::string_view leadPieces[1] = {lead};
    if (auto r = co_await sendBody(lead.empty() ? std::span<const std::string_view>() : std::span(leadPieces), MSG_MORE,
                                   chunking_ ? size.view() : std::string_view());
        !r)
        co_return r;
    if (auto ec = co_await SendFileAll(sock_, fd, offset, count, &lastSend_)) co_return writeFailed(ec);
    if (chunking_) head_.assign(crlf);  // ends the chunk, sent with what comes next
    co_return Result<>{};
}

asio::awaitable<Result<>> ResponseWriter::ReleaseFinalByte() {
    if (failed_) co_return Fail(failure_);
    if (!finalHeld_) co_return Result<>{};
    finalHeld_ = false;
    ++written_;
    const std::string_view byte(&finalByte_, 1);
    co_return co_await sendBody(std::span(&byte, 1), 0, {});
}

asio::awaitable<void> ResponseWriter::finish() {
    if (failed_ || abandoned_) co_return;
    if (status_ == 0) WriteHeader(200);
    // A chunk still owed bytes, or the final byte is still kept back: the
    // body stopped short and must not look complete either.
    if (cutOff_ || openChunk_ > 0 || finalHeld_) {
        closeAfter_ = true;
        if (!committed_) co_await commit(false, {});
        if (noBody_) {
            pending_.clear();
            kept_ = {};
        }
        co_await sendBody({}, 0, {});
        co_return;
    }
    if (!committed_) co_await commit(true, {});
    if (noBody_) {
        pending_.clear();
        kept_ = {};
    }
    co_await sendBody({}, 0, chunking_ ? lastChunk : std::string_view());
    // A body shorter than its declared length leaves the client waiting for
    // bytes that never come; only closing the connection ends the answer.
    if (!req_.isHead() && contentLength_ != -1 && bodyAllowed() && written_ != static_cast<uint64_t>(contentLength_))
        closeAfter_ = true;
}

}  // namespace debcache
