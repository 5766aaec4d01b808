#pragma once
// Cache files an event loop has served lately, kept open: a hit of a file
// served a moment ago costs one fstat(2) instead of a path lookup, an open
// and a close. Each loop has its own, used from its thread only.
//
// A kept descriptor is checked on every use: a file that was removed or
// replaced since (its link count is 0) is closed and the path opened again,
// so what is served is always what the directory names now. Descriptors
// unused for a while are closed, so removing files from the cache frees
// their space soon, and the number kept is bounded by the process's
// descriptor limit.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "proxy/error.hpp"
#include "proxy/file_descriptor.hpp"
#include "proxy/loop_affinity.hpp"

namespace debcache {

class OpenFiles {
public:
    struct File {
        // Shared with the cache: it stays open while a send uses it, even if
        // the cache lets it go meanwhile.
        std::shared_ptr<const FileDescriptor> fd;
        uint64_t size = 0;
        timespec mtime{};
    };

    // capacity 0 keeps nothing open: every open is a new one.
    OpenFiles(boost::asio::io_context& ioc, size_t capacity, std::chrono::milliseconds idle);
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // The file at path, read-only, its size and modification time. Errors
    // read "open PATH: <errno text>" or "stat PATH: <errno text>"; err (if
    // given) receives the error's number. Only a regular file is opened: a
    // symbolic link is never followed, and a FIFO or a device never waited
    // for ("open PATH: a FIFO, not a regular file", err notRegular).
    Result<File> open(const std::string& path, int* err = nullptr);
    static constexpr int notRegular = -1;

    // The same for a caller with no loop: a descriptor of its own.
    static Result<File> OpenOnce(const std::string& path, int* err = nullptr);

    // Closes every kept descriptor (those in use stay open until released).
    void clear();
    size_t size() const { return entries_.size(); }

    // How many descriptors each loop keeps: a small share of the process's
    // descriptor limit, so that connections never run short for them.
    static size_t CapacityFor(size_t loops);

private:
    struct Entry {
        std::string path;
        std::shared_ptr<const FileDescriptor> fd;
        std::chrono::steady_clock::time_point used;
    };
    using List = std::list<Entry>;  // most recently used first

    static Result<File> openNew(const std::string& path, int& err);
    void keep(const std::string& path, std::shared_ptr<const FileDescriptor> fd);
    void drop(List::iterator it);
    void armSweep();
    void sweep();

    size_t capacity_;
    std::chrono::milliseconds idle_;
    List lru_;
    std::unordered_map<std::string, List::iterator> entries_;
    boost::asio::steady_timer timer_;
    // The loop that keeps these files, which alone uses them.
    ThreadAffinity affinity_;
    bool sweepArmed_ = false;
};

}  // namespace debcache
