// The work of a request once its mode is known: relaying from the remote
// (and storing a complete 200 answer), or answering from a cache file.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "proxy/trust/body_check.hpp"
#include "proxy/cache/cache_file.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/foreign_entry.hpp"
#include "proxy/cache/herd.hpp"
#include "proxy/trust/index_spool.hpp"
#include "proxy/cache/open_files.hpp"
#include "proxy/trust/stored_check.hpp"
#include "proxy/event_loops.hpp"
#include "proxy/http/request.hpp"
#include "proxy/http/response_writer.hpp"
#include "proxy/index_refetch.hpp"
#include "proxy/metrics/failure_class.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/proxy.hpp"
#include "proxy/upstream/client.hpp"

namespace debcache {
namespace asio = boost::asio;

namespace {

// Status 500 with the cause's own text as the whole body.
asio::awaitable<void> sendError(ResponseWriter& w, const std::string& cause) {
    w.WriteHeader(500);
    co_await w.Write(cause);
}

// A relay that stops part-way: the client must see a cut-off body, never
// one that looks complete.
std::unexpected<Error> cutOff(ResponseWriter& w, const Error& cause) {
    w.cutOff();
    return Wrap("failed to copy", cause);
}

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

// While the client keeps up, the body goes from the upstream client's
// receive buffer to the client's socket and the cache file with no copy in
// between; once the socket's buffer is full the rest takes the queued path.
class DirectRelay final : public BodyConsumer {
public:
    // checked: the cache file's writer when the body is stored (the sink
    // or behind it), whose writes in flight may be at their bound.
    DirectRelay(ResponseWriter& w, Sink& sink, const CheckedWriter* checked)
        : w_(w), sink_(sink), checked_(checked) {}

    Taken offer(std::span<const std::string_view> pieces) override {
        // The relay waits for the file to catch up before it takes more.
        if (error_ || (checked_ && checked_->Full())) return {0, true};
        auto sent = w_.TrySendNow(pieces);
        if (!sent) {
            error_ = sent.error();
            return {0, true};
        }
        // The cache file gets exactly what the client got, so bytes left
        // for the queued path are never stored twice.
        if (*sent > 0) {
            Pieces got;
            if (auto written = sink_.WriteV(std::span(got.data(), prefixOf(pieces, *sent, got))); !written)
                error_ = written.error();
        }
        return {*sent, error_.has_value()};
    }

