#pragma once
// The answer to one request. The handler fills the header map, records a
// status, and writes the body; the writer decides the framing the way an
// HTTP/1.x server must:
//  - the first 2048 bytes are held back, so a body that is complete before
//    the handler returns gets a Content-Length, anything longer is chunked
//    (HTTP/1.1) or ends with the connection (HTTP/1.0);
//  - Date, a sniffed Content-Type and the Connection header are added when
//    the header block goes out;
//  - a HEAD answer carries the headers only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/header.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/socket_io.hpp"

namespace debcache {

// What became of a request body that the handler left unread.
enum class DrainResult { Consumed, TooBig, Failed };

class ResponseWriter {
public:
    // Body pieces sent in one system call; TrySendNow takes from no more.
    static constexpr size_t maxPieces = 8;

    // Reads and discards the rest of the request body, up to limit bytes.
    using Drain = std::function<boost::asio::awaitable<DrainResult>(uint64_t limit)>;

    struct BodyInfo {
        bool present = false;                  // Content-Length > 0 or chunked
        std::optional<uint64_t> contentLength;
        bool expectContinue = false;           // the client waits for 100 Continue that never comes
        // The request's framing cannot be trusted (an HTTP/1.0 request with
        // Transfer-Encoding): the connection ends after the answer.
        bool faultyFraming = false;
    };

    // connName outlives the writer (the connection's, for error texts).
    ResponseWriter(boost::asio::ip::tcp::socket& sock, const Request& req, BodyInfo body, Drain drain,
                   std::string_view connName);

    Header& header() { return header_; }

    // Records the status; only the first call counts. Nothing is sent yet.
    void WriteHeader(int code);

    boost::asio::awaitable<Result<>> Write(std::string_view data);
    // Several pieces of the body in order, sent together.
    boost::asio::awaitable<Result<>> WriteV(std::span<const std::string_view> pieces);
    // Fixes the header block now, without a length; held-back bytes go out
    // with whatever is written next or at the end.
    boost::asio::awaitable<Result<>> Flush();
    // The whole rest of the body, when it is small: like Write then Flush,
    // but header block, body and end of body later leave in one system call.
    boost::asio::awaitable<Result<>> WriteLast(std::string data);
    // The same for bytes that stay unchanged until finish returns (Keep
    // can hold their owner): they are sent from where they are, never copied.
    boost::asio::awaitable<Result<>> WriteLastKept(std::string_view data);
    // The type a sniff of the body's first bytes gives, found by the caller
    // and alive until finish returns: where the writer would sniff the
    // body, it uses this instead.
    void KnownContentType(std::string_view type) { knownType_ = type; }
    // Holds owner until the writer is gone: what views handed to it point into.
    void Keep(std::shared_ptr<const void> owner) { keptOwner_ = std::move(owner); }
    // Sends what the socket takes of the pieces right now, without waiting,
    // as one frame of the body, and returns how many of their bytes that was.
    // Takes nothing (0) before the header block is out or while an earlier
    // frame is unfinished; the caller then writes the rest the usual way.
    Result<size_t> TrySendNow(std::span<const std::string_view> pieces);
    // From now on the last byte of a body of declared length is kept back,
    // on every path, until ReleaseFinalByte: a client knows such a body is
    // complete from that byte. An answer that ends with it still held is
    // never framed as complete.
    void HoldFinalByte() { holdFinal_ = true; }
    // Sends the byte kept back, if any.
    boost::asio::awaitable<Result<>> ReleaseFinalByte();
    // Sends lead (body bytes the caller already holds) and then count bytes
    // of fd from offset, zero-copy, inside the body framing.
    boost::asio::awaitable<Result<>> SendFile(int fd, uint64_t offset, uint64_t count, std::string_view lead = {});

    // Called by the server once the handler returned: completes the answer.
    boost::asio::awaitable<void> finish();

    // Ends the connection without an answer (a status that cannot be sent).
    void abandon() { abandoned_ = true; }
    // The body could not be relayed in full: what was written goes out, but
    // the answer is never framed as complete (no last chunk, no length of
    // our own), and the connection closes, so the client can tell.
    void cutOff() { cutOff_ = true; }

    // Body bytes handed over for the client so far (none for HEAD, whose
    // body is never sent).
    uint64_t bodyBytes() const { return req_.isHead() ? 0 : written_; }
    // A write to the client failed: it went away, or its network did.
    bool clientGone() const { return failed_; }

    // Whether the connection can carry another request after this answer.
    bool keepAlive() const { return !closeAfter_ && !failed_ && !abandoned_; }
    bool closesBecauseBodyTooBig() const { return bodyTooBig_; }
    // Just before the last system call that sent bytes of this answer (the
    // epoch when none went out): the connection is idle from then on.
    SendStamp lastSend() const { return lastSend_; }

private:
    // Fixes the header block; more is body data about to follow pending_.
    boost::asio::awaitable<Result<>> commit(bool handlerDone, std::string_view more);
    // Sends the unsent header block, pending_ and data as one frame, then after.
    boost::asio::awaitable<Result<>> sendBody(std::span<const std::string_view> data, int flags,
                                              std::string_view after);
    Result<> countWritten(uint64_t n);
    Result<> writeFailed(std::error_code ec);
    bool bodyAllowed() const;

    boost::asio::ip::tcp::socket& sock_;
    const Request& req_;
    BodyInfo body_;
    Drain drain_;
    std::string_view connName_;  // "127.0.0.1:3142->127.0.0.1:40000", for error texts

    Header header_;
    int status_ = 0;
    int64_t contentLength_ = -1;  // declared by the handler's Content-Length
    uint64_t written_ = 0;
    SendStamp lastSend_{};
    std::string pending_;         // body bytes held back before the header block
    std::string_view kept_;       // the same, kept by the caller (WriteLastKept); never both
    std::string_view knownType_;
    std::shared_ptr<const void> keptOwner_;
    std::string head_;            // header block (and framing) not yet sent
    uint64_t openChunk_ = 0;      // body bytes still owed to a chunk whose size line is out
    bool holdFinal_ = false;
    bool finalHeld_ = false;      // finalByte_ is kept back (not counted in written_)
    char finalByte_ = 0;
    bool committed_ = false;
    bool chunking_ = false;
    bool noBody_ = false;         // HEAD, or a status without body
    bool closeAfter_ = false;
    bool bodyTooBig_ = false;
    bool failed_ = false;
    bool abandoned_ = false;
    bool cutOff_ = false;
    std::string failure_;
};

}  // namespace debcache
