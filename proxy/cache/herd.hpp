#pragma once
// One upstream fetch for a herd: while a miss of a key is fetched and
// stored, later misses of the same key on the same rule join it and read the
// cache file as it grows, instead of asking the remote again.
//
// A Fill is that shared fetch. One task (the filler, on the event loop
// next to that of the client that led, so that the body comes in on one
// thread while it goes out on another) copies the upstream body into the
// unnamed cache file; every client of the herd, the leader's included,
// sends the file to its socket from its own offset as the file grows. The filler runs ahead of the
// fastest reader by at most a window: so a slow client holds up no one, the
// disk is the buffer (a client costs no memory beyond its socket), and a
// client alone still sets the pace of the remote as it always did. Each
// client keeps the last byte it could send until the file is in place and
// the key indexed, so a client that holds a whole body finds it cached.
//
// Clients live on different loops: a Fill's state is guarded by its mutex,
// and a change is announced to each waiting client on its own loop.
//
// When the file can grow no more (the disk is full), the fill goes on in
// memory: the bytes past the file's last good byte go into a spill window,
// which every client reads once it has sent the file up to there. The
// window holds what the slowest client has yet to send, at most
// spillWindow bytes beyond it, so the filler now waits for the slowest
// (memory is bounded, the disk no longer takes up the slack); nothing is
// stored, and no client joins the fill any more once the window has
// forgotten the body's first byte (it forgets what all have sent, but
// keeps a body from its first byte while that fits the window).
//
// An answer that is not stored is not shared either: it streams for the
// leader alone (the clients waiting ask on their own), through the fill's
// memory (a pipe of at most pipeWindow bytes), since its filler runs on
// another loop than the leader's client.

#include <cstdint>
#include <deque>
#include <span>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/wakeup.hpp"
#include "proxy/error.hpp"
#include "proxy/header.hpp"
#include "proxy/request_outcome.hpp"

namespace debcache {

class Fill {
public:
    enum class Phase {
        Waiting,    // the leader waits for the answer's head
        Streaming,  // a 200 being stored: clients read the file
        Refused,    // no 200 to store: every waiting client asks on its own
        Done,       // the body is complete and the file in place
        Failed,     // the body broke off: every client is cut off
        Cancelled,  // every client left: nothing is stored
    };

    // What a client sees of the fill at one moment.
    struct Snapshot {
        Phase phase = Phase::Waiting;
        uint64_t size = 0;    // bytes in the file
        bool whole = false;   // the file holds the whole body (it may not be in place yet)
        std::string failure;  // Failed: the cause; Done: why the body was not stored, as logged
        std::optional<FailureCause> cause;  // the class of failure, when it is one
        bool leaderOnly = false;  // streaming for the leader alone: the others ask on their own
        uint64_t fileEnd = 0;     // of size, the bytes to read from the file; the rest is in the spill window
    };

    // What the filler does next: write on, wait for a client to catch up
    // (its wakeup fires when one does), or stop (every client left).
    enum class Gate { Go, Wait, Stop };

    // How far the filler may run ahead of the fastest client.
    static constexpr uint64_t window = uint64_t{4} << 20;
    // How much of an answer that is not stored a fill holds in memory.
    static constexpr size_t pipeWindow = 256 * 1024;
    // How far a spilling filler may run ahead of the slowest client.
    static constexpr uint64_t spillWindow = uint64_t{1} << 20;

    // The head and the file, fixed when streaming starts; read-only after.
    int status = 0;
    Header header;
    int fd = -1;

    // A client starts following the fill (the leader first); w hears of every
    // change. False when the fill can no longer be joined.
    bool join(Wakeup* w);
    // A client stops following (done or gone). True when it was the last and
    // the body was not complete: the fill is cancelled, nothing is stored.
    bool leave(Wakeup* w);
    // The client of w has sent the body up to offset.
    void progress(Wakeup* w, uint64_t offset);
    // The spill window is a run of blocks that never change once spilled:
    // a client sends them as they are, holding those it sends (in keep)
    // while the window may drop them.
    using Block = std::shared_ptr<const std::string>;
    // Up to pieces.size() pieces of the spill window from offset (at or
    // past the snapshot's fileEnd, below its size), at most n bytes in all,
    // their blocks added to keep; returns how many pieces.
    size_t spilledAt(uint64_t offset, uint64_t n, std::span<std::string_view> pieces, std::vector<Block>& keep);
    Snapshot snapshot();