    // A failure while relaying; the relay loop ends with it.
    const std::optional<Error>& error() const { return error_; }

private:
    ResponseWriter& w_;
    Sink& sink_;
    const CheckedWriter* checked_;
    std::optional<Error> error_;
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

// An answer whose body still carries a coding when it reaches us is the
// encoded form that the client asked for with an Accept-Encoding of its
// own: it goes to that client as it came, but never into the cache under
// the path, where every plain client would get it.
bool stillEncoded(const Header& header) {
    if (const auto* codings = header.values("Content-Encoding"))
        for (const auto& v : *codings)
            if (!v.empty() && !EqualFold(v, "identity")) return true;
    return false;
}

// The io_context of the loop running the caller, if any.
asio::io_context* loopContext() {
    EventLoop* loop = EventLoops::current();
    return loop ? &loop->ioc : nullptr;
}

// The cache files a loop keeps open. Closed when unused for 10 s: removing a
// file from the cache frees its space soon after its last hit.
struct LoopFiles {
    explicit LoopFiles(asio::io_context& ioc)
        : files(ioc, OpenFiles::CapacityFor(EventLoops::Get().size()), std::chrono::seconds(10)) {}
    OpenFiles files;
};

uint64_t bytesIn(std::span<const std::string_view> pieces) {
    uint64_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
}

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

// Why a 200 answer may not be stored for every later client of its key, or
// nullopt when it may.
std::optional<NotStoredReason> keptOut(const UpstreamResponse& up) {
    // Transfer codings besides chunked stay in the body: the bytes are only
    // what the client that asked for them can read.
    if (up.otherTransferCoding()) return NotStoredReason::TransferCoding;
    if (stillEncoded(up.header())) return NotStoredReason::ContentEncoding;
    return std::nullopt;
}

// Whether an answer may be stored for every later client of its key.
bool mayStore(const UpstreamResponse& up) { return up.status() == 200 && !keptOut(up); }

// Whether Cache-Control holds the directive (with or without a value).
bool hasDirective(const Header& header, std::string_view directive) {
    const Header::Values* values = header.values("Cache-Control");
    if (!values) return false;
    for (const auto& v : *values)
        if (HasDirective(v, directive)) return true;
    return false;
}

// Whether one client's answer may go to every client of a herd: one that
// is stored, and that speaks to nobody in particular.
bool mayShare(const UpstreamResponse& up) {
    const Header& h = up.header();
    return mayStore(up) && !h.Has("Set-Cookie") && !hasDirective(h, "private") && !hasDirective(h, "no-store");
}

// The leader's promise to the clients waiting for its fill: until the fill
// streams, every way out leaves them to ask on their own.
struct Refusal {
    Fill& fill;
    Herds& herds;
    const std::string& hkey;
    bool settled = false;
    void refuse() {
        if (settled) return;
        settled = true;
        fill.refuse();
        herds.forget(hkey, &fill);
    }
    ~Refusal() { refuse(); }
};

}  // namespace

asio::awaitable<Result<>> Proxy::fetchFromRemote(ResponseWriter& w, const Request& r, bool store) {
    const bool query = store && !keyNamesAnswer(r);
    store = store && !query;
    // What the cache did not make under the key is not its to replace.
    std::optional<std::string> foreign;
    if (store && (foreign = ForeignEntry(CacheFile(CacheKey(r.url.path))))) store = false;
    if (store) {
        if (auto hkey = Herds::KeyOf(CacheKey(r.url.path), r.url.EscapedPath(), r.method, r.url.user.has_value(),
                                     r.header))
            co_return co_await fetchShared(w, r, *hkey);
    }
    auto fetched = co_await fetchAlone(w, r, store);
    // A whole 200 answer, kept out of the cache for its query alone.
    if (metrics && query && fetched) metrics->NotStored(NotStoredReason::Query);
    if (foreign && fetched) {
        if (metrics) metrics->NotStored(NotStoredReason::Disk);
        co_return Fail("not stored: " + *foreign);
    }
    co_return fetched;
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, FetchFailure>> Proxy::requestUpstream(
    const Request& r, const std::string& file, bool& isDir, bool largeReads) {
    auto failed = [](const char* context, const Error& cause) {
        return std::unexpected(FetchFailure{cause.text, Wrap(context, cause).error()});
    };
    auto url = Parse(r.url.String());
    if (!url) co_return failed("failed to parse URL", url.error());
    if (!origin) co_return failed("failed to create a new request", origin.error());
    // Everything but scheme and host stays as the client sent it: its own
    // percent-escaping, userinfo and query.
    url->scheme = origin->scheme;
    url->host = origin->host;
    auto target = Parse(url->String());
    if (!target) co_return failed("failed to create a new request", target.error());

    auto resp = co_await cli->Get(*target, r.header, largeReads);
    if (!resp) co_return failed("failed to GET", resp.error());

    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
        isDir = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
        co_return failed("failed to stat cached file", Error{"stat " + file + ": " + ErrnoText(errno)});
    }
    co_return std::move(*resp);
}

asio::awaitable<Result<std::unique_ptr<UpstreamResponse>>> Proxy::startFetch(ResponseWriter& w, const Request& r,
                                                                             const std::string& file, bool& isDir) {
    auto resp = co_await requestUpstream(r, file, isDir, false);
    if (!resp) {
        co_await sendError(w, resp.error().answer);
        co_return std::unexpected(resp.error().logged);
    }
    co_return std::move(*resp);
}

asio::awaitable<Result<>> Proxy::fetchAlone(ResponseWriter& w, const Request& r, bool store) {
    const std::string key = CacheKey(r.url.path);
    const std::string file = CacheFile(key);
    bool isDir = false;
    auto resp = co_await startFetch(w, r, file, isDir);
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await relayOwn(w, **resp, store, file, isDir, key, r.url.path);
}

asio::awaitable<Result<>> Proxy::relayOwn(ResponseWriter& w, UpstreamResponse& up, bool store,
                                          const std::string& file, bool isDir, const std::string& key,
                                          std::string_view path) {
    std::unique_ptr<CacheFileWriter> cacheFile;
    if (store && mayStore(up)) {
        auto created = CacheFileWriter::Create(file, isDir);
        if (!created) {
            if (metrics) metrics->NotStored(NotStoredReason::Disk);
            co_await sendError(w, created.error().text);
            co_return Wrap("failed to create file", created.error());
        }
        cacheFile = std::move(*created);
    }
    if (metrics && store && up.status() == 200)
        if (auto why = keptOut(up)) metrics->NotStored(*why);
    auto relayed = co_await relay(w, up, cacheFile.get(), key, path);
    if (metrics && cacheFile && !cacheFile->published())
        metrics->NotStored(NotStoredFor(ClassOf(relayed ? "" : relayed.error().text, w.clientGone())));
    co_return relayed;
}

asio::awaitable<Result<>> Proxy::relay(ResponseWriter& w, UpstreamResponse& up, CacheFileWriter* cacheFile,
                                       const std::string& key, std::string_view path) {
    NullWriter none;
    // What is stored is checked on its way into the file.
    std::optional<CheckedWriter> checked;
    if (cacheFile) checked.emplace(*cacheFile, remote, std::string(path), loopContext());
    Sink& store = checked ? static_cast<Sink&>(*checked) : none;
    const int status = up.status();
    // An index that passes is copied for the learner on its way.
    auto spool = cacheFile ? nullptr : IndexSpool::For(remote, path, status, up.header(), store);
    // A Release that passes is read for the indexes it names.
    auto release = cacheFile ? nullptr : ReleaseTap::For(path, status, up.header(), spool ? *spool : store);
    Sink& sink = release ? static_cast<Sink&>(*release) : spool ? static_cast<Sink&>(*spool) : store;
    CountUpstream countUpstream{metrics, up};
    copyHeader(w, up.header());
    if (status < 100 || status > 999) {
        // No status line can carry it: the client's connection just ends.
        w.abandon();
        co_return Fail("invalid status code " + std::to_string(status));
    }
    w.WriteHeader(status);

    // A client that has the whole body finds the key cached.
    if (cacheFile) w.HoldFinalByte();
    DirectRelay direct(w, sink, checked ? &*checked : nullptr);
    for (;;) {
        auto pieces = co_await up.Read(&direct);
        if (direct.error()) co_return cutOff(w, *direct.error());
        if (!pieces) co_return cutOff(w, pieces.error());
        if (pieces->empty()) break;
        if (checked && checked->Full()) co_await checked->Room();
        if (auto written = sink.WriteV(*pieces); !written) co_return cutOff(w, written.error());
        if (auto sent = co_await w.WriteV(*pieces); !sent) co_return cutOff(w, sent.error());
    }

    if (status != 200) co_return Fail(std::to_string(status));
    if (spool && !spool->Complete() && metrics) metrics->IndexDropped();
    if (release) release->Complete(*this);
    if (cacheFile) {
        auto verdict = co_await checked->Finish();
        if (!verdict) {
            co_await w.ReleaseFinalByte();
            co_return Wrap("failed to copy", verdict.error());
        }
        // Bytes their by-hash name disowns: the client never gets them whole.
        if (verdict->outcome == BodyCheck::Outcome::Disowned) co_return cutOff(w, Error{verdict->why});
        if (verdict->outcome == BodyCheck::Outcome::Unlisted) {
            // The client judges them by its own index, maybe newer than ours.
            if (auto sent = co_await w.ReleaseFinalByte(); !sent) co_return cutOff(w, sent.error());
            co_return Fail("not stored: " + verdict->why);
        }
        if (auto published = checked->Publish(*verdict); !published) {
            co_await w.ReleaseFinalByte();
            co_return Wrap("failed to copy", published.error());
        }
        addToCache(key);
        if (metrics) metrics->Stored(verdict->size, cacheFile->replaced());
        if (!IndexSpool::LearnStored(remote, path, cacheFile->fd(), verdict->sha256) && metrics)
            metrics->IndexDropped();
    }
    if (auto sent = co_await w.ReleaseFinalByte(); !sent) co_return cutOff(w, sent.error());
    co_return Result<>{};
}

asio::awaitable<Result<>> Proxy::fetchShared(ResponseWriter& w, const Request& r, const std::string& hkey) {
    EventLoop* loop = EventLoops::current();
    if (!loop) co_return co_await fetchAlone(w, r, true);
    const std::string key = CacheKey(r.url.path);
    const std::string file = CacheFile(key);
    Wakeup me(loop->ioc);
    auto [fill, leads] = herds.leadOrJoin(hkey, &me);
    struct Following {
        Herds& herds;
        const std::string& hkey;
        std::shared_ptr<Fill> fill;
        Wakeup* me;
        bool left = false;
        void leave() {
            if (left) return;
            left = true;
            if (fill->leave(me)) herds.forget(hkey, fill.get());
        }
        ~Following() { leave(); }
    } following{herds, hkey, fill, &me};

    if (!leads) {
        if (metrics) metrics->JoinedHerd();
        // The first answer's head decides whether there is a body to share.
        Fill::Snapshot snap = fill->snapshot();
        while (snap.phase == Fill::Phase::Waiting) {
            co_await me.wait();
            snap = fill->snapshot();
        }
        if (snap.phase == Fill::Phase::Refused || snap.leaderOnly) {
            following.leave();
            co_return co_await fetchAlone(w, r, true);
        }
        co_return co_await follow(w, *fill, me, file);
    }

    // Leading. The remote's side of the fetch (the request, the head, the
    // filler) runs on another loop than this client's, so that taking the
    // body in and sending it out go on side by side, each on a thread of
    // its own; this loop only follows the fill.
    EventLoops& loops = EventLoops::Get();
    EventLoop& fillLoop = loops.at((loop->index + 1) % loops.size());
    auto led = co_await asio::co_spawn(fillLoop.ioc, leadFill(r, fill, hkey), asio::use_awaitable);
    if (!led) {
        if (led.error().abandon)
            w.abandon();
        else
            co_await sendError(w, led.error().answer);
        co_return std::unexpected(led.error().logged);
    }
    co_return co_await follow(w, *fill, me, file);
}

asio::awaitable<std::expected<void, FetchFailure>> Proxy::leadFill(const Request& r, std::shared_ptr<Fill> fill,
                                                                   const std::string& hkey) {
    asio::io_context& ioc = *loopContext();
    const std::string key = CacheKey(r.url.path);
    const std::string file = CacheFile(key);
    // Until the fill streams, every way out leaves the clients waiting for
    // it to ask on their own.
    Refusal refusal{*fill, herds, hkey};
    bool isDir = false;
    auto resp = co_await requestUpstream(r, file, isDir, true);
    if (!resp) co_return std::unexpected(resp.error());
    UpstreamResponse& up = **resp;
    const int status = up.status();
    // No status line can carry it: the client's connection just ends.
    if (status < 100 || status > 999)
        co_return std::unexpected(FetchFailure{{}, Error{"invalid status code " + std::to_string(status)}, true});

    if (!mayStore(up)) {
        // Nothing to store: the body goes to the leader alone, through
        // memory; the clients waiting ask the remote on their own.
        if (metrics && status == 200)
            if (auto why = keptOut(up)) metrics->NotStored(*why);
        herds.forget(hkey, fill.get());
        fill->startPipe(status, up.header(), std::make_unique<Wakeup>(ioc));
        refusal.settled = true;
        asio::co_spawn(ioc, pipeFrom(fill, std::move(*resp)), asio::detached);
        co_return std::expected<void, FetchFailure>{};
    }

    auto created = CacheFileWriter::Create(file, isDir);
    if (!created) {
        if (metrics) metrics->NotStored(NotStoredReason::Disk);
        co_return std::unexpected(
            FetchFailure{created.error().text, Wrap("failed to create file", created.error()).error()});
    }
    // An answer for nobody in particular is shared; any other is stored
    // for the leader alone, and the clients waiting ask on their own.
    const bool shared = mayShare(up);
    if (!shared) herds.forget(hkey, fill.get());
    std::shared_ptr<CacheFileWriter> cacheFile = std::move(*created);
    const int fd = cacheFile->fd();
    CacheFileWriter* writer = cacheFile.get();
    fill->start(200, up.header(), fd, std::move(cacheFile), std::make_unique<Wakeup>(ioc), shared);
    refusal.settled = true;
    // The filler outlives this request if the client goes while others read.
    asio::co_spawn(ioc, fillFrom(hkey, key, r.url.path, fill, std::move(*resp), writer), asio::detached);
    co_return std::expected<void, FetchFailure>{};
}

asio::awaitable<void> Proxy::pipeFrom(std::shared_ptr<Fill> fill, std::unique_ptr<UpstreamResponse> up) {
    Wakeup& me = fill->fillerWakeup();
    CountUpstream countUpstream{metrics, *up};
    for (;;) {
        auto pieces = co_await up->Read();
        if (!pieces) co_return fill->fail(pieces.error().text);
        if (pieces->empty()) break;
        for (auto p : *pieces) {
            Fill::Gate gate;
            while ((gate = fill->beforePush()) == Fill::Gate::Wait) co_await me.wait();
            if (gate == Fill::Gate::Stop) co_return;  // the client left
            fill->push(p);
        }
    }
    // The log line of a relayed answer that is not a 200 names its status.
    fill->done(fill->status == 200 ? std::string() : std::to_string(fill->status));
}

asio::awaitable<void> Proxy::fillFrom(std::string hkey, std::string key, std::string path, std::shared_ptr<Fill> fill,
                                      std::unique_ptr<UpstreamResponse> up, CacheFileWriter* writer) {
    Wakeup& me = fill->fillerWakeup();
    // The clients may read what the pool has written into the file.
    CheckedWriter checked(*writer, remote, std::move(path), loopContext(),
                          [f = fill.get()](uint64_t n) { f->grew(n); });
    CountUpstream countUpstream{metrics, *up};
    // The body broke off: every client is cut off, nothing is stored.
    auto fail = [&](const Error& cause) {
        if (metrics) metrics->NotStored(NotStoredFor(ClassOf("failed to copy: " + cause.text, false)));
        fill->fail(cause.text);
        herds.forget(hkey, fill.get());
    };
    auto everyClientLeft = [&] {
        if (metrics) metrics->NotStored(NotStoredReason::ClientsGone);
    };
    FillConsumer direct(*fill, checked);
    for (;;) {
        auto pieces = co_await up->Read(&direct);
        if (direct.error()) co_return fail(*direct.error());
        if (!pieces) co_return fail(pieces.error());
        if (pieces->empty()) break;
        // What the direct path did not take waits for the clients to catch up.
        Fill::Gate gate;
        while ((gate = fill->beforeWrite()) == Fill::Gate::Wait) co_await me.wait();
        if (gate == Fill::Gate::Stop) co_return everyClientLeft();  // nothing is stored
        if (checked.Full()) co_await checked.Room();
        if (auto written = checked.WriteV(*pieces); !written) co_return fail(written.error());
        checked.Flush();
    }
    auto verdict = co_await checked.Finish();
    if (!verdict) co_return fail(verdict.error());
    // Bytes their by-hash name disowns: no client gets them whole.
    if (verdict->outcome == BodyCheck::Outcome::Disowned) co_return fail(Error{verdict->why});
    if (verdict->outcome == BodyCheck::Outcome::Unlisted) {
        if (metrics) metrics->NotStored(NotStoredReason::DigestMismatch);
        // Every client gets them whole and judges them by its own index.
        fill->whole();
        fill->done("not stored: " + verdict->why);
        herds.forget(hkey, fill.get());
        co_return;
    }
    // The body is complete; the file goes in place once a client holds all
    // of it but its final byte, as a single miss's does.
    fill->whole();
    for (;;) {
        auto gate = fill->beforePublish();
        if (gate == Fill::Gate::Stop) co_return everyClientLeft();
        if (gate == Fill::Gate::Go) break;
        co_await me.wait();
    }
    std::string publishFailure;
    if (auto published = checked.Publish(*verdict); !published) {
        publishFailure = "failed to copy: " + published.error().text;
        if (metrics) metrics->NotStored(NotStoredReason::Disk);
    } else {
        addToCache(key);
        if (metrics) metrics->Stored(verdict->size, writer->replaced());
        if (!IndexSpool::LearnStored(remote, checked.path(), writer->fd(), verdict->sha256) && metrics)
            metrics->IndexDropped();
    }
    fill->done(std::move(publishFailure));
    herds.forget(hkey, fill.get());
}

asio::awaitable<Result<>> Proxy::follow(ResponseWriter& w, Fill& fill, Wakeup& me, const std::string& file) {
    copyHeader(w, fill.header);
    w.WriteHeader(fill.status);
    if (fill.piped()) co_return co_await followPipe(w, fill, me);
    // The type is sniffed from the first bytes sent: let them be as many as
    // a single miss would have had.
    constexpr uint64_t sniffLen = 512;
    // The first bytes go through the writer's own buffer, which frames a
    // body that ends within them with a length, as it does for a single
    // miss; the rest goes straight from the page cache to the socket.
    constexpr uint64_t copiedLead = 2048;
    const bool sniffs = !w.header().Has("Content-Type");
    uint64_t sent = 0;
    for (;;) {
        Fill::Snapshot snap = fill.snapshot();
        if (snap.phase == Fill::Phase::Failed) co_return cutOff(w, Error{snap.failure});
        const bool complete = snap.phase == Fill::Phase::Done;
        // The last byte of the file waits until the file is in place.
        uint64_t upTo = complete ? snap.size : (snap.size > 0 ? snap.size - 1 : 0);
        if (!snap.whole && sent == 0 && sniffs && upTo < sniffLen) upTo = 0;
        if (upTo > sent) {
            uint64_t n = upTo - sent;
            if (sent < copiedLead) {
                char lead[copiedLead];
                const size_t take = static_cast<size_t>(std::min(n, copiedLead - sent));
                int readError = 0;
                if (readAt(fill.fd, lead, take, sent, readError) != take)
                    co_return cutOff(w, Error{"read " + file + ": " +
                                              (readError ? ErrnoText(readError) : "unexpected end of file")});
                if (auto r = co_await w.Write(std::string_view(lead, take)); !r) co_return cutOff(w, r.error());
                n = take;
            } else if (auto r = co_await w.SendFile(fill.fd, sent, n); !r) {
                co_return cutOff(w, r.error());
            }
            sent += n;
            fill.progress(sent);
            continue;
        }
        if (complete) {
            if (!snap.failure.empty()) co_return Fail(snap.failure);
            co_return Result<>{};
        }
        co_await me.wait();
    }
}

asio::awaitable<Result<>> Proxy::followPipe(ResponseWriter& w, Fill& fill, Wakeup& me) {
    std::string bytes;
    for (;;) {
        Fill::Snapshot snap = fill.snapshot();
        // Bytes pushed before the fill ended go out before its end is told.
        fill.take(bytes);
        if (!bytes.empty()) {
            if (auto sent = co_await w.Write(bytes); !sent) co_return cutOff(w, sent.error());
            continue;
        }
        if (snap.phase == Fill::Phase::Failed) co_return cutOff(w, Error{snap.failure});
        if (snap.phase == Fill::Phase::Done) {
            if (!snap.failure.empty()) co_return Fail(snap.failure);
            co_return Result<>{};
        }
        co_await me.wait();
    }
}

std::optional<Result<OpenFiles::File>> Proxy::openHit(const std::string& key, std::string_view path) {
    const std::string file = CacheFile(key);
    // The loop's open files, or a descriptor of our own outside the loops.
    EventLoop* loop = EventLoops::current();
    int err = 0;
    auto opened = loop ? LoopLocal<LoopFiles>(loop->ioc).files.open(file, &err) : OpenFiles::OpenOnce(file, &err);
    if (!opened) {
        // Removed by hand (to free space, say): the mirror still has it.
        // Something else under the name is no hit either (see ForeignEntry).
        if (err == ENOENT || err == OpenFiles::notRegular) return std::nullopt;
        return opened;
    }
    if (CheckStored(remote, path, file, opened->fd->get(), opened->size, opened->mtime) == Stored::Stale)
        return std::nullopt;
    return opened;
}

asio::awaitable<Result<>> Proxy::fetchFromCache(ResponseWriter& w, const std::string& key,
                                                Result<OpenFiles::File> opened) {
    if (!opened) {
        co_await sendError(w, opened.error().text);
        co_return Fail("failed to open '" + key + "': " + opened.error().text);
    }
    const int fd = opened->fd->get();
    const uint64_t size = opened->size;

    // A small file is read whole and leaves with its header block in one
    // system call; of a larger one the bytes read (which the type is sniffed
    // from) go with the header block, and the rest from the page cache to
    // the socket without passing through user space.
    constexpr size_t smallFile = 16 * 1024;
    std::string head;
    int readError = 0;
    const size_t leadSize = static_cast<size_t>(std::min<uint64_t>(size, smallFile));
    // The count asked for, not the one handed to the callback, which
    // libstdc++ 12 may round up to the capacity it allocated.
    head.resize_and_overwrite(leadSize, [&](char* buf, size_t) { return readAt(fd, buf, leadSize, 0, readError); });
    if (readError) co_return cutOff(w, Error{"read " + CacheFile(key) + ": " + ErrnoText(readError)});
    if (size <= head.size()) {
        if (auto sent = co_await w.WriteLast(std::move(head)); !sent) co_return cutOff(w, sent.error());
        co_return Result<>{};
    }
    if (head.size() < smallFile) co_return cutOff(w, Error{"read " + CacheFile(key) + ": unexpected end of file"});
    // The file continues past the bytes read at a page boundary, where the
    // kernel's zero-copy path works best.
    if (auto sent = co_await w.SendFile(fd, head.size(), size - head.size(), head); !sent)
        co_return cutOff(w, sent.error());
    co_return Result<>{};
}

}  // namespace debcache
