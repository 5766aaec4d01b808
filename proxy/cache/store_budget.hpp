#pragma once
// The store's accounting under a cap (DEBCACHE_CACHE_MAX): the bytes of the
// files in cache/, and of the stores in flight, never pass the cap. A store
// reserves room as its body grows, before each write into its file; when
// the reservation would pass the cap, files give way first, in the order of
// EvictionOrder, so the cache never stands above the cap, not even for a
// moment (an eviction made afterwards, by a manager that runs behind, would
// overshoot).
//
// The sizes come from the start-up scan, then from the store's own
// accounting: a publish adds its file, an eviction takes one away, and a
// file found gone (removed by hand) leaves the accounting with Gone.
//
// A free-space floor (DEBCACHE_MIN_FREE) works the same way: before each
// write, the file system's free space (statvfs: f_bavail × f_frsize, so
// what other programs write counts) must stay at least the floor once the
// write is made, and files give way until it does. A file that a reader
// still holds open frees its blocks only when it is closed, so the floor
// may be passed for that long.
//
// An eviction takes the key out of every proxy's index first (so the next
// request is a miss), then unlinks the file, without any lock held: a
// client that holds the file open still reads it whole. Evictions run on the
// thread that reserves, a writer of the pool, never an event loop.
//
// Superseded files (that a learned index named and that no index's newest
// version names any more) go first, the longest superseded first. What is
// superseded comes from whoever knows the indexes (SetSupersededList); the
// budget asks again when told that it changed, and at every sweep. With
// DEBCACHE_KEEP_SUPERSEDED, a sweep also deletes each superseded file
// once the duration has passed both since it was superseded and since its
// last hit, every tenth of the duration (at most once a second, at least
// every ten minutes), on the budget's own thread.
//
// The last good copies of index paths (IndexCopies, in a directory of
// their own beside cache/) count under the cap and the floor as well, in a
// group of their own that gives way only once every cache file is gone,
// the least recently written copy first: they are what answers when the
// mirror is down. A copy reserves its bytes as it is written, as a store
// does, and counts under its key once in place, in place of the copy it
// replaced. Putting a copy in place and removing one (an eviction, a drop)
// take a lock of their own, never the budget's, so that an eviction never
// removes a newer copy that took the name meanwhile.
//
// Hits touch the order in memory only; a thread of its own writes the times
// of the last hits back as the files' access times, in batches, so that
// the order survives a restart (the scan reads them back).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "proxy/cache/eviction_order.hpp"
#include "proxy/error.hpp"
#include "proxy/stamped_queues.hpp"

namespace debcache {

// A cache file the start-up scan found.
struct ScannedFile {
    std::string key;
    uint64_t size = 0;
    int64_t lastUse = 0;  // the later of its access and modification times, in seconds
};

class StoreBudget {
public:
    static StoreBudget& Shared();
    // A budget over the cache directory dir; Shared's is "cache".
    explicit StoreBudget(std::string dir);
    ~StoreBudget();
    StoreBudget(const StoreBudget&) = delete;
    StoreBudget& operator=(const StoreBudget&) = delete;

    // Before any store: the cap in bytes. Unset (0) keeps the cache
    // unbounded, and the budget does nothing.
    void SetCap(uint64_t bytes);
    uint64_t cap() const { return cap_; }
    // Before any store: the floor, as bytes or as a percentage of the file
    // system's size (f_blocks × f_frsize).
    struct Floor {
        uint64_t bytes = 0;
        int percent = -1;  // 0 to 99; -1: bytes
    };
    void SetMinFree(Floor floor);
    // Before any store, and before SetCap and SetMinFree (the budget's
    // thread reads it): superseded files are deleted once keep has passed
    // since they were superseded and since their last hit.
    void SetKeepSuperseded(std::chrono::seconds keep);
    std::chrono::seconds keepSuperseded() const { return keep_; }
    // Whether a cap, a floor or a time to keep superseded files is set:
    // without any the budget does nothing, and the cache is never pruned.
    bool bounded() const { return cap_ > 0 || floorSet_ || keep_.count() > 0; }

