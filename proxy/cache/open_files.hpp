#pragma once
// Cache files an event loop has served lately, kept open: a hit of a file
// served a moment ago costs no path lookup, open and close. Each loop has
// its own, used from its thread only.
//
// A kept descriptor is checked before it is used again: a file that was
// removed or replaced since (its link count is 0) is closed and the path
// opened again, so what is served is always what the directory names now.
// How it is checked is the owner's choice (Check): an fstat(2) at every
// use, or, watched, an inotify watch on each kept file that queues an event
// at a change (a write, a truncation, a new link count or attribute): each
// use first reads the events queued (one read that finds none, usually),
// and only a file with one is looked at again with fstat. Either way, a
// change on disk is seen by every open that follows it, and what a caller
// keeps with a watched file (keepLead) goes with it. Descriptors unused for a while are closed,
// so removing files from the cache frees their space soon, and the number
// kept is bounded by the process's descriptor limit.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxy/error.hpp"
#include "proxy/file_descriptor.hpp"
#include "proxy/loop_affinity.hpp"

namespace debcache {

// What a hit learnt of a kept file's first bytes, kept with its descriptor
// until the file changes: the bytes (all of a small file's), when the
// loop's budget for them had room, and the content type sniffed from them.
struct FileLead {
    std::string bytes;
    bool hasBytes = false;
    std::string contentType;
};

class OpenFiles {
public:
    struct File {
        // Shared with the cache: it stays open while a send uses it, even if
        // the cache lets it go meanwhile.
        std::shared_ptr<const FileDescriptor> fd;
        uint64_t size = 0;
        timespec mtime{};
        // What keepLead gave for this file since it last changed, if any.
        std::shared_ptr<const FileLead> lead;
    };

    enum class Check {
        EachUse,  // fstat at every use
        Watched,  // inotify, and fstat after a change (EachUse where inotify fails)
    };

    // capacity 0 keeps nothing open: every open is a new one.
    OpenFiles(boost::asio::io_context& ioc, size_t capacity, std::chrono::milliseconds idle,
              Check check = Check::EachUse);
    ~OpenFiles();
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

    // Keeps lead with file's descriptor, if it is still the one kept for
    // path: later opens return it until the file changes. Its bytes count
    // against the loop's budget for them (leadBudget); past it, they are
    // dropped and only the type is kept.
    void keepLead(const std::string& path, const File& file, FileLead lead);
    static constexpr size_t leadBudget = 2 << 20;

    // Closes every kept descriptor (those in use stay open until released).
    void clear();
    size_t size() const { return entries_.size(); }
    // Whether kept files are watched (Check::Watched, and inotify works).
    bool watched() const { return notify_.has_value(); }

    // How many descriptors each loop keeps: a small share of the process's
    // descriptor limit, so that connections never run short for them.
    static size_t CapacityFor(size_t loops);

private:
    struct Entry {
        std::string path;
        File file;
        std::chrono::steady_clock::time_point used;
        int watch = -1;       // its inotify watch, or -1: checked at each use
        bool fresh = false;   // watched, and unchanged since its last fstat
        size_t leadBytes = 0; // of file.lead's bytes, counted in leadBytes_
    };
    using List = std::list<Entry>;  // most recently used first

    static Result<File> openNew(const std::string& path, int& err);
    void keep(const std::string& path, const File& file);
    void drop(List::iterator it);
    void forgetLead(Entry& e);
    void armSweep();
    void sweep();
    void armNotify();
    void readNotify();

    size_t capacity_;
    std::chrono::milliseconds idle_;
    List lru_;
    std::unordered_map<std::string, List::iterator> entries_;
    std::unordered_map<int, List::iterator> watches_;
    size_t leadBytes_ = 0;
    boost::asio::steady_timer timer_;
    // The inotify instance of a watched OpenFiles.
    std::optional<boost::asio::posix::stream_descriptor> notify_;
    // The loop that keeps these files, which alone uses them.
    ThreadAffinity affinity_;
    bool sweepArmed_ = false;
};

}  // namespace debcache
