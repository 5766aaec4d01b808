// Fetching, storing and hits, through the built program: each test runs
// debcache in its own working directory in front of a fake repository server
// and checks what the client receives, what the remote is asked, what lands
// in cache/ and what the access log says.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// Bytes that look like a Debian package: the ar magic, then data with NUL
// and high bytes spread through it, so nothing can treat it as text.
std::string packageBody(size_t size, uint32_t seed) {
    // The opening literal is 24 bytes, and the generator after it wraps at 32 bits and hands out
    // its top byte. The same size and seed therefore give the same bytes on every run, and two
    // sizes with one seed share their beginning.
    std::string body = "!<arch>\ndebian-binary   ";
    uint32_t x = seed;
    while (body.size() < size) {
        x = x * 1664525u + 1013904223u;
        body.push_back(static_cast<char>(x >> 24));
    }
    // The loop adds one byte at a time and stops exactly at size, so this changes something only
    // for a size under 24, where it cuts the opening literal short.
    body.resize(size);
    return body;
}

// Long text that gzip shrinks a lot.
std::string textBody(size_t size) {
    std::string body;
    // Whole records are appended, the first of them 30 bytes long, so the text usually overshoots
    // and the resize below cuts the last record. The running number keeps the records from being
    // identical.
    for (int i = 0; body.size() < size; ++i) body += "Package: tool-" + std::to_string(i) + "\nVersion: 1.0\n\n";
    body.resize(size);
    return body;
}

// Returns the values in the order they were sent and keeps repeats. A test can thus tell an absent
// header (empty list) from one sent twice, which a lookup of a single value would not show.
std::vector<std::string> valuesOf(const HeaderPairs& headers, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (testio::EqualsIgnoreCase(n, name)) values.push_back(v);
    return values;
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa". The needles used here cannot overlap themselves. An empty needle would
// give the text's length plus one.
size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A canned answer for one target.
struct Route {
    int status = 200;
    HeaderPairs headers;
    std::string body;
};

// Answers each target from the table, and 404 for the rest.
UpstreamHandler routes(std::map<std::string, Route> table) {
    // Copies of the returned lambda share this one table. It is const, so calls that overlap can
    // look targets up without a lock.
    auto shared = std::make_shared<const std::map<std::string, Route>>(std::move(table));
    return [shared](const UpstreamRequest& req, UpstreamConn& conn) {
        // The whole target has to match as the remote received it, so a path that the proxy
        // rewrote on the way shows up as a 404.
        auto found = shared->find(req.target);
        if (found == shared->end()) {
            conn.respond(404);
        } else {
            conn.respond(found->second.status, found->second.headers, found->second.body);
        }
    };
}

// One proxy in front of one fake upstream, in a fresh working directory.
class FetchTest : public ::testing::Test {
protected:
    // Port 0 stands for the fixture's own fake server; a test passes another port to put the proxy
    // in front of something else. Files that the index should hold at start have to be in cache/
    // before this call, and a umask has to be set before it. It may be called again after stop(),
    // in the same working directory, and then proxy refers to the new process.
    void start(int upstreamPort = 0) {
        if (upstreamPort == 0) upstreamPort = up.port();
        auto running = StartProxy(work, upstreamPort);
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
        remote = "127.0.0.1:" + std::to_string(upstreamPort);
    }

    // Waits until the process is gone, so that what a test then reads in cache/, or a second
    // start() in the same directory, does not overlap with the old process still writing.
    void stop() {
        proxy.process->kill();
        ASSERT_TRUE(proxy.process->waitExit());
    }

    // The Result is an error when no response could be read, while a 500 from the proxy is an
    // ordinary value. That is why the tests assert the Result itself before they look at its
    // status or body.
    Result<RawResponse> get(std::string_view target, const HeaderPairs& headers = {}) {
        return HttpGet(proxy.port, target, headers);
    }

    // Sends raw request bytes on a new connection and reads one response.
    Result<RawResponse> exchange(std::string_view raw, bool head = false) {
        // For requests that get() has no parameters for: another method, a chunked body with a
        // trailer, or an absolute target without a path. The caller writes the complete head,
        // including the Connection header.
        auto client = RawClient::Connect(proxy.port);
        if (!client) return std::unexpected(client.error());
        if (auto sent = client->send(raw); !sent) return std::unexpected(sent.error());
        return client->readResponse(head);
    }

    std::string logLine(std::string_view mode, std::string_view path, std::string_view tail) const {
        return "GET (" + std::string(mode) + "): " + remote + std::string(path) + " -> " + std::string(tail);
    }

    // True once the whole line (as written, without its line feed) is on
    // standard output. Every log line follows the rule line, so the leading
    // line feed anchors it at a line start.
    bool logged(std::string_view line) { return proxy.process->waitForStdout("\n" + std::string(line) + "\n"); }

    // The first complete log line starting with prefix, waiting for it.
    std::optional<std::string> lineStarting(std::string_view prefix) {
        // Used where the end of a line is not known beforehand, such as the text of a network
        // error. The caller gives the fixed beginning and then compares the whole line with what
        // the client was told.
        auto deadline = testio::After(testio::kDefaultTimeout);
        std::string needle = "\n" + std::string(prefix);
        for (;;) {
            std::string out = proxy.process->stdoutText();
            size_t at = out.find(needle);
            if (at != std::string::npos) {
                // A match with no line feed after it is a line still being written; returning it
                // would hand the caller half a message, so the loop reads the output again. The
                // offsets at + 1 and end - at - 1 leave out the line feeds on both sides.
                size_t end = out.find('\n', at + 1);
                if (end != std::string::npos) return out.substr(at + 1, end - at - 1);
            }
            // The deadline is checked after a look at the output, so the text is examined at least
            // once however late the call comes.
            if (testio::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Standard output without the rule line.
    std::string accessLog() const {
        // This is a snapshot and does not wait. A test that compares the whole log first waits
        // with logged() for the last line it expects. Output without a line feed yet, or with the
        // rule line alone, gives an empty string.
        std::string out = proxy.process->stdoutText();
        size_t end = out.find('\n');
        return end == std::string::npos ? "" : out.substr(end + 1);
    }

    // A directory that cannot be listed also yields an empty list, so the EXPECT is what keeps
    // that case from passing as an empty cache. Callers compare the result with names in sorted
    // order.
    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        EXPECT_TRUE(names) << names.error().text;
        return names ? *names : std::vector<std::string>{};
    }

    // Takes the file name, with slashes already escaped, not the request path. A missing file
    // comes back as a marker text instead of a failure, so a failed comparison prints which key
    // was absent.
    std::string cached(std::string_view key) const {
        auto content = work.readFile("cache/" + std::string(key));
        return content ? *content : "<no file cache/" + std::string(key) + ">";
    }

    // Members are destroyed in reverse order: the proxy's handle goes before the fake server it
    // asks and before the directory it runs in. Keep the proxy declared after both.
    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
    // The host and port given to the proxy as its remote, in the form the log lines and error
    // texts repeat them. Set by start() and empty until then.
    std::string remote;
};

// Restores the test process's umask, which spawned proxies inherit.
class UmaskGuard {
public:
    // umask() sets the new mask and returns the old one in a single call, which is what the
    // destructor puts back. The mask belongs to the whole process, so it also covers files the
    // test itself creates while the guard lives.
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST_F(FetchTest, MissStoresBodyThenHitServesItWithoutRemote) {
    // Has to come before start(), since the proxy takes over the mask at the moment it is spawned.
    // The permission check at the end of the test depends on it.
    UmaskGuard mask(027);
    const std::string body = packageBody(300 * 1024, 1);
    up.serveFiles({{"/pool/x.deb", body}});
    start();

    auto miss = get("/pool/x.deb");
    ASSERT_TRUE(miss) << miss.error().text;
    EXPECT_EQ(miss->status, 200);
    EXPECT_TRUE(miss->body == body) << "miss body differs, " << miss->body.size() << " bytes";
    // Waiting for the miss line before asking again fixes the order of the two lines, which the
    // comparison of the whole log below relies on.
    ASSERT_TRUE(logged(logLine("cache miss", "/pool/x.deb", "200")));

    auto hit = get("/pool/x.deb");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->status, 200);
    EXPECT_TRUE(hit->body == body) << "hit body differs, " << hit->body.size() << " bytes";
    ASSERT_TRUE(logged(logLine("cache hit", "/pool/x.deb", "200")));

    // Compares the complete log, so an extra line fails as well as a missing one. Both expected
    // lines carry their line feed in the tail because logLine() adds none.
    EXPECT_EQ(accessLog(),
              logLine("cache miss", "/pool/x.deb", "200\n") + logLine("cache hit", "/pool/x.deb", "200\n"));
    EXPECT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"%2Fpool%2Fx.deb"});
    EXPECT_TRUE(cached("%2Fpool%2Fx.deb") == body);
    struct stat st {};
    ASSERT_EQ(::stat(work.file("cache/%2Fpool%2Fx.deb").c_str(), &st), 0);
    // 07777 strips the file type and keeps the permission bits. 0640 is what mode 0666 leaves
    // under the umask 027, so a stored file has to follow the umask like an ordinarily created
    // one; a private 0600 would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The remote holds the last byte back a while: the byte that completes the
// client's body may reach it only once the key is cached, so a client that
// asks again at once never causes a second fetch.
TEST_F(FetchTest, ClientHoldingTheWholeBodyFindsTheKeyCached) {
    const std::string body = packageBody(64 * 1024, 3);
    up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) {
        // Announces all 65536 bytes but sends 65535, so the proxy cannot finish the body until the
        // last byte follows 100 ms later. A failed send means the connection is gone, and the
        // handler gives up.
        if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body.substr(0, body.size() - 1)))
            return;
        conn.sleepFor(std::chrono::milliseconds(100));
        (void)conn.send(body.substr(body.size() - 1));
    });
    start();
    // Each round uses a fresh target and is therefore a real miss. Repeating it gives a wrong
    // order between storing the file and sending the last byte several chances to show.
    for (int i = 0; i < 5; ++i) {
        const std::string target = "/pool/last-" + std::to_string(i) + ".deb";
        auto miss = get(target);
        ASSERT_TRUE(miss) << miss.error().text;
        EXPECT_TRUE(miss->body == body) << target;
        // Deliberately without a wait: the file has to be there as soon as get() returns. Polling,
        // or waiting for the log line first, would hide a file that appears slightly late.
        EXPECT_TRUE(work.exists("cache/%2Fpool%2Flast-" + std::to_string(i) + ".deb")) << target;
    }
}

