// The road of a request: relaying from the remote (and storing a complete
// 200 answer, alone or for a herd), or answering from a cache file. The
// steps read top to bottom, from Run down to the store's tail.

#include <array>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "proxy/fetch.hpp"

#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/foreign_entry.hpp"
#include "proxy/cache/herd.hpp"
#include "proxy/cache/index_copies.hpp"
#include "proxy/cache/open_files.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/event_loops.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/http/sniff.hpp"
#include "proxy/index_refetch.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/private_answer.hpp"
#include "proxy/proxy.hpp"
#include "proxy/trust/body_check.hpp"
#include "proxy/trust/index_paths.hpp"
#include "proxy/trust/index_spool.hpp"
#include "proxy/trust/stored_check.hpp"
#include "proxy/upstream/client.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// Body pieces, as many as one write of the response writer takes.
using Pieces = std::array<std::string_view, ResponseWriter::maxPieces>;

// The first n bytes of pieces, into out; returns how many pieces they fill.
size_t prefixOf(std::span<const std::string_view> pieces, uint64_t n, Pieces& out) {
    size_t k = 0;
    for (auto p : pieces) {
        if (n == 0 || k == out.size()) break;
        if (p.empty()) continue;
        out[k] = p.substr(0, static_cast<size_t>(std::min<uint64_t>(n, p.size())));
        n -= out[k].size();
        ++k;
    }
    return k;
}

// The cache file's side of a client's own relay. Once the file system has
// no room for the body (a full disk, a quota, no inode left, the cache's
// cap), the body goes on to the client alone: the client is owed every
// byte, and the file is dropped unpublished (its writer keeps the failure,
// which the store's tail then reads).
class StoreWhileRoom final : public Sink {
public:
    explicit StoreWhileRoom(CheckedWriter& file) : file_(file) {}

    Result<> Write(std::string_view data) override {
        std::string_view one[] = {data};
        return WriteV(one);
    }
    Result<> WriteV(std::span<const std::string_view> pieces) override {
        if (noRoom_) return {};
        auto written = file_.WriteV(pieces);
        if (!written && written.error().noRoom) {
            noRoom_ = true;
            return {};
        }
        return written;
    }
    Result<> Close() override { return file_.Close(); }
    bool Full() const { return !noRoom_ && file_.Full(); }
    asio::awaitable<void> Room() {
        if (!noRoom_) co_await file_.Room();
    }

private:
    CheckedWriter& file_;
    bool noRoom_ = false;
};

uint64_t bytesIn(std::span<const std::string_view> pieces) {
    uint64_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
}

// The shared side of a pass-through that its leader relays as its own: the
// body goes on to the inner sink (the learner's spool, the last good copy,
// which never fail the transfer) and, while the fill's window is of use,
// into it for the clients that follow. Once no client can join and none
// follows, the window is dropped and the relay costs what a lone one does.
class WindowSink final : public Sink {
public:
    WindowSink(Fill& fill, Wakeup& leader, Herds::Lead& lead, Sink& inner)
        : fill_(fill), leader_(leader), lead_(lead), inner_(inner) {}

    Result<> Write(std::string_view data) override {
        std::string_view one[] = {data};
        return WriteV(one);
    }
    Result<> WriteV(std::span<const std::string_view> pieces) override {
        (void)inner_.WriteV(pieces);
        if (!open_) return {};
        if (!fill_.keepsWindow()) {
            open_ = false;
            lead_.end();
            return {};
        }
        for (auto p : pieces) fill_.spill(p);
        // The leader has what it relays: only the followers hold the window.
        spilled_ += bytesIn(pieces);
        fill_.progress(&leader_, spilled_);
        // Clients join while the window holds the body from its start.
        if (!fill_.joinable()) lead_.end();
        return {};
    }
    Result<> Close() override { return {}; }
    // The leader's client is gone and others follow: every byte goes into
    // the window, which they alone hold.
    void Feed(std::span<const std::string_view> pieces) {
        (void)inner_.WriteV(pieces);
        for (auto p : pieces) fill_.spill(p);
    }
    // The window holds all that the slowest follower may lag behind.
    bool Full() const { return open_ && fill_.beforeWrite() == Fill::Gate::Wait; }
    bool open() const { return open_; }

private:
    Fill& fill_;
    Wakeup& leader_;
    Herds::Lead& lead_;
    Sink& inner_;
    bool open_ = true;
    uint64_t spilled_ = 0;
};

// While the client keeps up, the body goes from the upstream client's
// receive buffer to the client's socket and the cache file with no copy in
// between; once the socket's buffer is full the rest takes the queued path.
class DirectRelay final : public BodyConsumer {
public:
    // checked: the cache file's side when the body is stored (the sink or
    // behind it), whose writes in flight may be at their bound.
    // window: the shared side of a pass-through, whose slowest follower
    // may hold the relay back.
    // copy: the index's last good copy, whose writes may be at their bound.
    DirectRelay(ResponseWriter& w, Sink& sink, const StoreWhileRoom* checked, const WindowSink* window = nullptr,
                const IndexCopyWriter* copy = nullptr)
        : w_(w), sink_(sink), checked_(checked), window_(window), copy_(copy) {}

    Taken offer(std::span<const std::string_view> pieces) override {
        // The relay waits for the file (or the followers, or the copy) to
        // catch up before it takes more.
        if (error_ || (checked_ && checked_->Full()) || (window_ && window_->Full()) || (copy_ && copy_->Full()))
            return {0, true};
        auto sent = w_.TrySendNow(pieces);
        if (!sent) {
            error_ = sent.error();
            cause_ = FailureCause::ClientGone;
            return {0, true};
        }
        // The cache file gets exactly what the client got, so bytes left
        // for the queued path are never stored twice.
        if (*sent > 0) {
            Pieces got;
            if (auto written = sink_.WriteV(std::span(got.data(), prefixOf(pieces, *sent, got))); !written) {
                error_ = written.error();
                cause_ = FailureCause::Disk;
            }
        }
        return {*sent, error_.has_value()};
    }

    // A failure while relaying, and its class; the relay loop ends with it.
    const std::optional<Error>& error() const { return error_; }
    FailureCause cause() const { return cause_; }

private:
    ResponseWriter& w_;
    Sink& sink_;
    const StoreWhileRoom* checked_;
    const WindowSink* window_;
    const IndexCopyWriter* copy_;
    std::optional<Error> error_;
    FailureCause cause_ = FailureCause::Other;
};