    // The leader's and the filler's side: the body is stored and shared.
    // The fill keeps the file's writer, and so the file open, for as long as
    // any client may read it.
    void start(int status, Header header, std::unique_ptr<CacheFileWriter> writer, std::unique_ptr<Wakeup> filler);
    // The cache file being filled (null for a pipe).
    CacheFileWriter* writer() { return writer_.get(); }
    // Starts a fill for the leader alone whose body is not stored: it goes
    // through memory (at most pipeWindow of it), not through a file. The
    // clients waiting leave to ask on their own, and no other joins.
    void startPipe(int status, Header header, std::unique_ptr<Wakeup> filler);
    // The pipe's sides: the filler adds bytes while there is room (Gate),
    // the leader takes everything held.
    Gate beforePush();
    void push(std::string_view bytes);
    // Everything held, into out (whose room the pipe keeps for the next
    // bytes, so two buffers take turns).
    void take(std::string& out);
    bool piped() const { return piped_; }
    // A fill that never started: every waiting client asks on its own.
    void refuse();
    void grew(uint64_t bytes);
    // The file can grow no more: it holds the body's first fileEnd bytes,
    // and bytes (the body's from there on) go into the spill window. From
    // now on the filler adds bytes with spill, and no client joins.
    void startSpill(uint64_t fileEnd, std::string bytes);
    void spill(std::string_view bytes);
    // A spill window that still holds the body from its first byte, which
    // a client may join.
    bool joinable();
    // Whether a spill window fed by a client's own relay (whose leader sends
    // its body straight to its socket) is still of use: while a client may
    // still join, or while one follows besides the leader. Once it is not,
    // the window is dropped and no client joins any more.
    bool keepsWindow();
    // The whole body is in the file.
    void whole();
    void fail(std::string text, FailureCause cause);
    // The body is complete: every client gets all of it. notStored is empty
    // once the file is in place and its key indexed, and otherwise the text
    // of every client's log line: why the body was not stored, or the
    // failure (of cause) that kept it out ("failed to copy: ...").
    void done(std::string notStored, std::optional<FailureCause> cause = std::nullopt);
    Gate beforeWrite();
    // Go once some client has sent all but the final byte of the complete
    // body: the file can go in place.
    Gate beforePublish();
    Wakeup& fillerWakeup() { return *filler_; }

private:
    void begin(int status, Header header, std::unique_ptr<CacheFileWriter> writer, std::unique_ptr<Wakeup> filler,
               bool shared);
    void wakeAll();  // with mu_ held
    uint64_t slowest() const;  // with mu_ held: the least any client has sent

    struct Follower {
        Wakeup* w;
        uint64_t sent = 0;
    };

    std::mutex mu_;
    Phase phase_ = Phase::Waiting;
    uint64_t size_ = 0;
    bool whole_ = false;
    uint64_t fastest_ = 0;  // the furthest any client has sent
    int readers_ = 0;
    std::string failure_;
    std::optional<FailureCause> cause_;
    std::vector<Follower> followers_;
    std::unique_ptr<Wakeup> filler_;
    bool fillerWaiting_ = false;
    std::unique_ptr<CacheFileWriter> writer_;
    bool shared_ = true;
    bool piped_ = false;  // fixed at start
    std::string pipe_;    // piped bytes not yet taken
    bool spilling_ = false;
    bool closed_ = false;      // the window was dropped: no client joins
    uint64_t fileEnd_ = 0;     // spilling: where the file's good bytes end
    uint64_t spillStart_ = 0;  // the offset in the body of spilled_'s first byte
    std::deque<Block> spilled_;  // the spill window
};

// The fills of one proxy, by herd key.
class Herds {
public:
    // The herd key of a request that may share a fetch (a plain GET, with
    // no user information in its target, whose headers cannot change the
    // answer), or nullopt. Requests share a key only when the remote would
    // see the same target (as the client escaped it) and the same headers,
    // but for User-Agent and those of the hop. withConditions: requests with
    // If-Modified-Since or If-None-Match may share too, when theirs are the
    // same (an index that passes through, whose 200 is never stored).
    static std::optional<std::string> KeyOf(const std::string& cacheKey, std::string_view target,
                                            std::string_view method, bool hasUser, const Header& header,
                                            bool withConditions = false);

    // A fill's place in the map, held by its leader and then its filler.
    // Ending it, or dropping it on any way out, takes the fill out of the
    // map, so no later client joins it; a fill that never started is
    // refused first, so that the clients waiting for it ask on their own.
    class Lead {
    public:
        Lead() = default;
        Lead(Lead&& o) noexcept;
        Lead& operator=(Lead&& o) noexcept;
        ~Lead() { end(); }
        void end();

    private:
        friend class Herds;
        Lead(Herds& herds, std::string hkey, std::shared_ptr<Fill> fill);
        Herds* herds_ = nullptr;
        std::string hkey_;
        std::shared_ptr<Fill> fill_;
    };

    // A client's place among the readers of a fill, left on every way out.
    // The last reader to leave a fill that streams cancels it: its filler
    // stops and ends the fill's Lead.
    class Seat {
    public:
        Seat(std::shared_ptr<Fill> fill, Wakeup& me) : fill_(std::move(fill)), me_(&me) {}
        Seat(Seat&& o) noexcept : fill_(std::move(o.fill_)), me_(o.me_) {}
        Seat& operator=(Seat&&) = delete;
        ~Seat() { leave(); }
        void leave();
        Fill& fill() const { return *fill_; }

    private:
        std::shared_ptr<Fill> fill_;
        Wakeup* me_;
    };

    struct Joined {
        std::shared_ptr<Fill> fill;
        Seat seat;
        // The leader's: the fill is new, and the leader fetches for it.
        std::optional<Lead> lead;
    };
    // Joins the fill for hkey, or leads a new one; me hears of every change.
    // A fill past joining is replaced by a new one.
    Joined LeadOrJoin(const std::string& hkey, Wakeup& me);

private:
    // The fill takes no more clients (its key is stored, or it ended).
    void forget(const std::string& hkey, const Fill* f);

    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Fill>> fills_;
};

}  // namespace debcache