TEST_F(FetchTest, HitCarriesSniffedTypeAndNoRemoteHeaders) {
    struct Case {
        std::string name, path, body, wantType;
    };
    // The expected types follow from the bytes of the bodies. The three bodies are a package with
    // binary data, a real gzip stream and plain ASCII.
    const std::vector<Case> cases = {
        {"package", "/pool/a.deb", packageBody(600, 2), "application/octet-stream"},
        {"gzip", "/pool/b.tar.gz", GzipString(textBody(4000)), "application/x-gzip"},
        {"text", "/doc/c.txt", "plain words\n", "text/plain; charset=utf-8"},
    };
    std::map<std::string, std::string> files;
    for (const auto& c : cases) files[c.path] = c.body;
    // The remote's Content-Type matches none of the three expected sniffed types. A hit that
    // merely repeated the stored or relayed header would therefore fail for every row.
    up.serveFiles(files, {{"Content-Type", "application/vnd.debian.binary-package"},
                          {"Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT"},
                          {"ETag", "\"remote-tag\""}});
    start();

    for (const auto& c : cases) {
        auto miss = get(c.path);
        ASSERT_TRUE(miss) << c.name << ": " << miss.error().text;
        // The miss relays the remote's own headers. This is the contrast to the hits below, where
        // the type differs and the tag is gone.
        EXPECT_EQ(miss->header("Content-Type"), "application/vnd.debian.binary-package") << c.name;
        EXPECT_EQ(miss->header("Etag"), "\"remote-tag\"") << c.name;
        ASSERT_TRUE(logged(logLine("cache miss", c.path, "200"))) << c.name;

        // A range or a condition makes no difference to a hit.
        const std::vector<HeaderPairs> asks = {
            {}, {{"Range", "bytes=0-3"}}, {{"If-Modified-Since", "Sun, 20 Dec 2037 00:00:00 GMT"}}};
        for (const auto& ask : asks) {
            // The Range request still expects status 200 and the whole body, and the date in 2037
            // must not turn the answer into a 304. An implementation that started to honour either
            // header would have to change these expectations.
            auto hit = get(c.path, ask);
            ASSERT_TRUE(hit) << c.name << ": " << hit.error().text;
            EXPECT_EQ(hit->status, 200) << c.name;
            EXPECT_TRUE(hit->body == c.body) << c.name << ": " << hit->body.size() << " bytes";
            EXPECT_TRUE(hit->chunked) << c.name;
            EXPECT_FALSE(hit->has("Content-Length")) << c.name;
            EXPECT_EQ(hit->header("Content-Type"), c.wantType) << c.name;
            EXPECT_TRUE(hit->has("Date")) << c.name;
            for (const char* gone : {"Last-Modified", "Etag", "Content-Encoding", "Content-Range"})
                EXPECT_FALSE(hit->has(gone)) << c.name << " hit carries " << gone;
        }
        // Three asks per file have to leave three hit lines. The line feed in the tail makes the
        // count cover whole lines.
        EXPECT_EQ(proxy.process->stdoutCount(logLine("cache hit", c.path, "200\n"), asks.size()), asks.size()) << c.name;
    }
    // Three files give three remote requests, all from the misses; the nine hits add none.
    EXPECT_EQ(up.requestCount(), cases.size());
}