// Reads count bytes of fd from offset into buf, fewer only at the end of the
// file or on an error (then in err). pread, since a descriptor may be shared:
// by the hits of a thread, by the clients of a herd.
size_t readAt(int fd, char* buf, size_t count, uint64_t offset, int& err) {
    size_t n = 0;
    while (n < count) {
        ssize_t got = ::pread(fd, buf + n, count - n, static_cast<off_t>(offset + n));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    return n;
}

// The upstream head's headers into the client's header map, every value in
// order under its name.
void copyHeader(ResponseWriter& w, const Header& header) {
    for (const auto& [name, values] : header)
        for (const auto& v : values) w.header().Add(name, v);
}

// The io_context of the loop running the caller, if any.
asio::io_context* loopContext() {
    EventLoop* loop = EventLoops::current();
    return loop ? &loop->ioc : nullptr;
}

// The cache files a loop keeps open. Closed when unused for 10 s: removing a
// file from the cache frees its space soon after its last hit. Watched, so
// that a hit of an unchanged file costs no system call to check it.
struct LoopFiles {
    explicit LoopFiles(asio::io_context& ioc)
        : files(ioc, OpenFiles::CapacityFor(EventLoops::Get().size()), std::chrono::seconds(10),
                OpenFiles::Check::Watched) {}
    OpenFiles files;
};

// The shared transfer's side of a herd: what a round of socket reads
// brought goes to the cache file's writer right after the round, while the
// clients are within the window and the file keeps up, without waking the
// filler for it. The fill grows as the writes land (see fillFrom).
class FillConsumer final : public BodyConsumer {
public:
    FillConsumer(Fill& fill, CheckedWriter& file) : fill_(fill), file_(file) {}

    Taken offer(std::span<const std::string_view> pieces) override {
        // The filler wakes to wait for the clients or the file, to stop, or
        // to fail.
        if (error_ || fill_.beforeWrite() != Fill::Gate::Go || file_.Full()) return {0, true};
        if (auto written = file_.WriteV(pieces); !written) {
            error_ = written.error();
            return {0, true};
        }
        return {static_cast<size_t>(bytesIn(pieces)), false};
    }
    // The writer copies what it takes: straight from libcurl's buffer.
    bool eager() const override { return true; }
    // The clients may read what came in this round once it is written.
    void roundOver() override { file_.Flush(); }

    const std::optional<Error>& error() const { return error_; }

private:
    Fill& fill_;
    CheckedWriter& file_;
    std::optional<Error> error_;
};

// Counts the body bytes an answer brought from the remote, on every way
// out of the relay that reads it.
struct CountUpstream {
    RuleMetrics* metrics;
    UpstreamResponse& up;
    ~CountUpstream() {
        if (metrics) metrics->Upstream(up.bodyBytes());
    }
};

// Whether the cache key names the answer to r. It is made of the path
// alone, so the answer to a target with a query is not the path's.
bool keyNamesAnswer(const Request& r) { return r.url.rawQuery.empty() && !r.url.forceQuery; }

// Why a 200 answer to r may not be stored for every later client of its
// key, or nullopt when it may. The herd reads the same rule: what is not
// stored is not shared either.
std::optional<NotStoredReason> keptOut(const UpstreamResponse& up, const Request& r) {
    // Transfer codings besides chunked stay in the body: the bytes are only
    // what the client that asked for them can read.
    if (up.otherTransferCoding()) return NotStoredReason::TransferCoding;
    // The encoded form that the client asked for with an Accept-Encoding of
    // its own goes to that client as it came, but never into the cache
    // under the path, where every plain client would get it.
    if (HasContentCoding(up.header())) return NotStoredReason::ContentEncoding;
    if (ForItsClientOnly(r.header, r.url.user.has_value(), up.header())) return NotStoredReason::Private;
    return std::nullopt;
}

// The length of the body as the answer's head tells it, if it does.
std::optional<uint64_t> bodyLength(const UpstreamResponse& up) {
    const Header::Values* values = up.header().values("Content-Length");
    if (!values || values->size() != 1) return std::nullopt;
    uint64_t n = 0;
    const std::string& v = values->front();
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// Whether an answer to r may be stored (and shared) for every later client
// of its key.
bool mayStore(const UpstreamResponse& up, const Request& r) { return up.status() == 200 && !keptOut(up, r); }

// The cache file could not be created: the body that was to be stored is
// not, and the client gets 500.
FetchFailure uncreated(const Error& why) {
    FetchFailure f(FailureCause::Disk, Wrap("failed to create file", why).error(), why.text);
    f.notStored = NotStoredReason::Disk;
    return f;
}

// The cache file of an indexed key, for a hit; nullopt when the request is
// a miss after all: the file is gone, or stale against the newest index for
// its path. Any other failure to open it is the hit's to report.
std::optional<Result<OpenFiles::File>> openHit(const std::string& remote, const CacheEntry& entry) {
    // The loop's open files, or a descriptor of our own outside the loops.
    EventLoop* loop = EventLoops::current();
    int err = 0;
    auto opened =
        loop ? LoopLocal<LoopFiles>(loop->ioc).files.open(entry.file, &err) : OpenFiles::OpenOnce(entry.file, &err);
    if (!opened) {
        // Removed by hand (to free space, say): the mirror still has it.
        // Something else under the name is no hit either (see ForeignEntry).
        if (err == ENOENT || err == OpenFiles::notRegular) {
            StoreBudget::Shared().Gone(entry.key);
            return std::nullopt;
        }
        return opened;
    }
    if (CheckStored(remote, entry.path, entry.file, opened->fd->get(), opened->size, opened->mtime) == Stored::Stale)
        return std::nullopt;
    StoreBudget::Shared().Touch(entry.key);
    return opened;
}

// What the store's tail made of a body that went whole into its file.
struct StoreEnd {
    enum class Kind {
        Stored,         // in place, its key indexed
        Unlisted,       // not what the index lists: it goes whole to its clients, unstored
        Disowned,       // not what its by-hash name says: no client may have it whole
        WriteFailed,    // the writes into the file failed
        PublishFailed,  // the file could not go in place
        Gone,           // every client left before it could
    };
    Kind kind = Kind::Stored;
    Error why;
    StoreResult result;
};

// The store's tail, once the whole body went to checked: the verdict on
// the bytes, then the file under its key, the key in the index, and what
// the indexes learn of it. A herd's fill (if given) is told that its body
// is whole, and its file goes in place once one of its clients holds all of
// it but its final byte, as a single miss's does.
asio::awaitable<StoreEnd> finishStore(Proxy& proxy, const Route& route, const CacheEntry& entry, CheckedWriter& checked,
                                      CacheFileWriter& file, Fill* fill) {
    StoreEnd end;
    auto notStored = [&](StoreEnd::Kind kind, Error why, NotStoredReason reason) {
        end.kind = kind;
        end.why = std::move(why);
        end.result.notStored = reason;
        return end;
    };
    auto verdict = co_await checked.Finish();
    if (!verdict) co_return notStored(StoreEnd::Kind::WriteFailed, verdict.error(), NotStoredReason::Disk);
    if (verdict->outcome == BodyCheck::Outcome::Disowned)
        co_return notStored(StoreEnd::Kind::Disowned, Error{verdict->why}, NotStoredReason::DigestMismatch);
    if (verdict->outcome == BodyCheck::Outcome::Unlisted)
        co_return notStored(StoreEnd::Kind::Unlisted, Error{verdict->why}, NotStoredReason::DigestMismatch);
    if (fill) {
        fill->whole();
        for (;;) {
            auto gate = fill->beforePublish();
            if (gate == Fill::Gate::Stop) co_return notStored(StoreEnd::Kind::Gone, {}, NotStoredReason::ClientsGone);
            if (gate == Fill::Gate::Go) break;
            co_await fill->fillerWakeup().wait();
        }
    }
    if (auto published = checked.Publish(*verdict); !published)
        co_return notStored(StoreEnd::Kind::PublishFailed, published.error(), NotStoredReason::Disk);
    proxy.addToCache(entry.key);
    end.result.stored = true;
    end.result.bytes = verdict->size;
    end.result.replaced = file.replaced();
    end.result.indexDropped = !IndexSpool::LearnStored(route.remote, entry.path, file.fd(), verdict->sha256);
    co_return end;
}

// The transfer of a herd's answer that is not stored: its body through the
// fill's memory to the leader.
asio::awaitable<void> pipeFrom(RuleMetrics* metrics, std::shared_ptr<Fill> fill,
                               std::unique_ptr<UpstreamResponse> up) {
    Wakeup& me = fill->fillerWakeup();
    CountUpstream countUpstream{metrics, *up};
    for (;;) {
        auto pieces = co_await up->Read();
        if (!pieces) co_return fill->fail(pieces.error().text, FailureCause::RemoteCut);
        if (pieces->empty()) break;
        for (auto p : *pieces) {
            Fill::Gate gate;
            while ((gate = fill->beforePush()) == Fill::Gate::Wait) co_await me.wait();
            if (gate == Fill::Gate::Stop) co_return;  // the client left
            fill->push(p);
        }
    }
    fill->done({});
}

// The rest of a fill's body through its spill window, the file being able
// to grow no more (or never having been there), with backpressure to the
// slowest client; then every client's line ends "not stored: " and cause.
asio::awaitable<void> spillRest(Fill& fill, UpstreamResponse& up, std::string cause) {
    Wakeup& me = fill.fillerWakeup();
    for (;;) {
        Fill::Gate gate;
        while ((gate = fill.beforeWrite()) == Fill::Gate::Wait) co_await me.wait();
        if (gate == Fill::Gate::Stop) co_return;  // every client left
        auto pieces = co_await up.Read();
        if (!pieces) co_return fill.fail(pieces.error().text, FailureCause::RemoteCut);
        if (pieces->empty()) break;
        for (auto p : *pieces) fill.spill(p);
    }
    fill.whole();
    fill.done("not stored: " + cause);
}

// The Release files of a suite pass alone: they are small, and the relay
// reads them on their way for the indexes they name.
bool releaseFile(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name == "InRelease" || name == "Release" || name == "Release.gpg";
}

// A herd's transfer when no file could be created for it: all of the body
// through the spill window.
asio::awaitable<void> spillFrom(RuleMetrics* metrics, std::shared_ptr<Fill> fill,
                                std::unique_ptr<UpstreamResponse> up, std::string cause) {
    CountUpstream countUpstream{metrics, *up};
    if (metrics) metrics->Count(StoreResult::NotStored(NotStoredReason::Disk));
    co_await spillRest(*fill, *up, std::move(cause));
}

// A herd's shared transfer: the upstream body into the fill's cache file,
// which its clients read as it grows. It outlives the request that led it
// when that client goes while others read; lead keeps the fill in the map
// until it ends.
asio::awaitable<void> fillFrom(Proxy& proxy, Route route, CacheEntry entry, std::shared_ptr<Fill> fill, Herds::Lead lead,
                               std::unique_ptr<UpstreamResponse> up) {
    Wakeup& me = fill->fillerWakeup();
    CacheFileWriter& writer = *fill->writer();
    RuleMetrics* metrics = route.metrics;
    // The clients may read what the pool has written into the file.
    CheckedWriter checked(writer, route.remote, entry.path, loopContext(),
                          [f = fill.get()](uint64_t n) { f->grew(n); });
    CountUpstream countUpstream{metrics, *up};
    // Counted once for all the clients, before they hear how it ended.
    auto count = [&](StoreResult result) {
        if (metrics) metrics->Count(result);
    };
    // The body broke off: every client is cut off, nothing is stored.
    auto fail = [&](FailureCause cause, const Error& e) {
        count(StoreResult::NotStored(NotStoredFor(cause)));
        fill->fail(e.text, cause);
    };
    // The file can grow no more: the rest of the body, from the file's last
    // good byte on (the writes that failed, then pieces, which no write
    // took, then what the remote still sends), goes to the clients through
    // the fill's memory.
    std::optional<Error> noRoom;
    auto spillOver = [&](const Error& cause, std::span<const std::string_view> pieces) {
        noRoom = cause;
        std::string unwritten;
        const uint64_t good = checked.Unwritten(unwritten);
        for (auto p : pieces) unwritten.append(p);
        count(StoreResult::NotStored(NotStoredReason::Disk));
        fill->startSpill(good, std::move(unwritten));
        lead.end();
    };
    FillConsumer direct(*fill, checked);
    for (;;) {
        auto pieces = co_await up->Read(&direct);
        if (direct.error() && !(direct.error()->noRoom && pieces)) co_return fail(FailureCause::Disk, *direct.error());
        if (!pieces) co_return fail(FailureCause::RemoteCut, pieces.error());
        if (direct.error()) {
            spillOver(*direct.error(), *pieces);
            break;
        }
        if (pieces->empty()) break;
        // What the direct path did not take waits for the clients to catch up.
        Fill::Gate gate;
        while ((gate = fill->beforeWrite()) == Fill::Gate::Wait) co_await me.wait();
        // Every client left: nothing is stored.
        if (gate == Fill::Gate::Stop) co_return count(StoreResult::NotStored(NotStoredReason::ClientsGone));
        if (checked.Full()) co_await checked.Room();
        if (auto written = checked.WriteV(*pieces); !written) {
            if (!written.error().noRoom) co_return fail(FailureCause::Disk, written.error());
            spillOver(written.error(), *pieces);
            break;
        }
        checked.Flush();
    }
    if (noRoom) co_return co_await spillRest(*fill, *up, noRoom->text);
    StoreEnd end = co_await finishStore(proxy, route, entry, checked, writer, fill.get());
    if (end.kind == StoreEnd::Kind::WriteFailed && end.why.noRoom) {
        spillOver(end.why, {});
        co_return co_await spillRest(*fill, *up, end.why.text);
    }
    switch (end.kind) {
        case StoreEnd::Kind::WriteFailed: co_return fail(FailureCause::Disk, end.why);
        // Bytes their by-hash name disowns: no client gets them whole.
        case StoreEnd::Kind::Disowned: co_return fail(FailureCause::BadBody, end.why);
        case StoreEnd::Kind::Gone: co_return count(end.result);
        case StoreEnd::Kind::Unlisted:
            count(end.result);
            // Every client gets them whole and judges them by its own index.
            fill->whole();
            co_return fill->done("not stored: " + end.why.text);
        case StoreEnd::Kind::PublishFailed:
            count(end.result);
            // Every client has the whole body from the file all the same.
            if (end.why.noRoom) co_return fill->done("not stored: " + end.why.text);
            co_return fill->done("failed to copy: " + end.why.text, FailureCause::Disk);
        case StoreEnd::Kind::Stored:
            count(end.result);
            co_return fill->done({});
    }
}

}  // namespace

Fetch::Fetch(Proxy& proxy, const Route& route, ResponseWriter& w, const Request& r)
    : proxy_(proxy),
      route_(route),
      w_(w),
      r_(r),
      metrics_(route.metrics),
      entry_{CacheKey(route.keyHost) + CacheKey(r.url.path), r.url.path, {}} {
    entry_.file = CacheFile(entry_.key);
    // A hit's file is opened before the road starts: a file that is gone or
    // stale makes the request a miss.
    if (IsIndexPath(entry_.key, entry_.path)) {
        outcome_.mode = RequestMode::Pass;
        // Clients that ask for one index at the same moment, alike, share
        // one transfer of it; its 200 is never stored.
        if (keyNamesAnswer(r) && !releaseFile(entry_.path))
            herdKey_ = Herds::KeyOf(entry_.key, r.url.EscapedPath(), r.method, r.url.user.has_value(), r.header, true);
    } else if (proxy.isCached(entry_.key) && (hit_ = openHit(route.remote, entry_))) {
        outcome_.mode = RequestMode::Hit;
    } else {
        outcome_.mode = RequestMode::Miss;
        query_ = !keyNamesAnswer(r);
        store_ = !query_;
        // What the cache did not make under the key is not its to replace.
        if (store_ && (foreign_ = ForeignEntry(entry_.file))) store_ = false;
        if (store_)
            herdKey_ = Herds::KeyOf(entry_.key, r.url.EscapedPath(), r.method, r.url.user.has_value(), r.header);
    }
}

Fetch::~Fetch() = default;

asio::awaitable<void> Fetch::Run() {
    switch (outcome_.mode) {
        case RequestMode::Hit: co_await fetchFromCache(); break;
        // An index shares a transfer as a miss does, but is never stored.
        case RequestMode::Pass:
        case RequestMode::Miss:
            if (herdKey_)
                co_await fetchShared();
            else
                co_await fetchAlone();
            break;
    }
    // Whatever else failed, a client that went away saw none of it.
    if (outcome_.failure && w_.clientGone()) outcome_.failure = FailureCause::ClientGone;
    // A 5xx relayed whole: the remote's failure, though the client got all
    // of it. Every 500 of our own has its failure set where it happened.
    if (!outcome_.failure && outcome_.status >= 500) outcome_.failure = FailureCause::RemoteStatus;
    // A whole 200 answer, kept out of the cache for its query alone, or for
    // what else lies under its key.
    if (outcome_.status == 200 && !outcome_.failure && outcome_.note.empty()) {
        if (query_) outcome_.store.notStored = NotStoredReason::Query;
        if (foreign_) {
            outcome_.store.notStored = NotStoredReason::Disk;
            outcome_.note = "not stored: " + *foreign_;
        }
    }
}

asio::awaitable<void> Fetch::fetchAlone() {
    auto resp = co_await requestUpstream(false);
    // An index path keeps its last good copy (when copies are kept) for the
    // mirror's failures: no answer at all, or one of the statuses of a
    // server that is down or overloaded.
    const bool copies = keepsCopies();
    if (!resp) {
        if (copies && resp.error().cause == FailureCause::RemoteUnreachable) {
            if (auto copy = usableCopy()) co_return co_await answerFromCopy(*copy, resp.error().logged.text);
        }
        co_return co_await failBefore(resp.error());
    }
    if (copies) {
        const int status = (*resp)->status();
        if (failingStatus(status)) {
            if (auto copy = usableCopy()) {
                // The failed answer's body is of no use: its transfer ends here.
                resp->reset();
                co_return co_await answerFromCopy(*copy, "remote answered " + std::to_string(status));
            }
        } else if (status == 404) {
            // The path is gone from the repository: so is its copy.
            proxy_.copies->Drop(entry_.key);
        } else if (status == 200 && !keptOut(**resp, r_)) {
            const Header& h = (*resp)->header();
            // No copy can be begun (nor kept under the cap): the answer goes
            // on all the same.
            if (auto begun = proxy_.copies->Begin(entry_.key, copyHeadOf(h), loopContext(), bodyLength(**resp)))
                copy_ = std::move(*begun);
        }
    }
    co_await relay(**resp);
    // Only a body that came whole replaces the copy.
    if (copy_ && outcome_.status == 200 && !outcome_.failure) (void)co_await copy_->Commit();
    copy_.reset();
}

bool Fetch::keepsCopies() const {
    return outcome_.mode == RequestMode::Pass && proxy_.copies && keyNamesAnswer(r_);
}

bool Fetch::failingStatus(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

std::optional<IndexCopy> Fetch::usableCopy() {
    auto opened = proxy_.copies->Open(entry_.key);
    if (!opened || !*opened) return std::nullopt;
    if ((*opened)->Age(std::time(nullptr)) > proxy_.staleLimit) return std::nullopt;
    return std::move(**opened);
}

IndexCopyHead Fetch::copyHeadOf(const Header& h) {
    return {std::time(nullptr), std::string(h.Get("Content-Type")), std::string(h.Get("Last-Modified")),
            std::string(h.Get("ETag"))};
}

asio::awaitable<void> Fetch::answerFromCopy(IndexCopy& copy, const std::string& cause) {
    const IndexCopyHead& head = copy.head;
    auto& h = w_.header();
    if (!head.contentType.empty()) h.Set("Content-Type", head.contentType);
    if (!head.lastModified.empty()) h.Set("Last-Modified", head.lastModified);
    if (!head.etag.empty()) h.Set("ETag", head.etag);
    h.Set("Age", std::to_string(copy.Age(std::time(nullptr)).count()));
    h.Set("Warning", "110 - \"Response is Stale\"");
    if (head.Satisfies(r_.header.Get("If-None-Match"), r_.header.Get("If-Modified-Since"))) {
        h.Del("Content-Type");
        writeHeader(304);
        outcome_.note = "304 stale: " + cause;
        co_return;
    }
    writeHeader(200);
    outcome_.note = "200 stale: " + cause;
    if (copy.bodySize == 0) co_return;
    if (auto sent = co_await w_.SendFile(copy.fd.get(), copy.bodyOffset, copy.bodySize); !sent)
        co_return cut(FailureCause::ClientGone, sent.error());
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, FetchFailure>> Fetch::requestUpstream(
    bool largeReads) {
    auto failed = [](FailureCause cause, const char* context, const Error& why) {
        return std::unexpected(FetchFailure(cause, Wrap(context, why).error(), why.text));
    };
    auto url = Parse(r_.url.String());
    if (!url) co_return failed(FailureCause::Other, "failed to parse URL", url.error());
    if (!route_.origin) co_return failed(FailureCause::Other, "failed to create a new request", route_.origin.error());
    // Everything but scheme and host stays as the client sent it: its own
    // percent-escaping, userinfo and query.
    url->scheme = route_.origin->scheme;
    url->host = route_.origin->host;
    auto target = Parse(url->String());
    if (!target) co_return failed(FailureCause::Other, "failed to create a new request", target.error());

    // A rule for many remotes follows a redirect only to another of them.
    const HopCheck listed = [this](const URL& next) { return route_.RefusedHop(next); };
    auto resp = co_await proxy_.cli->Get(*target, r_.header, largeReads, &listed);
    if (!resp) co_return failed(FailureCause::RemoteUnreachable, "failed to GET", resp.error());

    struct stat st;
    if (::lstat(entry_.file.c_str(), &st) == 0) {
        fileIsDir_ = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
        co_return failed(FailureCause::Disk, "failed to stat cached file",
                         Error{"stat " + entry_.file + ": " + ErrnoText(errno)});
    }
    co_return std::move(*resp);
}

asio::awaitable<void> Fetch::relay(UpstreamResponse& up) {
    std::unique_ptr<CacheFileWriter> cacheFile;
    // No room for the file: the client gets the body all the same.
    std::optional<Error> noRoomForFile;
    if (store_ && mayStore(up, r_)) {
        auto created = CacheFileWriter::Create(entry_.file, fileIsDir_, bodyLength(up));
        if (!created && created.error().noRoom) {
            noRoomForFile = created.error();
        } else if (!created) {
            const FetchFailure failed = uncreated(created.error());
            co_return co_await failBefore(failed);
        } else {
            cacheFile = std::move(*created);
        }
    }
    if (store_ && up.status() == 200)
        if (auto why = keptOut(up, r_)) outcome_.store.notStored = *why;

    NullWriter none;
    Sink& plain = copy_ ? static_cast<Sink&>(*copy_) : none;
    // What is stored is checked on its way into the file.
    std::optional<CheckedWriter> checked;
    std::optional<StoreWhileRoom> stored;
    if (cacheFile) {
        checked.emplace(*cacheFile, route_.remote, entry_.path, loopContext());
        stored.emplace(*checked);
    }
    Sink& store = stored ? static_cast<Sink&>(*stored) : plain;
    const int status = up.status();
    // An index that passes is copied for the learner on its way.
    auto spool = cacheFile ? nullptr : IndexSpool::For(route_.remote, entry_.path, status, up.header(), store);
    // A Release that passes is read for the indexes it names.
    auto release = cacheFile ? nullptr : ReleaseTap::For(entry_.path, status, up.header(), spool ? *spool : store);
    Sink& sink = release ? static_cast<Sink&>(*release) : spool ? static_cast<Sink&>(*spool) : store;
    CountUpstream countUpstream{metrics_, up};
    // A body meant for the cache and not stored: why, from what stopped it.
    struct NotStoredWhy {
        Fetch& f;
        bool storing;
        ~NotStoredWhy() {
            StoreResult& s = f.outcome_.store;
            if (!storing || s.stored) return;
            if (f.w_.clientGone())
                s.notStored = NotStoredReason::ClientsGone;
            else if (!s.notStored)
                s.notStored = NotStoredFor(f.outcome_.failure.value_or(FailureCause::RemoteCut));
        }
    } notStoredWhy{*this, cacheFile != nullptr};

    copyHeader(w_, up.header());
    if (status < 100 || status > 999) {
        // No status line can carry it: the client's connection just ends.
        w_.abandon();
        co_return outcome_.Fail(FailureCause::RemoteStatus, "invalid status code " + std::to_string(status));
    }
    writeHeader(status);

    // A client that has the whole body finds the key cached.
    if (cacheFile) w_.HoldFinalByte();
    DirectRelay direct(w_, sink, stored ? &*stored : nullptr, nullptr, copy_.get());
    for (;;) {
        auto pieces = co_await up.Read(&direct);
        if (direct.error()) co_return cut(direct.cause(), *direct.error());
        if (!pieces) co_return cut(FailureCause::RemoteCut, pieces.error());
        if (pieces->empty()) break;
        if (stored && stored->Full()) co_await stored->Room();
        if (copy_ && copy_->Full()) co_await copy_->Room();
        if (auto written = sink.WriteV(*pieces); !written) co_return cut(FailureCause::Disk, written.error());
        if (auto sent = co_await w_.WriteV(*pieces); !sent) co_return cut(FailureCause::ClientGone, sent.error());
    }

    if (status != 200) co_return;
    if (noRoomForFile) {
        outcome_.store.notStored = NotStoredReason::Disk;
        outcome_.note = "not stored: " + noRoomForFile->text;
    }
    if (spool && !spool->Complete()) outcome_.store.indexDropped = true;
    if (release) release->Complete(proxy_, route_);
    if (cacheFile) {
        StoreEnd end = co_await finishStore(proxy_, route_, entry_, *checked, *cacheFile, nullptr);
        outcome_.store = end.result;
        switch (end.kind) {
            // Bytes their by-hash name disowns: the client never gets them whole.
            case StoreEnd::Kind::Disowned: co_return cut(FailureCause::BadBody, end.why);
            case StoreEnd::Kind::Unlisted:
                // The client judges them by its own index, maybe newer than ours.
                if (auto sent = co_await w_.ReleaseFinalByte(); !sent)
                    co_return cut(FailureCause::ClientGone, sent.error());
                outcome_.note = "not stored: " + end.why.text;
                co_return;
            case StoreEnd::Kind::WriteFailed:
            case StoreEnd::Kind::PublishFailed:
                if (end.why.noRoom) {
                    // The client has every byte: without room it is only not stored.
                    if (auto sent = co_await w_.ReleaseFinalByte(); !sent)
                        co_return cut(FailureCause::ClientGone, sent.error());
                    outcome_.note = "not stored: " + end.why.text;
                    co_return;
                }
                co_await w_.ReleaseFinalByte();
                co_return copyFailed(FailureCause::Disk, end.why);
            case StoreEnd::Kind::Gone:
            case StoreEnd::Kind::Stored: break;
        }
    }
    if (auto sent = co_await w_.ReleaseFinalByte(); !sent) co_return cut(FailureCause::ClientGone, sent.error());
}

asio::awaitable<void> Fetch::fetchShared() {
    EventLoop* loop = EventLoops::current();
    if (!loop) co_return co_await fetchAlone();
    Wakeup me(loop->ioc);
    auto joined = proxy_.herds.LeadOrJoin(*herdKey_, me);
    Fill& fill = *joined.fill;

    if (!joined.lead) {
        outcome_.joinedHerd = true;
        // The first answer's head decides whether there is a body to share.
        Fill::Snapshot snap = fill.snapshot();
        while (snap.phase == Fill::Phase::Waiting) {
            co_await me.wait();
            snap = fill.snapshot();
        }
        if (snap.phase == Fill::Phase::Refused || snap.leaderOnly) {
            joined.seat.leave();
            co_return co_await fetchAlone();
        }
        co_return co_await follow(fill, me);
    }

    // Leading. The remote's side of the fetch (the request, the head, the
    // filler) runs on another loop than this client's, so that taking the
    // body in and sending it out go on side by side, each on a thread of
    // its own; this loop only follows the fill. This coroutine waits
    // meanwhile, so the other loop may fill in this request's outcome.
    // An index that passes is the exception: its leader relays the body
    // straight from the upstream buffer to its own socket, on its own loop,
    // as a client alone does, and followers read the copy it leaves in the
    // fill's window.
    std::optional<FetchFailure> failed;
    if (outcome_.mode == RequestMode::Pass) {
        failed = co_await leadFill(joined.fill, std::move(*joined.lead));
    } else {
        EventLoops& loops = EventLoops::Get();
        EventLoop& fillLoop = loops.at((loop->index + 1) % loops.size());
        failed = co_await asio::co_spawn(fillLoop.ioc, leadFill(joined.fill, std::move(*joined.lead)),
                                         asio::use_awaitable);
    }
    // The mirror failed an index with a status: its last good copy answers.
    if (staleCopy_) co_return co_await answerFromCopy(*staleCopy_, staleCause_);
    if (failed && failed->cause == FailureCause::RemoteUnreachable && keepsCopies())
        if (auto copy = usableCopy()) co_return co_await answerFromCopy(*copy, failed->logged.text);
    if (failed) co_return co_await failBefore(*failed);
    if (sharedPass_) co_return co_await relayShared(fill, me, joined.seat);
    co_await follow(fill, me);
}

asio::awaitable<void> Fetch::relayShared(Fill& fill, Wakeup& me, Herds::Seat& seat) {
    SharedPass pass = std::move(*sharedPass_);
    sharedPass_.reset();
    UpstreamResponse& up = *pass.up;
    CountUpstream countUpstream{metrics_, up};
    // On its way, as in a client's own relay, the body goes to the
    // learner's spool and into the index's last good copy.
    NullWriter none;
    std::unique_ptr<IndexCopyWriter> copy;
    if (pass.passing.copies)
        if (auto begun = pass.passing.copies->Begin(entry_.key, pass.passing.head, loopContext(), bodyLength(up)))
            copy = std::move(*begun);
    Sink& plain = copy ? static_cast<Sink&>(*copy) : none;
    auto spool = IndexSpool::For(route_.remote, entry_.path, 200, fill.header, plain);
    WindowSink window(fill, me, pass.lead, spool ? static_cast<Sink&>(*spool) : plain);
    Wakeup& held = fill.fillerWakeup();

    // The whole body came: every follower gets all of it.
    auto complete = [&] {
        fill.whole();
        // A request that comes from now on starts a transfer of its own.
        pass.lead.end();
        fill.done({});
        return !spool || spool->Complete();
    };

    copyHeader(w_, fill.header);
    writeHeader(200);
    DirectRelay direct(w_, window, nullptr, &window, copy.get());
    std::optional<Error> gone;
    for (;;) {
        auto pieces = co_await up.Read(&direct);
        if (direct.error()) {
            // What the client could not take is still the followers'.
            if (pieces) (void)window.WriteV(*pieces);
            gone = *direct.error();
            break;
        }
        if (!pieces) {
            fill.fail(pieces.error().text, FailureCause::RemoteCut);
            co_return cut(FailureCause::RemoteCut, pieces.error());
        }
        if (pieces->empty()) {
            if (!complete()) outcome_.store.indexDropped = true;
            if (copy) (void)co_await copy->Commit();
            co_return;
        }
        while (window.Full()) co_await held.wait();
        if (copy && copy->Full()) co_await copy->Room();
        (void)window.WriteV(*pieces);
        if (auto sent = co_await w_.WriteV(*pieces); !sent) {
            gone = sent.error();
            break;
        }
    }

    // The leader's client went. No one joins any more; those that follow
    // still get the whole body, at the slowest one's pace.
    cut(FailureCause::ClientGone, *gone);
    pass.lead.end();
    seat.leave();
    if (!window.open() || fill.snapshot().phase == Fill::Phase::Cancelled) co_return;
    for (;;) {
        Fill::Gate gate;
        while ((gate = fill.beforeWrite()) == Fill::Gate::Wait) co_await held.wait();
        if (gate == Fill::Gate::Stop) co_return;  // every follower left
        if (copy && copy->Full()) co_await copy->Room();
        auto pieces = co_await up.Read();
        if (!pieces) co_return fill.fail(pieces.error().text, FailureCause::RemoteCut);
        if (pieces->empty()) break;
        window.Feed(*pieces);
    }
    complete();
    if (copy) (void)co_await copy->Commit();
}

asio::awaitable<std::optional<FetchFailure>> Fetch::leadFill(std::shared_ptr<Fill> fill, Herds::Lead lead) {
    asio::io_context& ioc = *loopContext();
    // Until the fill streams, every way out (lead's end) leaves the clients
    // waiting for it to ask on their own.
    // A pass-through's leader relays the body itself (see fetchShared).
    auto resp = co_await requestUpstream(outcome_.mode != RequestMode::Pass);
    if (!resp) co_return resp.error();
    UpstreamResponse& up = **resp;
    const int status = up.status();
    // No status line can carry it: the client's connection just ends.
    if (status < 100 || status > 999) {
        FetchFailure abandoned(FailureCause::RemoteStatus, Error{"invalid status code " + std::to_string(status)}, {});
        abandoned.abandon = true;
        co_return abandoned;
    }

    std::optional<PassingIndex> passing;
    if (outcome_.mode == RequestMode::Pass) {
        passing.emplace();
        if (keepsCopies()) {
            if (failingStatus(status)) {
                if ((staleCopy_ = usableCopy())) {
                    // Read by the leader once this ends; the failed answer's
                    // transfer ends here, and the waiting clients ask on
                    // their own.
                    staleCause_ = "remote answered " + std::to_string(status);
                    co_return FetchFailure(FailureCause::RemoteStatus, Error{staleCause_}, {});
                }
            } else if (status == 404) {
                proxy_.copies->Drop(entry_.key);
            } else if (status == 200 && !keptOut(up, r_)) {
                passing->copies = proxy_.copies;
                passing->head = copyHeadOf(up.header());
            }
        }
    }
    if (!mayStore(up, r_)) {
        // Nothing to store: the body goes to the leader alone, through
        // memory; the clients waiting ask the remote on their own.
        if (status == 200 && !passing)
            if (auto why = keptOut(up, r_)) outcome_.store.notStored = *why;
        fill->startPipe(status, up.header(), std::make_unique<Wakeup>(ioc));
        lead.end();
        asio::co_spawn(ioc, pipeFrom(metrics_, fill, std::move(*resp)), asio::detached);
        co_return std::nullopt;
    }

    if (passing) {
        // An index is shared through memory, never through a file: the
        // leader relays the body as its own, and its followers read it from
        // the spill window, the slowest of them setting the pace; others
        // join while the window holds the first byte.
        fill->start(200, up.header(), nullptr, std::make_unique<Wakeup>(ioc));
        fill->startSpill(0, {});
        sharedPass_.emplace(SharedPass{std::move(lead), std::move(*resp), std::move(*passing)});
        co_return std::nullopt;
    }
    auto created = CacheFileWriter::Create(entry_.file, fileIsDir_, bodyLength(up));
    if (!created && !created.error().noRoom)
        co_return uncreated(created.error());
    if (!created) {
        // No room for a file: the body goes to the clients through memory.
        fill->start(200, up.header(), nullptr, std::make_unique<Wakeup>(ioc));
        fill->startSpill(0, {});
        lead.end();
        asio::co_spawn(ioc, spillFrom(metrics_, fill, std::move(*resp), created.error().text), asio::detached);
        co_return std::nullopt;
    }
    fill->start(200, up.header(), std::move(*created), std::make_unique<Wakeup>(ioc));
    // The filler outlives this request if the client goes while others read.
    asio::co_spawn(ioc, fillFrom(proxy_, route_, entry_, fill, std::move(lead), std::move(*resp)), asio::detached);
    co_return std::nullopt;
}

asio::awaitable<void> Fetch::follow(Fill& fill, Wakeup& me) {
    copyHeader(w_, fill.header);
    writeHeader(fill.status);
    if (fill.piped()) co_return co_await followPipe(fill, me);
    // The type is sniffed from the first bytes sent: let them be as many as
    // a single miss would have had.
    constexpr uint64_t sniffLen = 512;
    // The first bytes go through the writer's own buffer, which frames a
    // body that ends within them with a length, as it does for a single
    // miss; the rest goes straight from the page cache to the socket.
    constexpr uint64_t copiedLead = 2048;
    const bool sniffs = !w_.header().Has("Content-Type");
    uint64_t sent = 0;
    // The spill window's blocks being sent.
    std::vector<Fill::Block> held;
    for (;;) {
        Fill::Snapshot snap = fill.snapshot();
        if (snap.phase == Fill::Phase::Failed)
            co_return cut(snap.cause.value_or(FailureCause::RemoteCut), Error{snap.failure});
        const bool complete = snap.phase == Fill::Phase::Done;
        // The last byte of the file waits until the file is in place.
        uint64_t upTo = complete ? snap.size : (snap.size > 0 ? snap.size - 1 : 0);
        if (!snap.whole && sent == 0 && sniffs && upTo < sniffLen) upTo = 0;
        if (upTo > sent && sent >= snap.fileEnd) {
            // Past the file's good bytes: from the spill window, its
            // blocks as they are, several in one write.
            Pieces pieces;
            held.clear();
            const size_t k = fill.spilledAt(sent, upTo - sent, pieces, held);
            if (k == 0) co_return cut(FailureCause::Other, Error{"spill window: byte " + std::to_string(sent) + " gone"});
            const std::span<const std::string_view> out(pieces.data(), k);
            if (auto r = co_await w_.WriteV(out); !r) co_return cut(FailureCause::ClientGone, r.error());
            sent += bytesIn(out);
            fill.progress(&me, sent);
            continue;
        }
        if (upTo > sent) {
            uint64_t n = std::min(upTo, snap.fileEnd) - sent;
            if (sent < copiedLead) {
                char lead[copiedLead];
                const size_t take = static_cast<size_t>(std::min(n, copiedLead - sent));
                int readError = 0;
                if (readAt(fill.fd, lead, take, sent, readError) != take)
                    co_return cut(FailureCause::Disk,
                                  Error{"read " + entry_.file + ": " +
                                        (readError ? ErrnoText(readError) : "unexpected end of file")});
                if (auto r = co_await w_.Write(std::string_view(lead, take)); !r)
                    co_return cut(FailureCause::ClientGone, r.error());
                n = take;
            } else if (auto r = co_await w_.SendFile(fill.fd, sent, n); !r) {
                co_return cut(FailureCause::ClientGone, r.error());
            }
            sent += n;
            fill.progress(&me, sent);
            continue;
        }
        if (complete) {
            // Whole, but not stored: the fill says why, and whether that
            // is a failure.
            outcome_.note = snap.failure;
            outcome_.failure = snap.cause;
            co_return;
        }
        co_await me.wait();
    }
}

asio::awaitable<void> Fetch::followPipe(Fill& fill, Wakeup& me) {
    std::string bytes;
    for (;;) {
        Fill::Snapshot snap = fill.snapshot();
        // Bytes pushed before the fill ended go out before its end is told.
        fill.take(bytes);
        if (!bytes.empty()) {
            if (auto sent = co_await w_.Write(bytes); !sent) co_return cut(FailureCause::ClientGone, sent.error());
            continue;
        }
        if (snap.phase == Fill::Phase::Failed)
            co_return cut(snap.cause.value_or(FailureCause::RemoteCut), Error{snap.failure});
        if (snap.phase == Fill::Phase::Done) co_return;
        co_await me.wait();
    }
}

asio::awaitable<void> Fetch::fetchFromCache() {
    Result<OpenFiles::File>& opened = *hit_;
    if (!opened) {
        // Named: g++ 12 may destroy a temporary in a co_await twice.
        const FetchFailure unopened(FailureCause::Disk,
                                    Error{"failed to open '" + entry_.key + "': " + opened.error().text},
                                    opened.error().text);
        co_return co_await failBefore(unopened);
    }
    outcome_.status = 200;
    const int fd = opened->fd->get();
    const uint64_t size = opened->size;

    // A small file is read whole and leaves with its header block in one
    // system call; of a larger one the bytes read (which the type is sniffed
    // from) go with the header block, and the rest from the page cache to
    // the socket without passing through user space. What was read and
    // sniffed stays with the loop's descriptor until the file changes.
    constexpr size_t smallFile = 16 * 1024;
    const size_t leadSize = static_cast<size_t>(std::min<uint64_t>(size, smallFile));
    std::string_view lead;
    std::string read;
    const auto& kept = opened->lead;
    // The writer holds what it is handed of the lead until the answer is done.
    if (kept) {
        w_.Keep(kept);
        w_.KnownContentType(kept->contentType);
    }
    if (kept && kept->hasBytes && kept->bytes.size() == leadSize) {
        lead = kept->bytes;
    } else {
        int readError = 0;
        // The count asked for, not the one handed to the callback, which
        // libstdc++ 12 may round up to the capacity it allocated.
        read.resize_and_overwrite(leadSize, [&](char* buf, size_t) { return readAt(fd, buf, leadSize, 0, readError); });
        if (readError) co_return cut(FailureCause::Disk, Error{"read " + entry_.file + ": " + ErrnoText(readError)});
        lead = read;
        if (!kept && read.size() == leadSize) {
            // In static storage: it outlives the lead, which may not be kept.
            const std::string_view type = DetectContentType(std::string_view(read).substr(0, 512));
            w_.KnownContentType(type);
            if (EventLoop* loop = EventLoops::current())
                LoopLocal<LoopFiles>(loop->ioc).files.keepLead(entry_.file, *opened, FileLead{read, true, std::string(type)});
        }
    }
    if (size <= lead.size()) {
        Result<> sent;
        if (read.empty())
            sent = co_await w_.WriteLastKept(lead);
        else
            sent = co_await w_.WriteLast(std::move(read));
        if (!sent) co_return cut(FailureCause::ClientGone, sent.error());
        co_return;
    }
    if (lead.size() < smallFile) co_return cut(FailureCause::Disk, Error{"read " + entry_.file + ": unexpected end of file"});
    // The file continues past the bytes read at a page boundary, where the
    // kernel's zero-copy path works best.
    if (auto sent = co_await w_.SendFile(fd, lead.size(), size - lead.size(), lead); !sent)
        co_return cut(FailureCause::ClientGone, sent.error());
}

asio::awaitable<void> Fetch::failBefore(const FetchFailure& f) {
    if (f.notStored) outcome_.store.notStored = f.notStored;
    outcome_.Fail(f.cause, f.logged.text);
    if (f.abandon) {
        w_.abandon();
        co_return;
    }
    writeHeader(500);
    co_await w_.Write(f.answer);
}

void Fetch::cut(FailureCause cause, const Error& e) {
    w_.cutOff();
    copyFailed(cause, e);
}

void Fetch::copyFailed(FailureCause cause, const Error& e) { outcome_.Fail(cause, "failed to copy: " + e.text); }

void Fetch::writeHeader(int status) {
    w_.WriteHeader(status);
    outcome_.status = status;
}

}  // namespace debcache