    // The cache keys superseded now, each with since when (seconds since
    // the epoch). Set once, before any store; called off the event loops,
    // never under the budget's lock.
    using SupersededList = std::function<std::vector<std::pair<std::string, int64_t>>()>;
    void SetSupersededList(SupersededList list);
    // What is superseded changed (an index was learned): the budget asks
    // again soon, on its own thread.
    void SupersededChanged();
    // Asks what is superseded, marks it in the order, and under
    // DEBCACHE_KEEP_SUPERSEDED deletes what has been kept long enough (the
    // budget's thread does so at every sweep).
    void Sweep();
    // How often the sweep runs.
    std::chrono::seconds sweepEvery() const;

    // The files the start-up scan found. Only the first call counts: every
    // rule scans the one directory.
    void Adopt(std::vector<ScannedFile> files);
    // The copies' directory and the copies the start-up scan found there
    // (IndexCopies::Prepare), each with the time it was written.
    void AdoptCopies(std::string dir, std::vector<ScannedFile> copies);
    // Tells an index that key is evicted, before its file goes. Each proxy
    // adds one; they live as long as the process.
    void AddIndex(std::function<void(const std::string& key)> forget);

    // A hit of key: no system call, and no lock but in the hit that finds
    // its loop's queue of hits full, once in some thousands.
    void Touch(const std::string& key);
    // key's file is gone (removed by hand): its bytes no longer count.
    void Gone(const std::string& key);
    // Removes key's copy, and its bytes from the count (a 404 dropped it).
    void DropCopy(const std::string& key);
    // key's copy was not found: if it is indeed missing (removed by hand),
    // its bytes no longer count.
    void CopyGone(const std::string& key);

    // The room one store holds, shared between its file's writer and the
    // pool thread that writes; what is not published goes back when the
    // last holder lets go.
    class Reservation {
    public:
        explicit Reservation(StoreBudget& budget) : budget_(budget) {}
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        // Room for n more bytes of the store, evicting first what must go.
        // Fails (noRoom) when the store itself would be larger than the cap,
        // or the stores in flight hold all of it. path names the file in the
        // error's text.
        Result<> Grow(uint64_t n, const std::string& path);
        // The store is in place under key, size bytes: its file counts from
        // now on, and the room it held goes back.
        void Published(const std::string& key, uint64_t size);
        // Renames the copy written at temp (size bytes in all) into the
        // copies' directory as key's: it counts from then on, the copy it
        // replaced no longer does, and the room it held goes back.
        Result<> PlaceCopy(const std::string& temp, const std::string& key, uint64_t size);
        // The store will be length bytes in all (its Content-Length): once
        // it has to evict, the rest of its room is made ahead of it, off
        // its path, rather than a buffer at a time before each write.
        void Expect(uint64_t length);

    private:
        friend class StoreBudget;
        // With the budget's mutex: n more bytes are held, and owe that much
        // less of the room asked ahead; gone drops the rest.
        void heldMoreLocked(uint64_t n);
        void oweNothingLocked();

        StoreBudget& budget_;
        // Guarded by the budget's mutex.
        uint64_t held_ = 0;
        uint64_t expected_ = 0;  // 0: unknown
        uint64_t owed_ = 0;      // of the room asked ahead, what this store will still take
        std::string key_;        // once published
    };
    // A reservation for a new store, or nullptr when unbounded.
    std::shared_ptr<Reservation> Reserve();
    // Whether a body of length bytes cannot be stored at all.
    bool TooLarge(uint64_t length) const { return cap_ > 0 && length > cap_; }

    // Whether n more bytes of a file that is not the cache's (a spool of
    // the learner's) keep the floor free; true without a floor.
    bool KeepsFloor(uint64_t n) const;