TEST_F(FetchTest, IndexPathsAlwaysPassThroughAndAreNeverStored) {
    // The package tool-Contents_1.0_all.deb lies under pool/ and is no index, yet it passes
    // through, because a keyword counts wherever it stands in the path. The last two entries show
    // that the keywords alone do not decide.
    const std::vector<std::string> passing = {
        "/debian/dists/stable/Release",
        "/debian/dists/stable/InRelease",
        "/debian/dists/stable/main/binary-amd64/Packages",
        "/debian/dists/stable/main/binary-amd64/Packages.gz",
        "/debian/dists/stable/main/Contents-amd64.gz",
        "/debian/pool/main/t/tool/tool-Contents_1.0_all.deb",
        // Index files that Release lists under names without a keyword.
        "/debian/dists/stable/main/source/Sources.xz",
        "/debian/dists/stable/main/i18n/Translation-en.bz2",
    };
    const std::string lowerCase = "/debian/pool/main/r/release/release-notes_1.0_all.deb";
    std::map<std::string, std::string> files;
    // The body names its own path, so an answer delivered for the wrong path is noticed, not just
    // a wrong status.
    for (const auto& p : passing) files[p] = "index " + p;
    files[lowerCase] = "notes";
    up.serveFiles(files);
    start();

    for (const auto& p : passing) {
        // The second round is what proves that nothing was kept: had the first answer been stored,
        // the repeat would be logged as a hit and would not reach the remote.
        for (int round = 1; round <= 2; ++round) {
            auto r = get(p);
            ASSERT_TRUE(r) << p << ": " << r.error().text;
            EXPECT_EQ(r->status, 200) << p;
            EXPECT_EQ(r->body, "index " + p) << p;
        }
        ASSERT_TRUE(logged(logLine("no cache", p, "200"))) << p;
        EXPECT_EQ(proxy.process->stdoutCount(logLine("no cache", p, "200\n"), 2), 2u) << p;
    }
    // Eight paths asked twice make 16 remote requests. The check stands before the lower-case path
    // is asked, since that one adds a request and a cache entry of its own.
    EXPECT_EQ(up.requestCount(), 2 * passing.size());
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // The keywords are matched case-sensitively.
    ASSERT_TRUE(get(lowerCase));
    ASSERT_TRUE(logged(logLine("cache miss", lowerCase, "200")));
    auto hit = get(lowerCase);
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->body, "notes");
    EXPECT_TRUE(logged(logLine("cache hit", lowerCase, "200")));
    EXPECT_EQ(cacheEntries(),
              std::vector<std::string>{"%2Fdebian%2Fpool%2Fmain%2Fr%2Frelease%2Frelease-notes_1.0_all.deb"});
}

TEST_F(FetchTest, OtherStatusesAreRelayedAndNotStored) {
    struct Case {
        std::string name, path;
        HeaderPairs ask;
        Route answer;
    };
    // The 304 and the 206 are answers to a condition and a range that the client sent. Storing
    // either under the path would later serve an empty or partial file as the complete one.
    const std::vector<Case> cases = {
        {"404 with body", "/st/missing.deb", {}, {404, {}, "no such package"}},
        {"304 to a condition",
         "/st/old.deb",
         {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}},
         {304, {{"ETag", "\"v1\""}}, ""}},
        {"206 to a range",
         "/st/part.deb",
         {{"Range", "bytes=0-4"}},
         {206, {{"Content-Range", "bytes 0-4/10"}}, "01234"}},
        {"500 from the remote", "/st/broken.deb", {}, {500, {}, "remote trouble"}},
    };
    std::map<std::string, Route> table;
    for (const auto& c : cases) table[c.path] = c.answer;
    up.setHandler(routes(table));
    start();

    for (const auto& c : cases) {
        // Twice: a status other than 200 must not enter the index either.
        for (int round = 1; round <= 2; ++round) {
            auto r = get(c.path, c.ask);
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->status, c.answer.status) << c.name;
            EXPECT_EQ(r->body, c.answer.body) << c.name;
            // Goes through the headers the remote sent, so the ETag of the 304 and the
            // Content-Range of the 206 have to reach the client. Rows without headers check
            // nothing here.
            for (const auto& [name, value] : c.answer.headers) EXPECT_EQ(r->header(name), value) << c.name;
        }
        // The mode is "cache miss" although nothing gets stored: it tells that the path was looked
        // up and not found, while the code after the arrow is the remote's own status.
        std::string line = logLine("cache miss", c.path, std::to_string(c.answer.status));
        ASSERT_TRUE(logged(line)) << c.name;
        EXPECT_EQ(proxy.process->stdoutCount(line + "\n", 2), 2u) << c.name;
    }
    // Four cases asked twice make eight requests. Fewer would mean that a second round was
    // answered without the remote.
    EXPECT_EQ(up.requestCount(), 2 * cases.size());
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

// An answer meant for its own client (a cookie, private or no-store, one to
// a request with credentials or a cookie, one that varies on more than the
// encoding) reaches that client whole and is never stored: the next client,
// without credentials, asks the mirror again and gets the mirror's own
// answer (here a 401), never the other client's from the cache. The
// answers to credentials that say a shared cache may keep them, and those
// that only ask to be revalidated, are stored as ever.
TEST_F(FetchTest, AnswersForOneClientAreRelayedAndNotStored) {
    const std::string basic = "Basic dTpwdw==";  // u:pw
    struct Case {
        std::string name;
        HeaderPairs ask;        // on the first request
        HeaderPairs answer;     // on the mirror's 200
        bool userinfo = false;  // the first request's target is absolute, with u:pw@
        bool stored = false;
    };
    // In the rows without a flag, answer headers or request credentials alone decide that nothing
    // is stored. The rows with credentials that end in true differ from the plain "credentials"
    // row by one Cache-Control directive, which is what makes the answer storable again.
    const std::vector<Case> cases = {
        {"sets a cookie", {}, {{"Set-Cookie", "session=1"}}},
        {"private", {}, {{"Cache-Control", "private"}}},
        {"private for a field", {}, {{"Cache-Control", "max-age=60, private=\"Set-Cookie\""}}},
        {"no-store", {}, {{"Cache-Control", "no-store"}}},
        {"varies on the language", {}, {{"Vary", "Accept-Language"}}},
        {"varies on everything", {}, {{"Vary", "*"}}},
        {"varies on the encoding and a cookie", {}, {{"Vary", "Accept-Encoding, Cookie"}}},
        {"credentials", {{"Authorization", basic}}, {}},
        {"credentials in the URL", {}, {}, true},
        {"a cookie", {{"Cookie", "session=1"}}, {}},
        {"credentials, public", {{"Authorization", basic}}, {{"Cache-Control", "public"}}, false, true},
        {"credentials, s-maxage", {{"Authorization", basic}}, {{"Cache-Control", "s-maxage=60"}}, false, true},
        {"credentials, must-revalidate", {{"Authorization", basic}}, {{"Cache-Control", "must-revalidate"}}, false,
         true},
        {"no-cache", {}, {{"Cache-Control", "no-cache"}}, false, true},
        {"max-age=0", {}, {{"Cache-Control", "max-age=0"}}, false, true},
        {"varies on the encoding", {}, {{"Vary", "Accept-Encoding"}}, false, true},
    };
    // The row's index forms its path, so every case has a key of its own and earlier cases cannot
    // turn a later one into a hit.
    std::map<std::string, HeaderPairs> answers;
    for (size_t i = 0; i < cases.size(); ++i) answers["/own/p" + std::to_string(i) + ".deb"] = cases[i].answer;
    // The files of the rows that ask with credentials or a cookie alone are
    // a private repository's: without them, the mirror answers 401.
    up.setHandler([answers](const UpstreamRequest& req, UpstreamConn& conn) {
        const HeaderPairs& headers = answers.at(req.target);
        // The 401 needs both: no credentials or cookie in the request, and no answer headers in
        // the row. For "private" the second client still gets a 200, as the row has headers; for
        // plain "credentials" it gets the 401. The check on next->status further down mirrors this
        // condition, so change the two together.
        if (!req.has("Authorization") && !req.has("Cookie") && headers.empty()) {
            conn.respond(401, {{"Www-Authenticate", "Basic realm=\"repo\""}}, "who are you?");
            return;
        }
        conn.respond(200, headers, "for " + req.target);
    });
    start();

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string path = "/own/p" + std::to_string(i) + ".deb";
        // The absolute target carries the credentials in front of the host. The mirror answers
        // this row with 200 only if they arrive as an Authorization header, and the expected log
        // line has the path without them.
        const std::string target = c.userinfo ? "http://u:pw@" + remote + path : path;
        auto first = get(target, c.ask);
        ASSERT_TRUE(first) << c.name << ": " << first.error().text;
        EXPECT_EQ(first->status, 200) << c.name;
        EXPECT_EQ(first->body, "for " + path) << c.name;
        ASSERT_TRUE(logged(logLine("cache miss", path, "200"))) << c.name;
        const auto entries = cacheEntries();
        // Entries of the earlier stored cases are still in the directory, so this counts the one
        // key of this case instead of comparing the whole list.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), CacheKey(path)), c.stored ? 1 : 0) << c.name;

        // Another client, with no credentials of its own.
        const size_t asked = up.requestCount();
        auto next = get(path);
        ASSERT_TRUE(next) << c.name << ": " << next.error().text;
        if (c.stored) {
            EXPECT_EQ(next->body, "for " + path) << c.name;
            EXPECT_TRUE(logged(logLine("cache hit", path, "200"))) << c.name;
            EXPECT_EQ(up.requestCount(), asked) << c.name;
        } else {
            EXPECT_EQ(up.requestCount(), asked + 1) << c.name;
            // Evaluated only for rows that are not stored. Among those, the rows that ask with
            // credentials, a cookie or a userinfo have no answer headers, which is exactly when
            // the mirror refuses the second client.
            const bool needsCredentials = !c.ask.empty() || c.userinfo;
            EXPECT_EQ(next->status, needsCredentials ? 401 : 200) << c.name;
            // The log's thread writes the line a moment after the answer:
            // wait for it, right after the first request's.
            EXPECT_TRUE(logged(logLine("cache miss", path, "200") + "\n" +
                               logLine("cache miss", path, needsCredentials ? "401" : "200")))
                << c.name;
        }
    }
}

