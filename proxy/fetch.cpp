// The work of a request once its mode is known: relaying from the remote
// (and storing a complete 200 answer), or answering from a cache file.

#include <array>
#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include "proxy/cache_file.hpp"
#include "proxy/cache_key.hpp"
#include "proxy/event_loops.hpp"
#include "proxy/open_files.hpp"
#include "proxy/proxy.hpp"
#include "proxy/request.hpp"
#include "proxy/response_writer.hpp"
#include "proxy/upstream.hpp"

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
    DirectRelay(ResponseWriter& w, Sink& sink) : w_(w), sink_(sink) {}

    Taken offer(std::span<const std::string_view> pieces) override {
        if (error_) return {0, true};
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
    std::optional<Error> error_;
};

}  // namespace

asio::awaitable<Result<>> Proxy::fetchFromRemote(ResponseWriter& w, const Request& r, bool store) {
    const std::string key = CacheKey(r.url.path);
    const std::string file = CacheFile(key);

    auto url = Parse(r.url.String());
    if (!url) {
        co_await sendError(w, url.error().text);
        co_return Wrap("failed to parse URL", url.error());
    }
    // Everything but scheme and host stays as the client sent it: its own
    // percent-escaping, userinfo and query.
    url->scheme = "http";
    url->host = remote;
    auto target = Parse(url->String());
    if (!target) {
        co_await sendError(w, target.error().text);
        co_return Wrap("failed to create a new request", target.error());
    }

    auto resp = co_await cli->Get(*target, r.header);
    if (!resp) {
        co_await sendError(w, resp.error().text);
        co_return Wrap("failed to GET", resp.error());
    }
    UpstreamResponse& up = **resp;

    bool isDir = false;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        isDir = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
        Error cause{"stat " + file + ": " + ErrnoText(errno)};
        co_await sendError(w, cause.text);
        co_return Wrap("failed to stat cached file", cause);
    }

    const int status = up.status();
    std::unique_ptr<Sink> sink;
    CacheFileWriter* cacheFile = nullptr;
    if (store && status == 200) {
        auto created = CacheFileWriter::Create(file, isDir);
        if (!created) {
            co_await sendError(w, created.error().text);
            co_return Wrap("failed to create file", created.error());
        }
        cacheFile = created->get();
        sink = std::move(*created);
    } else {
        sink = std::make_unique<NullWriter>();
    }

    for (const auto& [name, values] : up.header())
        for (const auto& v : values) w.header().Add(name, v);
    if (status < 100 || status > 999) {
        // No status line can carry it: the client's connection just ends.
        w.abandon();
        co_return Fail("invalid status code " + std::to_string(status));
    }
    w.WriteHeader(status);

    // A client that has the whole body finds the key cached.
    if (cacheFile) w.HoldFinalByte();
    DirectRelay direct(w, *sink);
    for (;;) {
        auto pieces = co_await up.Read(&direct);
        if (direct.error()) co_return cutOff(w, *direct.error());
        if (!pieces) co_return cutOff(w, pieces.error());
        if (pieces->empty()) break;
        if (auto written = sink->WriteV(*pieces); !written) co_return cutOff(w, written.error());
        if (auto sent = co_await w.WriteV(*pieces); !sent) co_return cutOff(w, sent.error());
    }

    if (status != 200) co_return Fail(std::to_string(status));
    if (cacheFile) {
        if (auto published = cacheFile->Publish(); !published) {
            co_await w.ReleaseFinalByte();
            co_return Wrap("failed to copy", published.error());
        }
    }
    addToCache(key);
    if (auto sent = co_await w.ReleaseFinalByte(); !sent) co_return cutOff(w, sent.error());
    co_return Result<>{};
}

asio::awaitable<Result<>> Proxy::fetchFromCache(ResponseWriter& w, const Request& r) {
    const std::string key = CacheKey(r.url.path);
    const std::string file = CacheFile(key);

    // The loop's open files, or a descriptor of our own outside the loops.
    EventLoop* loop = EventLoops::current();
    auto opened = loop ? loop->openFiles().open(file) : OpenFiles::OpenOnce(file);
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
    head.resize_and_overwrite(std::min<uint64_t>(size, smallFile), [&](char* buf, size_t want) {
        // pread: a kept descriptor is shared by the hits of this thread.
        size_t n = 0;
        while (n < want) {
            ssize_t got = ::pread(fd, buf + n, want - n, static_cast<off_t>(n));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) readError = errno;
            if (got <= 0) break;
            n += static_cast<size_t>(got);
        }
        return n;
    });
    if (readError) co_return cutOff(w, Error{"read " + file + ": " + ErrnoText(readError)});
    if (size <= head.size()) {
        if (auto sent = co_await w.WriteLast(std::move(head)); !sent) co_return cutOff(w, sent.error());
        co_return Result<>{};
    }
    if (head.size() < smallFile) co_return cutOff(w, Error{"read " + file + ": unexpected end of file"});
    // The file continues past the bytes read at a page boundary, where the
    // kernel's zero-copy path works best.
    if (auto sent = co_await w.SendFile(fd, head.size(), size - head.size(), head); !sent)
        co_return cutOff(w, sent.error());
    co_return Result<>{};
}

}  // namespace debcache
