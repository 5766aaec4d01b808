#pragma once
// A body on its way into its cache file, written and hashed off the event
// loops. The loop that relays the body copies each piece into a buffer of
// its own and goes on; pool threads write the full buffers into the file
// and hash them in order, from memory, each buffer right after its write,
// while its bytes are still in the cache: on the thread that wrote it
// while one thread keeps up. A second thread joins a body only while the
// first falls behind the loop, and writes the next buffers while the other
// hashes. So the
// loop's share of a stored miss is the receive, the copy and the send: the
// file system's part of a write (allocating the pages and the blocks)
// costs more than either, and runs beside them, as does the hashing.
//
// At most a few buffers are in flight for a body: a loop whose body is
// ahead of the disk waits for room (Full, Room) before it reads on, which
// holds the remote back as a slow client does. It waits until half of them
// are free, so that each wait (a pause of the transfer, a wake of the loop)
// moves several buffers.
//
// Why a copy at all: libcurl hands a body over in pieces of at most 16 KiB,
// and its buffer is read into again before the next one. A write into the
// file for each piece (as many system calls as pieces) costs far more than
// the copy into a buffer of 512 KiB, and so does a mapping of the file to
// hash what was written from the page cache.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/digest.hpp"
#include "proxy/error.hpp"

namespace debcache {

class BodyWriter {
public:
    // The bytes of a buffer, and how many buffers may be in flight.
    static constexpr size_t bufferSize = 512 * 1024;
    static constexpr size_t maxInFlight = 8;

    // Called on a pool thread after each write, with the bytes the file
    // grew by; calls come one at a time, in the order of the body, and
    // none after the writer is destroyed.
    using Written = std::function<void(uint64_t)>;
    // Called on a pool thread before each write, with the bytes it is
    // about to add: room for them under the cache's cap. A failure stops
    // the writing with it.
    using Reserve = std::function<Result<>(uint64_t)>;

    // For the file at fd (duplicated: the pool may still be writing when
    // the file's owner closes it), named path in error texts, hashed in each
    // of kinds, for the loop of ioc. Without a loop (ioc null) every write
    // and every digest is made at once by the caller.
    BodyWriter(boost::asio::io_context* ioc, int fd, std::string path, std::vector<DigestKind> kinds,
               Written written = {}, Reserve reserve = {});
    // Abandons whatever is left to write and to hash.
    ~BodyWriter();
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    // Takes the pieces (copied), for the file at its current end. Always
    // takes them, even when Full: the caller checks that before it reads
    // more. Fails with the first failure to write ("write PATH: <errno
    // text>"), marked noRoom when the file system is full.
    Result<> Stage(std::span<const std::string_view> pieces);
    // Sends what is staged on its way now, without waiting for a full
    // buffer: the relay has nothing more for the moment, and a reader of
    // the file must not wait for bytes that are only held back.
    void Flush() { submit(); }
    // Whether as many buffers as may be are in flight.
    bool Full() const;
    // Returns once at most half the buffers are in flight, or the writing
    // failed.
    boost::asio::awaitable<void> Room();
    // After a failure to write: the offset of the first byte that is not in
    // the file, and every byte taken from there on, appended to out, so
    // that the body can go on to its readers another way. Bytes past the
    // offset that a failed write left in the file are not counted.
    uint64_t Unwritten(std::string& out);
    // Writes what is staged, and waits until all of it is in the file and
    // hashed: the digests of the whole body, in the order of kinds.
    boost::asio::awaitable<Result<std::vector<Digest>>> Finish();

    struct Job;

private:
    void submit();

    std::shared_ptr<Job> job_;
    std::unique_ptr<char[]> current_;  // the buffer being filled, if any
    size_t currentLen_ = 0;
    uint64_t staged_ = 0;  // bytes taken so far
};

}  // namespace debcache