TEST_F(FetchTest, RedirectChainIsFollowedAndStoredUnderAskedPath) {
    // Every redirect code once; absolute and relative locations mixed.
    const std::string base = "http://" + up.hostPort();
    // Five redirects and one final answer, each under its own number, so the recorded targets show
    // the order of the hops directly.
    up.setHandler(routes({
        {"/chain/0", {301, {{"Location", base + "/chain/1"}}, "moved"}},
        {"/chain/1", {302, {{"Location", "/chain/2"}}, ""}},
        {"/chain/2", {303, {{"Location", base + "/chain/3"}}, ""}},
        {"/chain/3", {307, {{"Location", "/chain/4"}}, ""}},
        {"/chain/4", {308, {{"Location", base + "/chain/5"}}, ""}},
        {"/chain/5", {200, {}, "final bytes"}},
    }));
    start();

    auto r = get("/chain/0", {{"X-Keep", "kept"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final bytes");
    ASSERT_TRUE(logged(logLine("cache miss", "/chain/0", "200")));
    // One entry, under the first path: neither the hops in between nor the place where the bytes
    // were finally found get a key of their own.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"%2Fchain%2F0"});
    EXPECT_EQ(cached("%2Fchain%2F0"), "final bytes");

    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].target, "/chain/" + std::to_string(i));
        EXPECT_EQ(reqs[i].method, "GET") << i;
        EXPECT_EQ(reqs[i].header("X-Keep"), "kept") << i;
        // The first request carries no Referer, and each later one names the hop before it:
        // request 2 has base + "/chain/1". The URL is absolute even where the Location was
        // relative. Comparing the full list also catches a Referer that is added again on each hop
        // instead of replaced.
        std::vector<std::string> wantReferer;
        if (i > 0) wantReferer = {base + "/chain/" + std::to_string(i - 1)};
        EXPECT_EQ(valuesOf(reqs[i].headers, "Referer"), wantReferer) << i;
    }

    auto hit = get("/chain/0");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->body, "final bytes");
    EXPECT_TRUE(logged(logLine("cache hit", "/chain/0", "200")));
    EXPECT_EQ(up.requestCount(), 6u);
}

TEST_F(FetchTest, RedirectLimitIsTenRequests) {
    // /loopN/i redirects to /loopN/i+1 until i reaches N.
    std::map<std::string, Route> table;
    // The two chains sit on either side of the limit. /loop9/0 needs nine redirects and arrives
    // with its tenth request; /loop10/0 has ten redirects and would need an eleventh, so its
    // "arrived" page is never asked for.
    for (int limit : {9, 10}) {
        std::string prefix = "/loop" + std::to_string(limit) + "/";
        for (int i = 0; i < limit; ++i)
            table[prefix + std::to_string(i)] = {302, {{"Location", prefix + std::to_string(i + 1)}}, ""};
        table[prefix + std::to_string(limit)] = {200, {}, "arrived"};
    }
    up.setHandler(routes(table));
    start();
    // The fake server records the requests of both chains together, so they are told apart by
    // prefix.
    auto requestsUnder = [&](std::string_view prefix) {
        size_t n = 0;
        for (const auto& req : up.requests()) n += req.target.starts_with(prefix) ? 1 : 0;
        return n;
    };

    auto nine = get("/loop9/0");
    ASSERT_TRUE(nine) << nine.error().text;
    EXPECT_EQ(nine->status, 200);
    EXPECT_EQ(nine->body, "arrived");
    ASSERT_TRUE(logged(logLine("cache miss", "/loop9/0", "200")));
    EXPECT_EQ(requestsUnder("/loop9/"), 10u);

    auto ten = get("/loop10/0");
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(ten->status, 500);
    EXPECT_TRUE(ten->body.ends_with("stopped after 10 redirects")) << ten->body;
    // Only the beginning of the URL is checked, up to the chain's prefix, which leaves open which
    // hop the message names.
    EXPECT_TRUE(ten->body.starts_with("GET http://" + remote + "/loop10/")) << ten->body;
    auto line = lineStarting(logLine("cache miss", "/loop10/0", "failed to GET: "));
    ASSERT_TRUE(line) << accessLog();
    // The log line has to repeat the text the client received, word for word. A change to the
    // wording in one place only fails here.
    EXPECT_EQ(*line, logLine("cache miss", "/loop10/0", "failed to GET: " + ten->body));
    EXPECT_EQ(requestsUnder("/loop10/"), 10u);

    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"%2Floop9%2F0"});
}

