#pragma once
// Digests of a body while it is written into its cache file, taken off the
// event loops. The loop that writes the file only says how far it has
// grown; a thread of a small pool reads the new bytes back (from the page
// cache, where the write just put them) and hashes them. So the hashing
// runs beside the relay instead of adding to the loop's work on every
// chunk, and at the end of the body Finish waits on the loop, without
// blocking it, for the digests of the whole.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "proxy/cache/digest.hpp"
#include "proxy/error.hpp"

namespace debcache {

class BodyHasher {
public:
    // For the file at fd, which the hasher duplicates (the file may close
    // before the hasher is done), in each of kinds, for the loop of ioc.
    // Without a loop (ioc null) Finish hashes the file itself.
    BodyHasher(boost::asio::io_context* ioc, int fd, std::vector<DigestKind> kinds);
    // Abandons what is left to hash.
    ~BodyHasher();
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    // The file holds bytes more.
    void Grew(uint64_t bytes);
    // The digests of everything the file grew by, in the order of kinds.
    // Errors read "read: <errno text>".
    boost::asio::awaitable<Result<std::vector<Digest>>> Finish();

    struct Job;

private:
    void grewBy(uint64_t bytes);
    std::shared_ptr<Job> job_;
};

}  // namespace debcache