    // Bytes counted now: the files, the copies and the stores in flight.
    uint64_t used() const;
    // Evictions so far, and their bytes, by why: for the cap, for the floor.
    struct Evicted {
        uint64_t files = 0, bytes = 0;
    };
    Evicted evictedForCap() const;
    Evicted evictedForFloor() const;
    Evicted evictedSuperseded() const;
    // The floor in bytes now, on the cache's file system (0: none).
    uint64_t minFree() const;

    // Writes back the times of the hits since the last time (the writer
    // thread does so every few seconds).
    void WriteBack();

private:
    // What gives way: a cache file, or a copy.
    struct Victim {
        EvictionOrder::Entry entry;
        bool copy = false;
    };
    // With the lock held: takes out what goes next, files before copies.
    std::optional<Victim> popVictim();
    // With the lock held: puts the hits that the loops queued into the
    // order, in the order they came.
    void applyTouches();
    // Takes the victims' keys out of the indexes and unlinks their files,
    // without mu_; then their bytes stop counting (see unlinkedLocked).
    void evict(const std::vector<Victim>& victims);
    // With mu_: v goes, for why; its bytes count as being unlinked until
    // evict is done with it.
    void goingLocked(const Victim& v, Evicted& why);
    // Moves key's copy out of its name (to a name no key has), for it to
    // be unlinked without copyFiles_ held; the name, or empty when it was
    // not there. With copyFiles_ held.
    std::string takeCopyAway(const std::string& key);
    // Bytes free on the cache's file system and the floor, or nullopt
    // without a floor (or when the file system cannot tell).
    std::optional<std::pair<uint64_t, uint64_t>> freeAndFloor() const;
    void writeBackLoop();
    void startThread();
    // Asks what is superseded and marks it; deletes what was kept long
    // enough when sweep.
    void refresh(bool sweep);

    const std::string dir_;
    uint64_t cap_ = 0;
    bool floorSet_ = false;
    Floor floor_;
    std::chrono::seconds keep_{0};
    SupersededList supersededList_;
    std::string copiesDir_;  // set once, at start, under both locks
    // Held across putting a copy in place and taking one away, so that
    // what the copies' group holds is what the directory holds; taken
    // before mu_, never by a hit.
    std::mutex copyFiles_;
    // The hits, queued by each loop without a lock and put into order_ by
    // whoever takes mu_ to read it (a store that evicts, the sweep, the
    // write-back), or by the hit that finds its loop's queue full.
    StampedQueues touches_{64 << 10};
    mutable std::mutex mu_;  // guards everything below
    EvictionOrder order_;
    EvictionOrder copies_;  // never touched: the least recently written first
    uint64_t inFlight_ = 0;   // held by reservations
    // The room that stores of known length will still take, once they had
    // to evict: the budget's thread evicts for it ahead of them whenever
    // aheadAsked_ moves.
    uint64_t aheadOwed_ = 0;
    uint64_t aheadAsked_ = 0;
    // Evicts until the stores' room owed fits under the cap, off their path.
    void evictAhead();
    uint64_t unlinking_ = 0;  // evicted, their files not yet gone
    // Keys published whose writers still hold their files open: how many
    // writers, and the bytes evicted under the key meanwhile, which count
    // in unlinking_ until the last writer is gone (an unlinked file keeps
    // its blocks while a descriptor holds it).
    std::unordered_map<std::string, std::pair<int, uint64_t>> writing_;
    // With mu_: the victims are unlinked; their bytes stop counting, but
    // those that a writer still holds.
    void unlinkedLocked(const std::vector<Victim>& victims);
    Evicted forCap_, forFloor_, forSuperseded_;
    bool supersededChanged_ = false;
    bool adopted_ = false;
    std::vector<std::function<void(const std::string&)>> indexes_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::optional<std::thread> writer_;
};

}  // namespace debcache