TEST_F(FetchTest, RedirectWithoutLocation) {
    struct Case {
        int code;
        bool relayed;  // the final answer as it came, else a failed fetch
    };
    // Without a Location, 301, 302 and 303 count as a failed fetch and the client gets a 500. 307
    // and 308 are treated as final answers and are passed on with their status and body.
    const std::vector<Case> cases = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
    std::map<std::string, Route> table;
    for (const auto& c : cases) table["/noloc/" + std::to_string(c.code)] = {c.code, {}, "went nowhere"};
    up.setHandler(routes(table));
    start();

    for (const auto& c : cases) {
        std::string path = "/noloc/" + std::to_string(c.code);
        auto r = get(path);
        ASSERT_TRUE(r) << c.code << ": " << r.error().text;
        if (c.relayed) {
            EXPECT_EQ(r->status, c.code);
            EXPECT_EQ(r->body, "went nowhere") << c.code;
            EXPECT_TRUE(logged(logLine("cache miss", path, std::to_string(c.code)))) << accessLog();
        } else {
            EXPECT_EQ(r->status, 500) << c.code;
            EXPECT_TRUE(r->body.starts_with("GET http://" + remote + path)) << c.code << ": " << r->body;
            auto line = lineStarting(logLine("cache miss", path, "failed to GET: "));
            ASSERT_TRUE(line) << c.code << ": " << accessLog();
            EXPECT_EQ(*line, logLine("cache miss", path, "failed to GET: " + r->body));
        }
    }
    // One request per code: a redirect that leads nowhere is not tried again.
    EXPECT_EQ(up.requestCount(), cases.size());
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

TEST_F(FetchTest, RedirectToAnotherHostDropsCredentialsForTheRestOfTheChain) {
    // "localhost" reaches the same fake upstream under another host name.
    const std::string other = "http://localhost:" + std::to_string(up.port());
    // The second redirect is relative and stays on "localhost". It checks that the dropped headers
    // do not return once the chain moves within one host again, as they would if they were taken
    // afresh from the client's request for each hop.
    up.setHandler(routes({
        {"/x/a", {302, {{"Location", other + "/x/b"}}, ""}},
        {"/x/b", {302, {{"Location", "/x/c"}}, ""}},
        {"/x/c", {200, {}, "across"}},
    }));
    start();

    auto r = get("/x/a", {{"Authorization", "Basic dXNlcjpwdw=="},
                          {"Cookie", "session=1"},
                          {"Cookie2", "$Version=1"},
                          {"Www-Authenticate", "Basic"},
                          {"Proxy-Authorization", "Basic cHJveHk6cHc="},
                          {"User-Agent", "apt/2.6"},
                          {"X-Keep", "kept"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "across");
    EXPECT_TRUE(logged(logLine("cache miss", "/x/a", "200")));

    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The first hop goes to the configured mirror and keeps the credentials; without this check, a
    // proxy that dropped them everywhere would pass the test.
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(reqs[0].header("Cookie"), "session=1");
    EXPECT_EQ(reqs[1].header("Host"), "localhost:" + std::to_string(up.port()));
    EXPECT_EQ(reqs[1].header("Referer"), "http://" + remote + "/x/a");
    EXPECT_EQ(reqs[2].header("Referer"), other + "/x/b");
    // Proxy-Authorization is meant for the proxy itself, so it must be missing from the first
    // request too, unlike the headers in the loop below, which starts at hop 1.
    for (const auto& req : reqs) EXPECT_FALSE(req.has("Proxy-Authorization")) << req.target;
    for (size_t i = 1; i < reqs.size(); ++i) {
        for (const char* gone : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"})
            EXPECT_FALSE(reqs[i].has(gone)) << "hop " << i << " carries " << gone;
        EXPECT_EQ(reqs[i].header("User-Agent"), "apt/2.6") << i;
        EXPECT_EQ(reqs[i].header("X-Keep"), "kept") << i;
    }
}

TEST_F(FetchTest, HeadersForwardedUpstream) {
    struct Case {
        std::string name;
        HeaderPairs sent;
        std::vector<std::pair<std::string, std::vector<std::string>>> want;  // empty list: absent
    };
    const std::string self = "127.0.0.1:" + std::to_string(up.port());
    const std::vector<Case> cases = {
        {"bare request",
         {},
         {{"Host", {self}}, {"User-Agent", {"debcache/0.1.0"}}, {"Accept-Encoding", {"gzip"}}, {"Accept", {}}}},
        {"foreign host", {{"Host", "mirror.example.org"}}, {{"Host", {self}}}},
        {"two user agents", {{"User-Agent", "apt/2.6"}, {"User-Agent", "curl/8"}}, {{"User-Agent", {"apt/2.6"}}}},
        {"range", {{"Range", "bytes=0-9"}}, {{"Range", {"bytes=0-9"}}, {"Accept-Encoding", {}}}},
        {"own accept-encoding", {{"Accept-Encoding", "br, deflate"}}, {{"Accept-Encoding", {"br, deflate"}}}},
        {"pragma alone", {{"Pragma", "no-cache"}}, {{"Pragma", {"no-cache"}}, {"Cache-Control", {"no-cache"}}}},
        {"pragma with cache-control",
         {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=0"}},
         {{"Cache-Control", {"max-age=0"}}}},
        {"proxy credentials and connection",
         {{"Proxy-Authorization", "Basic dXNlcjpwdw=="}, {"Proxy-Connection", "keep-alive"}},
         {{"Proxy-Authorization", {}}, {"Proxy-Connection", {}}}},
        {"custom",
         {{"X-Debcache-Probe", "Some  Value; q=1"}, {"Accept-Language", "de, en;q=0.5"}, {"If-None-Match", "\"e1\""}},
         {{"X-Debcache-Probe", {"Some  Value; q=1"}},
          {"Accept-Language", {"de, en;q=0.5"}},
          {"If-None-Match", {"\"e1\""}}}},
    };
    start();

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Forgets the request of the previous row, so that front() below is the one this row
        // caused. The number in the path keeps the rows apart in the cache as well.
        up.clearRequests();
        auto r = get("/hdr/" + std::to_string(i) + ".deb", c.sent);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        // No handler is set in this test, and the fake server then answers 404. The status does
        // not matter to the forwarded headers.
        EXPECT_EQ(r->status, 404) << c.name;
        ASSERT_TRUE(up.waitForRequests(1)) << c.name;
        auto req = up.requests().front();
        EXPECT_EQ(req.method, "GET") << c.name;
        // Only the headers a row lists are compared, others may be present. An absent header
        // yields an empty list from valuesOf(), which equals the empty list in the row.
        for (const auto& [name, values] : c.want)
            EXPECT_EQ(valuesOf(req.headers, name), values) << c.name << ": " << name;
    }
}

TEST_F(FetchTest, HeaderNamesReachRemoteInCanonicalForm) {
    start();
    ASSERT_TRUE(get("/hdr/case.deb", {{"x-lower-case", "v"}, {"X-UPPER-CASE", "w"}}));
    ASSERT_TRUE(up.waitForRequests(1));
    auto req = up.requests().front();
    // Looks at the raw head because valuesOf() ignores case and would accept either spelling. The
    // line feeds around the text make it match a whole header line.
    EXPECT_NE(req.rawHead.find("\r\nX-Lower-Case: v\r\n"), std::string::npos) << req.rawHead;
    EXPECT_NE(req.rawHead.find("\r\nX-Upper-Case: w\r\n"), std::string::npos) << req.rawHead;
}

TEST_F(FetchTest, RequestBodyIsNotForwarded) {
    struct Case {
        std::string name, path, raw;
    };
    // The rest begins with the remaining headers and has to contain the blank line that ends the
    // head, followed by the body.
    auto request = [](std::string head, std::string_view rest) {
        return head + "Host: h\r\nConnection: close\r\n" + std::string(rest);
    };
    // The same 11 bytes are sent once with a Content-Length and once as a chunk, where the size is
    // hexadecimal: "b" is 11. The last row adds a trailer after the final chunk, which the proxy
    // has to read past as well.
    const std::vector<Case> cases = {
        {"length", "/post/1.deb", request("POST /post/1.deb HTTP/1.1\r\n", "Content-Length: 11\r\n\r\nhello world")},
        {"chunked", "/post/2.deb",
         request("POST /post/2.deb HTTP/1.1\r\n", "Transfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n")},
        {"put with trailer", "/post/3.deb",
         request("PUT /post/3.deb HTTP/1.1\r\n",
                 "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n")},
    };
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) { conn.respond(200, {}, "got " + req.target); });
    start();

    for (const auto& c : cases) {
        up.clearRequests();
        auto r = exchange(c.raw);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->body, "got " + c.path) << c.name;
        // POST and PUT requests are logged and fetched as GET, under the same "cache miss" mode,
        // which is why logLine() fits here unchanged.
        EXPECT_TRUE(logged(logLine("cache miss", c.path, "200"))) << c.name;
        ASSERT_TRUE(up.waitForRequests(1)) << c.name;
        auto req = up.requests().front();
        EXPECT_EQ(req.method, "GET") << c.name;
        EXPECT_EQ(req.body, "") << c.name;
        for (const char* gone : {"Content-Length", "Transfer-Encoding", "Trailer"})
            EXPECT_FALSE(req.has(gone)) << c.name << " forwards " << gone;
    }
}

class GzipFetchTest : public FetchTest {
protected:
    // Encodes its answer whenever the request allows gzip.
    void SetUp() override {
        // The remote decides by the header it receives, not by what the client sent. The tests
        // below use this to see whether the proxy asked for gzip on its own account.
        up.setHandler([this](const UpstreamRequest& req, UpstreamConn& conn) {
            if (req.header("Accept-Encoding").find("gzip") != std::string::npos) {
                conn.respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, encoded);
            } else {
                conn.respond(200, {{"Content-Type", "text/plain"}}, plain);
            }
        });
        start();
    }

    // Both strings are ready before SetUp() runs. encoded is built from plain, so plain has to
    // stay declared first.
    const std::string plain = textBody(100 * 1024);
    const std::string encoded = GzipString(plain);
};

