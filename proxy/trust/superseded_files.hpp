#pragma once
// Which files the indexes have superseded: paths that a learned index named
// and that no index's newest version names any more, each with the moment
// it was superseded. A path becomes superseded when an index is read again
// with new content that no longer lists it; it stops being so as soon as
// any remote's newest index names it again (another component, a version
// that came back). Files that an index never named are never here, and a
// table dropped to keep the learned tables within their memory, or
// withdrawn because its index went unread, supersedes nothing: what the
// newest index says is then unknown, not "gone".
//
// The store asks for the list (to evict superseded files first, and to
// delete them once kept long enough); it never sees this room, so the road
// hands it over. The list survives a restart in the file
// "superseded-files" beside "known-files", written whole and renamed.
//
// A path is kept with the remote whose index superseded it: a rule for
// every remote of a list keys its cache files by host as well.
//
// Memory: a path and its time, some 150 bytes an entry; at most
// KnownFiles::maxEntries entries, the longest superseded giving way.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/error.hpp"
#include "proxy/trust/known_files.hpp"

namespace debcache {

inline constexpr const char* supersededFilesPath = "superseded-files";

class SupersededFiles {
public:
    static SupersededFiles& Shared();
    explicit SupersededFiles(const KnownFiles& known) : known_(known) {}

    // old, an index's table, was replaced by newer, the same index read
    // again: what old named and newer does not is superseded from now
    // (seconds since the epoch), unless it already was. Called from
    // KnownFiles::Learn's onReplace, so that a store that sees the new
    // table in force sees the change too.
    void Replaced(const IndexTable& old, const IndexTable& newer, int64_t now);
    // Replaced in two steps, so that the long one can run before the
    // writers' lock of the tables is taken: what old names and newer does
    // not, then those paths of remote superseded from now.
    static std::vector<std::string> Gone(const IndexTable& old, const IndexTable& newer);
    void Mark(const std::string& remote, const std::vector<std::string>& gone, int64_t now);
    // A path superseded in remote's indexes, since when.
    struct Entry {
        std::string remote, path;
        int64_t since = 0;
    };
    // The paths superseded now: those that no remote's table names. Paths
    // named again leave the list.
    std::vector<Entry> List();
    // Called after Replaced superseded something (from the learner's thread).
    void OnChange(std::function<void()> changed);

    // Writes the list to path (removes path when the list is empty).
    Result<> Save(const std::string& path = supersededFilesPath) const;
    // Adds what path holds; a missing file holds nothing.
    Result<> Load(const std::string& path = supersededFilesPath);

private:
    void trimLocked();

    const KnownFiles& known_;
    mutable std::mutex lock_;  // guards since_ and changed_
    std::unordered_map<std::string, int64_t> since_;  // by remote, a tab, the path
    std::function<void()> changed_;
};

}  // namespace debcache
