// Request parsing and dispatch without a network: the input is everything a
// client sends on one connection, served by ServeConnection over one end of
// a Unix socket pair. The proxy's remote is a port nothing listens on, and
// off the event loops its upstream requests fail at once with 500, so every
// request runs through the server and the handler in a few microseconds.
//
// Checked for every input: the connection ends within a bound, nothing
// escapes as an exception, and every answer the server wrote is an HTTP/1.x
// status line with a header block that parses.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_report.hpp"
#include "proxy/http/http_server.hpp"
#include "proxy/proxy.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unixStream = asio::local::stream_protocol;

// A connection that has not ended by then is taken for a hang.
constexpr auto connectionLimit = std::chrono::seconds(10);
// The server half-closes only to linger before it closes (so a client reads
// an early answer before unread bytes turn the close into a reset). The
// answer is complete then, and waiting out the linger would cost every such
// input half a second, so the connection is torn down after this grace.
constexpr auto lingerGrace = std::chrono::milliseconds(20);

debcache::Proxy* proxy = nullptr;
// DEBCACHE_FUZZ_SHOW_ANSWERS=1 prints what the server wrote for each input,
// for looking into one input by hand.
bool showAnswers = false;
std::string workDir;

[[noreturn]] void die(std::string_view what, std::string_view bytes = {}) {
    if (bytes.empty()) debcache::fuzzing::Broken(what);
    debcache::fuzzing::Broken(what, {{"bytes", bytes}});
}

void removeWorkDir() {
    if (workDir.empty()) return;
    // Nothing is ever stored (every upstream request fails), so the cache
    // directory is empty.
    std::string cache = workDir + "/cache";
    ::rmdir(cache.c_str());
    ::rmdir(workDir.c_str());
}

// Checks the server's output: a sequence of answers, each an "HTTP/1."
// status line and a header block, then its body. Bodies the server can
// produce here (its own error texts, the upstream failure's text) never
// begin with "HTTP/1.", so a header block followed directly by another
// answer or by the end is an answer without body (to HEAD, or 1xx/204).
void checkAnswers(std::string_view out) {
    while (!out.empty()) {
        if (!out.starts_with("HTTP/1.")) die("answer does not start with \"HTTP/1.\"", out);
        http::response_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(boost::none);
        parser.eager(false);
        beast::error_code ec;
        size_t used = parser.put(asio::buffer(out.data(), out.size()), ec);
        if (ec == http::error::need_more) die("answer header block is incomplete", out);
        if (ec) die("answer header block does not parse: " + ec.message(), out);
        if (!parser.is_header_done()) die("answer header block was not taken whole", out);
        std::string_view rest = out.substr(used);
        if (parser.is_done() || rest.empty() || rest.starts_with("HTTP/1.")) {
            out = rest;
            continue;
        }
        parser.eager(true);
        size_t body = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) die("answer body does not parse: " + ec.message(), out);
        if (!parser.is_done()) {
            // Every body is whole here (no relay can fail midway), so only
            // an answer delimited by the connection's end may run to it.
            if (parser.content_length() || parser.chunked()) die("answer body is cut short", out);
            parser.put_eof(ec);
            if (ec) die("answer body does not end with the connection: " + ec.message(), out);
            body = rest.size();
        }
        out = rest.substr(body);
    }
}

// One connection: the io_context and both ends of the socket pair.
struct Session {
    bool served = false;  // the connection coroutine has ended
    bool ended = false;   // the server closed or half-closed its side
    std::string out;      // everything the server wrote
    asio::io_context ioc{1};
    asio::steady_timer linger{ioc};
    unixStream::socket client{ioc};
};

asio::awaitable<void> sendInput(Session& s, std::string_view input) {
    // The server may close before reading everything: that is its right.
    co_await asio::async_write(s.client, asio::buffer(input.data(), input.size()),
                               asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.client.shutdown(unixStream::socket::shutdown_send, ignored);
}

asio::awaitable<void> readAnswers(Session& s) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await s.client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        s.out.append(buf, n);
        if (ec) break;
    }
    s.ended = true;
    if (!s.served) {
        s.linger.expires_after(lingerGrace);
        s.linger.async_wait([&s](const boost::system::error_code& ec) {
            if (!ec) s.ioc.stop();
        });
    }
}

// The target works in a directory of its own (the proxy keeps its cache in
// the working directory), and libFuzzer reads its arguments only after
// LLVMFuzzerInitialize: relative paths in them are made absolute against
// the starting directory, which also receives crash artifacts by default.
std::vector<std::string> argText;
std::vector<char*> argPointers;

void anchorArguments(int* argc, char*** argv, const std::string& start) {
    auto absolute = [&](std::string_view path) {
        return path.starts_with('/') ? std::string(path) : start + "/" + std::string(path);
    };
    bool hasPrefix = false;
    argText.emplace_back((*argv)[0]);
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = (*argv)[i];
        std::string text(arg);
        if (!arg.starts_with('-')) {
            text = absolute(arg);
        } else {
            for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
                if (!arg.starts_with(flag)) continue;
                text = std::string(flag) + absolute(arg.substr(flag.size()));
                hasPrefix = hasPrefix || flag == "-artifact_prefix=";
            }
        }
        argText.push_back(std::move(text));
    }
    if (!hasPrefix) argText.push_back("-artifact_prefix=" + start + "/");
    for (auto& t : argText) argPointers.push_back(t.data());
    argPointers.push_back(nullptr);
    *argc = static_cast<int>(argText.size());
    *argv = argPointers.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::error_code cwdError;
    const std::string start = std::filesystem::current_path(cwdError).string();
    if (cwdError) die("cannot read the working directory");
    anchorArguments(argc, argv, start);
    const char* show = std::getenv("DEBCACHE_FUZZ_SHOW_ANSWERS");
    showAnswers = show && *show && std::string_view(show) != "0";

    // The access log is written to standard output.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) die("cannot send standard output to /dev/null");
    ::close(devNull);
    std::signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/debcache-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) die("cannot create a working directory");
    workDir = pattern;
    std::atexit(removeWorkDir);
    if (::chdir(workDir.c_str()) != 0) die("cannot enter the working directory");

    auto made = debcache::NewProxy();
    if (!made) die(made.error().text);
    proxy = made->release();
    proxy->remote = "127.0.0.1:9";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair failed");

    Session s;
    tcp::socket server(s.ioc);
    boost::system::error_code ec;
    server.assign(tcp::v4(), fds[0], ec);
    if (ec) die("cannot adopt the server end");
    s.client.assign(unixStream(), fds[1], ec);
    if (ec) die("cannot adopt the client end");
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    asio::co_spawn(s.ioc, debcache::ServeConnection(std::move(server), *proxy), [&s, input](std::exception_ptr e) {
        s.served = true;
        s.linger.cancel();
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            die(std::string("ServeConnection threw: ") + x.what(), input);
        } catch (...) {
            die("ServeConnection threw a non-exception", input);
        }
    });
    asio::co_spawn(s.ioc, sendInput(s, input), asio::detached);
    asio::co_spawn(s.ioc, readAnswers(s), asio::detached);

    s.ioc.run_for(connectionLimit);
    if (!s.ended) die("the server neither closed nor half-closed the connection in time", input);
    if (showAnswers) std::fprintf(stderr, "answers: %s\n", debcache::fuzzing::Escaped(s.out, 1 << 16).c_str());
    checkAnswers(s.out);
    // Leaving scope tears down a connection still lingering, with its coroutine.
    return 0;
}