TEST_F(GzipFetchTest, DecodedForClientThatAskedNothing) {
    auto r = get("/gz/list.txt");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == plain) << r->body.size() << " bytes";
    EXPECT_FALSE(r->has("Content-Encoding"));
    // The remote's length counts the compressed bytes; passed on with the decoded body it would be
    // too short, so the answer has to come without it.
    EXPECT_FALSE(r->has("Content-Length")) << r->header("Content-Length");
    ASSERT_TRUE(logged(logLine("cache miss", "/gz/list.txt", "200")));
    ASSERT_EQ(up.requestCount(), 1u);
    // The client sent no Accept-Encoding, so this value is the proxy's own. Because the proxy
    // asked for the encoding itself, it also undoes it, and the plain bytes go both to the client
    // and into the file.
    EXPECT_EQ(up.requests()[0].header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(cached("%2Fgz%2Flist.txt") == plain);

    auto hit = get("/gz/list.txt");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_TRUE(hit->body == plain);
    EXPECT_FALSE(hit->has("Content-Encoding"));
}

// An answer still encoded when it reaches the proxy is the form its own
// client asked for: relayed to it, but never stored under the path, where a
// plain client (apt) would get gzip bytes as the file.
TEST_F(GzipFetchTest, EncodedAnswerReachesItsClientButIsNeverStored) {
    // The same header value as the proxy's own, but sent by the client: now the body has to stay
    // compressed and keep its Content-Encoding.
    auto r = get("/gz/list.txt", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == encoded) << r->body.size() << " bytes";
    EXPECT_EQ(r->header("Content-Encoding"), "gzip");
    ASSERT_TRUE(logged(logLine("cache miss", "/gz/list.txt", "200")));
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // Still a miss, as the encoded answer left no entry. This request makes the proxy ask for gzip
    // itself, decode the answer and store it.
    auto plainMiss = get("/gz/list.txt");
    ASSERT_TRUE(plainMiss) << plainMiss.error().text;
    EXPECT_TRUE(plainMiss->body == plain) << plainMiss->body.size() << " bytes";
    EXPECT_FALSE(plainMiss->has("Content-Encoding"));
    EXPECT_EQ(up.requestCount(), 2u);
    EXPECT_TRUE(cached("%2Fgz%2Flist.txt") == plain);

    // Stored plain, it serves every client plain, the one that takes gzip too.
    auto hit = get("/gz/list.txt", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_TRUE(hit->body == plain) << hit->body.size() << " bytes";
    EXPECT_FALSE(hit->has("Content-Encoding"));
    EXPECT_TRUE(logged(logLine("cache hit", "/gz/list.txt", "200")));
    EXPECT_EQ(up.requestCount(), 2u);
}

TEST_F(FetchTest, UnreachableRemoteAnswers500WithCause) {
    // Lives until the end of the test, so that the port keeps refusing while the proxy tries it.
    // The fixture's own fake server is not used here.
    RefusingPort closed;
    start(closed.port());

    auto r = get("/pool/x.deb");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("GET http://" + remote + "/pool/x.deb")) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // The reason after the URL comes from the failed connection and is not fixed in the test, so
    // the line is found by its beginning and then compared with the body.
    auto line =
        lineStarting(logLine("cache miss", "/pool/x.deb", "failed to GET: GET http://" + remote + "/pool/x.deb"));
    ASSERT_TRUE(line) << accessLog();
    EXPECT_EQ(*line, logLine("cache miss", "/pool/x.deb", "failed to GET: " + r->body));
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

TEST_F(FetchTest, HeadMissFetchesAndStoresWholeBody) {
    const std::string body = packageBody(50 * 1024, 3);
    up.serveFiles({{"/pool/h.deb", body}});
    start();

    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    // Written by hand so that the connection stays in the test's hands after the head.
    // "Connection: close" lets the check below tell an ended answer from one that still sends body
    // bytes.
    ASSERT_TRUE(client->send("HEAD /pool/h.deb HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto head = client->readResponse(true);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(client->isClosedByPeer()) << "bytes after the head of a HEAD answer, or no close";
    ASSERT_TRUE(logged(logLine("cache miss", "/pool/h.deb", "200")));

    ASSERT_EQ(up.requestCount(), 1u);
    // The remote is asked with GET although the client sent HEAD; otherwise there would be no body
    // to store, and the GET further down could not be a hit.
    EXPECT_EQ(up.requests()[0].method, "GET");
    EXPECT_TRUE(cached("%2Fpool%2Fh.deb") == body);

    auto hit = get("/pool/h.deb");
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_TRUE(hit->body == body);
    EXPECT_TRUE(logged(logLine("cache hit", "/pool/h.deb", "200")));
    EXPECT_EQ(up.requestCount(), 1u);
}

TEST_F(FetchTest, IndexIsLoadedAtStartAndHitsFollowTheFileOnDisk) {
    // Has to be written before start(), because the index is filled from the directory at that
    // point. The name %2Fx stands for the path /x.
    ASSERT_TRUE(work.writeFile("cache/%2Fx", "placed by hand"));
    // The target is the link's own name, relative to cache/, so resolving it goes round in a
    // circle and opening it through the link fails. The path /loop is checked at the end of the
    // test.
    ASSERT_EQ(::symlink("%2Floop", work.file("cache/%2Floop").c_str()), 0);
    up.serveFiles({{"/x", "from the mirror"}, {"/loop", "from the mirror"}});
    start();
    // One connection for every request: it stays on one event loop, which
    // may keep the file open between hits.
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    // The request has no "Connection: close", so the connection stays open for the next call, as
    // the test needs.
    auto hitX = [&]() -> Result<RawResponse> {
        if (auto sent = client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"); !sent) return std::unexpected(sent.error());
        return client->readResponse();
    };

    auto hit = hitX();
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->body, "placed by hand");
    ASSERT_TRUE(logged(logLine("cache hit", "/x", "200")));

    // Replaced by another file (larger, so sent from the page cache).
    const std::string replacement = packageBody(40 * 1024, 7);
    // Written under another name and renamed over the key, so the key now leads to a different
    // file. A descriptor kept open from the first hit still shows the old one, and the next hit
    // has to notice that.
    ASSERT_TRUE(work.writeFile("cache/x.new", replacement));
    ASSERT_EQ(std::rename(work.file("cache/x.new").c_str(), work.file("cache/%2Fx").c_str()), 0);
    auto again = hitX();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(again->body == replacement) << again->body.size() << " bytes";

    // Both answers so far came from disk, although the mirror has a different body for /x.
    EXPECT_EQ(up.requestCount(), 0u);

    // Removed by hand: a miss, fetched and stored anew, then a hit again.
    ASSERT_EQ(::unlink(work.file("cache/%2Fx").c_str()), 0);
    auto gone = hitX();
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_EQ(gone->status, 200);
    EXPECT_EQ(gone->body, "from the mirror");
    EXPECT_TRUE(logged(logLine("cache miss", "/x", "200"))) << accessLog();
    EXPECT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(cached("%2Fx"), "from the mirror");
    auto back = hitX();
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->body, "from the mirror");
    // The three hits are the file placed by hand, its replacement and the file fetched anew. The
    // request after the removal is logged as a miss.
    EXPECT_EQ(proxy.process->stdoutCount(logLine("cache hit", "/x", "200\n"), 3), 3u) << accessLog();
    EXPECT_EQ(up.requestCount(), 1u);

    // A link, even one that leads nowhere, is no file of the cache's: a
    // miss, relayed and not stored, and the link is left as it is.
    auto loop = get("/loop");
    ASSERT_TRUE(loop) << loop.error().text;
    EXPECT_EQ(loop->status, 200);
    EXPECT_EQ(loop->body, "from the mirror");
    EXPECT_TRUE(logged(logLine("cache miss", "/loop", "not stored: cache/%2Floop is a symbolic link, not a regular file")))
        << accessLog();
    EXPECT_TRUE(std::filesystem::is_symlink(work.file("cache/%2Floop")));
    EXPECT_EQ(up.requestCount(), 2u);
}

// A hit keeps the bytes and the type it read of a small file with the
// loop's descriptor; a change in place, of the same size, lets them go.
TEST_F(FetchTest, HitsFollowAFileChangedInPlace) {
    ASSERT_TRUE(work.writeFile("cache/%2Fy", "plain words\n"));
    start();
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    auto hitY = [&]() -> Result<RawResponse> {
        if (auto sent = client->send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"); !sent) return std::unexpected(sent.error());
        return client->readResponse();
    };
    // Several hits in a row on one connection, so that the later ones can be served from what the
    // first one left in memory before the file changes.
    for (int i = 0; i < 3; ++i) {
        auto hit = hitY();
        ASSERT_TRUE(hit) << hit.error().text;
        EXPECT_EQ(hit->body, "plain words\n");
        EXPECT_EQ(hit->header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The length is given because the text starts with a NUL byte, where a plain literal would
    // end. 12 bytes is also the length of "plain words\n", so the file's size cannot reveal the
    // change.
    const std::string binary("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 12);
    ASSERT_TRUE(work.writeFile("cache/%2Fy", binary));
    auto changed = hitY();
    ASSERT_TRUE(changed) << changed.error().text;
    EXPECT_TRUE(changed->body == binary);
    EXPECT_EQ(changed->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(proxy.process->stdoutCount(logLine("cache hit", "/y", "200\n"), 4), 4u) << accessLog();
}

TEST_F(FetchTest, LogShowsDecodedPathOnOneLine) {
    struct Case {
        std::string target, logged, key;
    };
    // The log shows the decoded path but keeps control characters escaped: %20 becomes a blank,
    // while %0A stays as it is and cannot break the line. The key escapes again in one form, so
    // %0d turns into %0D and %3D into a plain "=". Bytes above ASCII appear raw in the log and
    // escaped in the key.
    const std::vector<Case> cases = {
        {"/a%20b", "/a b", "%2Fa%20b"},     {"/a%0Ab", "/a%0Ab", "%2Fa%0Ab"},
        {"/c%0dr", "/c%0Dr", "%2Fc%0Dr"},   {"/t%09ab%7F", "/t%09ab%7F", "%2Ft%09ab%7F"},
        {"/a+b%3Dc", "/a+b=c", "%2Fa+b=c"}, {"/caf%C3%A9.deb", "/caf\xC3\xA9.deb", "%2Fcaf%C3%A9.deb"},
    };
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) { conn.respond(200, {}, "at " + req.target); });
    start();

    std::string wantLog;
    std::vector<std::string> wantKeys;
    for (const auto& c : cases) {
        up.clearRequests();
        auto r = get(c.target);
        ASSERT_TRUE(r) << c.target << ": " << r.error().text;
        EXPECT_EQ(r->body, "at " + c.target) << c.target;
        ASSERT_TRUE(up.waitForRequests(1));
        // The remote has to get the target exactly as the client wrote it, for example with the
        // lower-case %0d; the two other forms are for the log and the file name.
        EXPECT_EQ(up.requests().front().target, c.target);
        std::string line = logLine("cache miss", c.logged, "200");
        EXPECT_TRUE(logged(line)) << c.target << "\n" << accessLog();
        wantLog += line + "\n";
        EXPECT_EQ(cached(c.key), "at " + c.target) << c.target;
        wantKeys.push_back(c.key);
    }
    EXPECT_EQ(accessLog(), wantLog);
    // The cases stand in reading order, while cacheEntries() is compared as a sorted list.
    std::sort(wantKeys.begin(), wantKeys.end());
    EXPECT_EQ(cacheEntries(), wantKeys);
}

TEST_F(FetchTest, RemoteClosingMidBodyLeavesNothingInCache) {
    const std::string body = packageBody(100000, 4);
    const std::string sent = body.substr(0, 40000);
    // While the body is under way the key's own name must not exist yet: a
    // file there would be taken for a complete one by the next start.
    const std::filesystem::path keyFile = work.file("cache/%2Fpool%2Fcut.deb");
    // Shared between the handler and the test. It starts at -1, so the check for 0 below also
    // fails if the handler never got as far as looking.
    auto keyFileMidBody = std::make_shared<std::atomic<int>>(-1);
    up.setHandler([body, sent, keyFile, keyFileMidBody](const UpstreamRequest&, UpstreamConn& conn) {
        // Announces 100000 bytes and sends 40000. The pause that follows gives the proxy time to
        // write some of them before the handler looks for the key's file.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + sent);
        conn.sleepFor(300ms);
        *keyFileMidBody = std::filesystem::exists(keyFile) ? 1 : 0;
        conn.close();
    });
    start();

    auto r = get("/pool/cut.deb");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->truncated);
    EXPECT_LT(r->body.size(), body.size());
    // How much arrives depends on timing, so any beginning of the sent bytes is accepted, but
    // nothing else.
    EXPECT_TRUE(sent.starts_with(r->body)) << "not a prefix of what the remote sent";
    auto line = lineStarting(logLine("cache miss", "/pool/cut.deb", "failed to copy: "));
    EXPECT_TRUE(line) << accessLog();
    EXPECT_EQ(keyFileMidBody->load(), 0);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    // Nothing on disk claims the path after a restart either.
    stop();
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
    // Replaces the handler that cuts the body, so the restarted proxy can get the whole file. The
    // "200" on the miss line then shows a full fetch, not a leftover taken for a hit.
    up.serveFiles({{"/pool/cut.deb", body}});
    start();
    auto again = get("/pool/cut.deb");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(again->body == body);
    EXPECT_TRUE(logged(logLine("cache miss", "/pool/cut.deb", "200"))) << accessLog();
}

TEST_F(FetchTest, EmptyKeyCannotBeStored) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, {}, "the root"); });
    start();

    // The absolute target ends after the host, so path and key are both empty, and the file to
    // create would be the cache directory itself. That explains the expected "is a directory", and
    // the log line with nothing between the remote and the arrow.
    auto r = exchange("GET http://" + remote + " HTTP/1.1\r\nHost: " + remote + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->rawHead.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << r->rawHead;
    EXPECT_NE(r->body.find("is a directory"), std::string::npos) << r->body;
    auto line = lineStarting(logLine("cache miss", "", "failed to create file: "));
    ASSERT_TRUE(line) << accessLog();
    EXPECT_EQ(*line, logLine("cache miss", "", "failed to create file: " + r->body));
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

TEST_F(FetchTest, OverlongKeyFailsEveryMode) {
    struct Case {
        std::string mode, path;
    };
    // Both paths have 300 characters, and escaping the slash makes the key 302, more than the 255
    // bytes that usual Linux file systems allow for a name. The second path holds a keyword and
    // would not be stored anyway, but the lookup of the cached file comes first and fails for it
    // too.
    const std::vector<Case> cases = {
        {"cache miss", "/" + std::string(299, 'a')},
        {"no cache", "/Packages" + std::string(291, 'p')},
    };
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, {}, "never relayed"); });
    start();

    for (const auto& c : cases) {
        ASSERT_EQ(c.path.size(), 300u);
        auto r = get(c.path);
        ASSERT_TRUE(r) << c.mode << ": " << r.error().text;
        EXPECT_EQ(r->status, 500) << c.mode;
        EXPECT_NE(r->body.find("file name too long"), std::string::npos) << c.mode << ": " << r->body;
        auto line = lineStarting(logLine(c.mode, c.path, "failed to stat cached file: "));
        ASSERT_TRUE(line) << c.mode << "\n" << accessLog();
        EXPECT_EQ(*line, logLine(c.mode, c.path, "failed to stat cached file: " + r->body));
    }
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

