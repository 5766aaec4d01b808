#pragma once
// What became of one request, as a value: the status its client got, what
// became of a body meant for the cache, and the failure with its class, set
// where the failure happened. The access log and the metrics both read it,
// so neither has to read a message's text back.

#include <cstdint>
#include <optional>
#include <string>

namespace debcache {

// How a request was served.
enum class RequestMode : uint8_t { Hit, Miss, Pass };
inline constexpr size_t requestModes = 3;

// Why a request failed, by class.
enum class FailureCause : uint8_t {
    RemoteUnreachable,  // no answer from the remote: name, connection, protocol
    RemoteStatus,       // the remote answered 5xx, or with a status no status line can carry
    RemoteCut,          // the remote's body broke off
    BadBody,            // the remote's body is not what its by-hash name says
    ClientGone,         // the client went away before it had the whole answer
    Disk,               // a cache file could not be opened, created, read or written
    Other,
};
inline constexpr size_t failureCauses = 7;

// Why a miss answered 200 was not stored.
enum class NotStoredReason : uint8_t {
    RemoteCut,        // the remote's body broke off
    ClientsGone,      // the client, or every client of a shared download, went away
    Disk,             // the file could not be created, written or put in place
    ContentEncoding,  // the remote sent the body encoded
    DigestMismatch,   // the body is not the one its by-hash name or the repository's index says
    Query,            // the request had a query, so the path does not name the body
    TransferCoding,   // the remote sent the body in transfer codings besides chunked
    Private,          // the answer is meant for its own client only (see private_answer.hpp)
};
inline constexpr size_t notStoredReasons = 8;

// Why a body being stored was not, from the class of what stopped it.
constexpr NotStoredReason NotStoredFor(FailureCause cause) {
    switch (cause) {
        case FailureCause::ClientGone: return NotStoredReason::ClientsGone;
        case FailureCause::Disk: return NotStoredReason::Disk;
        case FailureCause::BadBody: return NotStoredReason::DigestMismatch;
        default: return NotStoredReason::RemoteCut;
    }
}

// What became of a body that was meant for the cache.
struct StoreResult {
    static StoreResult NotStored(NotStoredReason why) {
        StoreResult r;
        r.notStored = why;
        return r;
    }
    bool stored = false;
    uint64_t bytes = 0;                       // stored: the body's size
    std::optional<uint64_t> replaced;         // stored: the size of the older file it replaced
    std::optional<NotStoredReason> notStored;  // not stored: why
    // An index that passed complete, or a stored body, that the learner of
    // indexes will not read: its queue was full, or no copy could be kept.
    bool indexDropped = false;
};

struct RequestOutcome {
    RequestMode mode = RequestMode::Miss;
    // The status the client got; 0 when none could be sent and the
    // connection just ended.
    int status = 0;
    // The end of the access-log line when it says more than the status:
    // the failure's message, or why a whole body was not stored.
    std::string note;
    // Set where the request failed; empty for an answer that reached its
    // client whole (a relayed 304 or 404 included).
    std::optional<FailureCause> failure;
    // The request's own store, if it tried one (a herd's fill counts its
    // own, once for all its clients).
    StoreResult store;
    // The miss joined another's download.
    bool joinedHerd = false;

    // A failure before or during the answer: its class and message.
    void Fail(FailureCause cause, std::string message) {
        failure = cause;
        note = std::move(message);
    }
    // The end of the access-log line.
    std::string LogEnd() const { return note.empty() ? std::to_string(status) : note; }
};

}  // namespace debcache