TEST_F(FetchTest, ConcurrentMissesOfOneKeyAllGetWholeBody) {
    constexpr size_t kClients = 8;
    const std::string body = packageBody(1 << 20, 5);
    // Hold the answer until every client's miss has reached the proxy (or a
    // while has passed), so the misses really overlap.
    up.setHandler([this, body](const UpstreamRequest&, UpstreamConn& conn) {
        // The start of each log line, up to the arrow, is written before the answer is known, so
        // counting these halves tells how many misses have arrived. The limit of 3 seconds keeps
        // the test from hanging if some client never gets that far.
        for (auto deadline = testio::After(3s);
             countOf(accessLog(), "/pool/busy.deb -> ") < kClients && testio::Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        conn.respond(200, {}, body);
    });
    start();

    // Filled with an error beforehand, so a slot that no thread wrote is reported as "not run".
    // Each thread writes only its own element, and the results are read after all threads are
    // joined.
    std::vector<Result<RawResponse>> got(kClients, Fail("not run"));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; ++i) clients.emplace_back([&, i] { got[i] = get("/pool/busy.deb"); });
    for (auto& t : clients) t.join();

    for (size_t i = 0; i < kClients; ++i) {
        ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text;
        EXPECT_EQ(got[i]->status, 200) << i;
        EXPECT_TRUE(got[i]->body == body) << i << ": " << got[i]->body.size() << " bytes";
    }
    // The two halves of concurrent lines may interleave, so they are counted apart.
    auto allLogged = [&] {
        // Takes one snapshot for both counts, so they describe the same moment.
        std::string log = accessLog();
        return countOf(log, "/pool/busy.deb -> ") == kClients && countOf(log, "200\n") == kClients;
    };
    for (auto deadline = testio::After(testio::kDefaultTimeout); !allLogged() && testio::Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(allLogged()) << accessLog();
    // Eight overlapping fetches have to end in one complete file, with no second entry beside it.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{"%2Fpool%2Fbusy.deb"});
    EXPECT_TRUE(cached("%2Fpool%2Fbusy.deb") == body);
}

// A remote reached by name: the upstream client resolves it on a helper
// thread of libcurl's, which signals through a socketpair that it then
// closes, and the connection's socket takes the pair's descriptor number.
// Every request after that must still be answered, on one client connection
// (one event loop) as on many. The name comes from a hosts file of the
// test's own, seen only by debcache in a mount namespace of its own.
TEST(FetchByName, EveryRequestToANamedRemoteIsAnswered) {
    // Does not use the fixture, since the proxy has to be started through another program and with
    // a host name instead of an address.
    TempDir work;
    FakeUpstream up([](const UpstreamRequest& req, UpstreamConn& conn) {
        // An answer that takes a while, as a distant mirror's does.
        if (!conn.sleepFor(150ms)) return;
        conn.respond(200, {}, "body of " + req.target);
    });
    ASSERT_TRUE(work.writeFile("hosts", "127.0.0.1 mirror.test\n"));
    const std::string remote = "mirror.test:" + std::to_string(up.port());
    auto started = SpawnOnFreePorts(1, [&](const std::vector<int>& ports) {
        // The shell covers /etc/hosts with the test's file and then, through exec, becomes
        // debcache, so the process the test holds is the proxy itself. With "&&", a failed mount
        // ends the shell and the proxy does not start with the wrong names.
        const std::string run = "mount --bind " + (work.path() / "hosts").string() + " /etc/hosts && exec " +
                                DebcacheBinary() + " -rule local=127.0.0.1:" + std::to_string(ports[0]) +
                                ",remote=" + remote;
        return DebcacheProcess::Spawn({"-m", "/bin/sh", "-c", run}, work.path(), {}, "/usr/bin/unshare");
    });
    // A child that ended for another cause than a port lost to a race could
    // not make the namespace.
    if (!started && started.error().text.find("still running") == std::string::npos &&
        started.error().text.find("address already in use") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here (needs root): " << started.error().text;
    ASSERT_TRUE(started) << "debcache did not start: " << started.error().text;
    const int port = started->ports[0];
    auto& proxy = started->process;

    auto client = RawClient::Connect(port);
    ASSERT_TRUE(client) << client.error().text;
    // All paths differ, so none of them can be a hit and each one needs the remote. The InRelease
    // path puts a pass-through request between the cached kind.
    const std::vector<std::string> paths = {"/pool/a.deb", "/pool/b.deb", "/dists/x/InRelease", "/pool/c.deb"};
    for (const auto& path : paths) {
        ASSERT_TRUE(client->send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto r = client->readResponse();
        ASSERT_TRUE(r) << path << ": " << r.error().text;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, "body of " + path) << path;
    }
    // HttpGet() opens a connection for each of these, in contrast to the loop above, which sends
    // all its requests over one.
    for (const auto& path : {"/pool/d.deb", "/pool/e.deb"}) {
        auto r = HttpGet(port, path);
        ASSERT_TRUE(r) << path << ": " << r.error().text;
        EXPECT_EQ(r->body, "body of " + std::string(path));
    }
    EXPECT_TRUE(proxy->waitForStdout("GET (cache miss): " + remote + "/pool/e.deb -> 200\n"));
}

}  // namespace
}  // namespace debcache
