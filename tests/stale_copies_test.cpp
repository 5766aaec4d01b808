// The last good copies of index paths: the store itself (files, atomic
// replacement, validators, age), and through the built program the answers
// from a copy when the mirror fails, and what keeps, replaces or drops one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/settings.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/index_copies.hpp"
#include "proxy/http_date.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the stored last good copies on two levels: directly through IndexCopies, and through a
// running proxy whose upstream is scripted by FakeUpstream. The direct tests go through Begin,
// Write and CommitNow, then Open the copy and read its body back from the descriptor at
// bodyOffset. The program tests share StaleTest: a good answer or seed() puts a copy into the
// indexes directory, the upstream is made to fail, and the reply, its Warning header and the log
// line are compared. start() has to come before get() and logged(), which use the port and the
// remote it sets.
std::string readAll(int fd, uint64_t offset, uint64_t size) {
    std::string out(size, '\0');
    EXPECT_EQ(::pread(fd, out.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    return out;
}

// Writes a whole copy of key into copies.
void putCopy(IndexCopies& copies, std::string_view key, const IndexCopyHead& head, std::string_view body) {
    // The fatal assertions below return from this helper only, so after a failed write the calling
    // test still runs on to its next line.
    auto w = copies.Begin(key, head);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE((*w)->Write(body));
    auto committed = (*w)->CommitNow();
    ASSERT_TRUE(committed) << committed.error().text;
}

// ------------------------------------------------------------ the store

TEST(IndexCopies, CopyKeepsBodyValidatorsAndTimeAndIsReplacedOnlyWhole) {
    TempDir work;
    IndexCopies copies((work.path() / "indexes").string());
    ASSERT_TRUE(copies.Prepare());
    // A missing copy is a successful result that holds nothing, not an error, so the result and
    // its content are checked separately.
    auto none = copies.Open("k");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A body holding what looks like the end of the head, and no line end.
    const std::string body = "Origin: x\n\nSHA256:\n binary\r\n\n";
    // The head is filled in the order received, content type, Last-Modified, ETag. The blank line
    // inside the body must not be taken for the end of the head, or the read at bodyOffset would
    // return too little.
    putCopy(copies, "k", {1000, "text/plain", "Sat, 02 Jan 2027 10:00:00 GMT", "\"v1\""}, body);
    auto got = copies.Open("k");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->head.received, 1000);
    EXPECT_EQ((*got)->head.contentType, "text/plain");
    EXPECT_EQ((*got)->head.lastModified, "Sat, 02 Jan 2027 10:00:00 GMT");
    EXPECT_EQ((*got)->head.etag, "\"v1\"");
    EXPECT_EQ(readAll((*got)->fd.get(), (*got)->bodyOffset, (*got)->bodySize), body);
    // Received at 1000 and asked at 1090 gives 90 seconds. Asked at 900, before the copy was
    // received, the age is held at 0 instead of becoming -100, so a clock set back does not
    // produce a negative age.
    EXPECT_EQ((*got)->Age(1090), 90s);
    EXPECT_EQ((*got)->Age(900), 0s);

    // A newer copy that never commits leaves the older one, and no file.
    {
        // The writer goes out of scope at the closing brace without CommitNow, which has to
        // discard what was written.
        auto w = copies.Begin("k", {2000, "", "", "\"v2\""});
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->Write("half"));
    }
    auto still = copies.Open("k");
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->head.etag, "\"v1\"");
    // The first entry is k and the count below is 1, so together they show that no temporary file
    // lies beside the copy.
    EXPECT_EQ(fs::directory_iterator(copies.dir())->path().filename(), "k");
    EXPECT_EQ(std::distance(fs::directory_iterator(copies.dir()), fs::directory_iterator()), 1);

    // A reader holding the older copy keeps its bytes while a newer one
    // takes the name.
    putCopy(copies, "k", {3000, "", "", "\"v3\""}, "new");
    // This descriptor was opened before v3 was committed. It still reads the old bytes only if the
    // newer copy is a separate file that takes over the name; rewriting the old file in place
    // would break it.
    EXPECT_EQ(readAll((*still)->fd.get(), (*still)->bodyOffset, (*still)->bodySize), body);
    auto newer = copies.Open("k");
    ASSERT_TRUE(newer && *newer);
    EXPECT_EQ((*newer)->head.etag, "\"v3\"");
    EXPECT_EQ((*newer)->bodySize, 3u);

    copies.Drop("k");
    auto dropped = copies.Open("k");
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped);
}

TEST(IndexCopies, PrepareClearsLeftoversAndForeignFilesAreNoCopies) {
    TempDir work;
    const fs::path dir = work.path() / "indexes";
    fs::create_directory(dir);
    // Prepare has to remove this unfinished file, while the other two are left for Open to judge.
    std::ofstream(dir / "!tmp-1-0") << "left by a crash";
    std::ofstream(dir / "plain") << "Origin: not a copy\n\n";
    // This one has the right first line but ends in the middle of the received field, so its head
    // is never complete. Open has to report it, like the file with no such first line, as no copy
    // and not as an error.
    std::ofstream(dir / "cut") << "debcache index copy 1\nreceived: 12";
    IndexCopies copies(dir.string());
    ASSERT_TRUE(copies.Prepare());
    EXPECT_FALSE(fs::exists(dir / "!tmp-1-0"));
    for (const char* key : {"plain", "cut"}) {
        auto got = copies.Open(key);
        ASSERT_TRUE(got) << key;
        EXPECT_FALSE(*got) << key;
    }

    // Here a regular file takes the name the directory needs. Prepare has to fail and name the
    // path, not remove the file.
    TempDir other;
    std::ofstream(other.path() / "indexes") << "a file";
    IndexCopies blocked((other.path() / "indexes").string());
    auto prepared = blocked.Prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text, "non-directory '" + blocked.dir() + "' exists");
}

TEST(IndexCopies, ConditionalsThatACopySatisfies) {
    const IndexCopyHead head{0, "", "Sat, 02 Jan 2027 10:00:00 GMT", "W/\"abc\""};
    // Empty strings stand for a copy whose answer carried no ETag and no Last-Modified.
    const IndexCopyHead bare{0, "", "", ""};
    struct Case {
        const char* name;
        // A reference to one of the two heads above, which outlive the table.
        const IndexCopyHead& head;
        const char* ifNoneMatch;
        const char* ifModifiedSince;
        bool want;
    };
    // If-None-Match decides alone whenever it is given: \"x\" fails even beside a date that would
    // match. Tags are compared weakly, so \"abc\" matches W/\"abc\", and * matches a copy without
    // a tag. Only without a tag does the date count: a copy last modified at 10:00:00 satisfies
    // 10:00:00 or later, but not 09:59:59. A date that cannot be read satisfies nothing.
    for (const Case& c : {
             Case{"nothing asked", head, "", "", false},
             Case{"same tag, weak on one side", head, "\"abc\"", "", true},
             Case{"tag in a list", head, "\"x\", W/\"abc\"", "", true},
             Case{"other tag", head, "\"abd\"", "", false},
             Case{"other tag decides over a date that matches", head, "\"x\"", "Sat, 02 Jan 2027 10:00:00 GMT", false},
             Case{"any tag", bare, "*", "", true},
             Case{"a tag against a copy without one", bare, "\"abc\"", "", false},
             Case{"same date", head, "", "Sat, 02 Jan 2027 10:00:00 GMT", true},
             Case{"later date", head, "", "Sun, 03 Jan 2027 00:00:00 GMT", true},
             Case{"earlier date", head, "", "Sat, 02 Jan 2027 09:59:59 GMT", false},
             Case{"obsolete form of the same date", head, "", "Saturday, 02-Jan-27 10:00:00 GMT", true},
             Case{"unreadable date", head, "", "yesterday", false},
             Case{"date against a copy without one", bare, "", "Sat, 02 Jan 2027 10:00:00 GMT", false},
         })
        EXPECT_EQ(c.head.Satisfies(c.ifNoneMatch, c.ifModifiedSince), c.want) << c.name;
}

TEST(IndexCopies, HttpDatesReadBack) {
    const std::time_t t = 1798884000;  // Sat, 02 Jan 2027 10:00:00 GMT
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t);
    // The asctime form pads the day with a space and carries no zone; it is read as GMT and gives
    // the same second.
    EXPECT_EQ(ParseHttpDate("Sat Jan  2 10:00:00 2027"), t);
    // Each string breaks one thing: nothing there, no zone, no such month, hour 25, and text after
    // a complete date, so the parser must account for the whole string.
    for (const char* bad : {"", "Sat, 02 Jan 2027 10:00:00", "Sat, 02 Foo 2027 10:00:00 GMT",
                            "Sat, 02 Jan 2027 25:00:00 GMT", "Sat, 02 Jan 2027 10:00:00 GMT trailing"})
        EXPECT_FALSE(ParseHttpDate(bad)) << bad;
}

TEST(IndexCopies, AgeSetting) {
    // A refused value becomes 0s through value_or, which equals none of the expected durations, so
    // a parse error fails the comparison too.
    EXPECT_EQ(ParseAge("7d").value_or(0s), 7 * 86400s);
    EXPECT_EQ(ParseAge("90m").value_or(0s), 5400s);
    EXPECT_EQ(ParseAge("2h").value_or(0s), 7200s);
    EXPECT_EQ(ParseAge("30s").value_or(0s), 30s);
    // One number with one unit is accepted, so 1h30m is refused, as are a sign, a space and the
    // unit w. The last two are about size: the first has too many digits for 64 bits, and 40000d
    // is 3,456,000,000 seconds, more than a signed 32-bit count holds.
    for (const char* bad : {"7", "d", "7w", "1h30m", "-1d", "7 d", "99999999999999999999d", "40000d"}) {
        auto got = ParseAge(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().text, "invalid duration \"" + std::string(bad) + "\"");
    }
    // Zero is well formed, so it gets a message of its own instead of the one for an invalid
    // duration.
    EXPECT_EQ(ParseAge("0d").error().text, "duration must be positive");

    TempDir dir;
    // The rule itself is valid, so the setting is what ends the start. The panic line puts the
    // variable's name before the parser's message.
    auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=127.0.0.1:9"}, dir.path(),
                                       ProcessEnv{{{"DEBCACHE_STALE_IF_ERROR", "a week"}}, {}});
    ASSERT_TRUE(proc) << proc.error().text;
    auto status = (*proc)->waitExit(testio::kDefaultTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
    EXPECT_EQ((*proc)->stderrText(), "panic: DEBCACHE_STALE_IF_ERROR: invalid duration \"a week\"\n");
}

// ------------------------------------------------------------ the program

constexpr std::string_view inRelease = "/debian/dists/stable/InRelease";
const std::string inReleaseBody = "-----BEGIN PGP SIGNED MESSAGE-----\nOrigin: Test\n";
// seed() writes the same two values and expectStale() looks for them, so they have to be changed
// together.
const HeaderPairs validators = {{"Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT"}, {"ETag", "\"r1\""}};

// The default limit of 1h is 3600 seconds, which lies between the ages of 1800 and 7200 seconds
// used for young and expired copies. The idle time-out of 1s lets a silent mirror fail well before
// its handler stops sleeping.
ProcessEnv staleEnv(std::string limit = "1h") {
    return ProcessEnv{{{"DEBCACHE_STALE_IF_ERROR", limit}, {"DEBCACHE_UPSTREAM_IDLE_TIMEOUT", "1s"}}, {}};
}

// A server that greets each connection with a line of plain text and
// closes it: what TLS meets when the port speaks something else.
class PlainGreeter {
public:
    PlainGreeter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 in the zeroed address, so the kernel picks a free one, and getsockname
        // below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once fd_ is listening, because the loop uses fd_ without a lock.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms limit lets the loop look at stop_ again. A blocking accept with no
                // client would keep the destructor waiting in join.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                (void)!::write(c, "SSH-2.0-not-tls\r\n", 17);
                ::close(c);
            }
        });
    }
    ~PlainGreeter() {
        // The order matters: the flag ends the loop, join waits for it, and only then is the
        // descriptor closed, so the thread never polls a closed or reused number.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class StaleTest : public ::testing::Test {
protected:
    void start(const std::string& remoteRule, const ProcessEnv& env = staleEnv()) {
        auto running = StartProxyFor(work, remoteRule, {}, env);
        // This returns from start() only, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
        // Kept because logged() builds the expected line from the remote as it was written in the
        // rule.
        remote = remoteRule;
    }
    void start(int port, const ProcessEnv& env = staleEnv()) { start("127.0.0.1:" + std::to_string(port), env); }
    void stop() {
        // Waiting for the exit makes sure the old process is gone before another one is started on
        // the same directory.
        proxy.process->kill();
        ASSERT_TRUE(proxy.process->waitExit());
    }
    Result<RawResponse> get(std::string_view target, const HeaderPairs& headers = {}) {
        return HttpGet(proxy.port, target, headers);
    }
    // Whether the access log has the line for path that ends with tail.
    bool logged(std::string_view path, std::string_view tail) {
        // The leading newline ties the match to the start of a line; the rule line printed at
        // startup comes before it. A tail without a newline of its own matches the beginning of a
        // longer text, as with the open-ended \"failed to GET: \".
        return proxy.process->waitForStdout("\nGET (no cache): " + remote + std::string(path) + " -> " +
                                            std::string(tail));
    }
    // Writes a copy as the program would find it, so it has to run before start() and use the same
    // directory name and key. The chosen time gives a copy of any age without waiting.
    void seed(std::time_t received, std::string_view body = inReleaseBody) {
        IndexCopies copies((work.path() / "indexes").string());
        ASSERT_TRUE(copies.Prepare());
        putCopy(copies, CacheKey(inRelease), {received, "text/plain", "Sat, 02 Jan 2027 10:00:00 GMT", "\"r1\""},
                body);
    }
    // The body alone could also come from a live mirror; the Warning header is what shows that the
    // copy answered.
    void expectStale(const Result<RawResponse>& r, std::string_view body = inReleaseBody) {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, body);
        EXPECT_EQ(r->header("Warning"), "110 - \"Response is Stale\"");
        EXPECT_EQ(r->header("ETag"), "\"r1\"");
        EXPECT_EQ(r->header("Last-Modified"), "Sat, 02 Jan 2027 10:00:00 GMT");
    }

    // Members are destroyed in reverse order, so the proxy goes before the upstream it talks to
    // and the directory it works in.
    TempDir work;
    FakeUpstream up;
    RunningProxy proxy;
    std::string remote;
};

TEST_F(StaleTest, FailingStatusesAnswerFromTheLastGoodCopyAndOtherAnswersPass) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, validators, inReleaseBody); });
    ASSERT_NO_FATAL_FAILURE(start(up.port()));
    auto first = get(inRelease);
    ASSERT_TRUE(first && first->status == 200);
    // Awaited before the directory is examined, because the checks below look once and do not
    // retry.
    ASSERT_TRUE(logged(inRelease, "200\n"));
    // The copy lies beside the cache, never in it.
    EXPECT_TRUE(fs::exists(work.path() / "indexes" / CacheKey(inRelease)));
    EXPECT_TRUE(fs::is_empty(work.path() / "cache"));

    // The handler of the last round stays in place after the loop, which is why the conditional
    // requests below expect 504 in their log lines.
    for (int status : {500, 502, 503, 504}) {
        up.setHandler([status](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(status, {}, "down"); });
        auto r = get(inRelease);
        expectStale(r);
        EXPECT_TRUE(logged(inRelease, "200 stale: remote answered " + std::to_string(status) + "\n")) << status;
    }

    // A conditional that the copy satisfies.
    auto same = get(inRelease, {{"If-Modified-Since", "Sat, 02 Jan 2027 10:00:00 GMT"}});
    ASSERT_TRUE(same);
    // The copy's date equals the one asked about, so the client gets 304 without a body, but still
    // with the Warning.
    EXPECT_EQ(same->status, 304);
    EXPECT_EQ(same->body, "");
    EXPECT_EQ(same->header("Warning"), "110 - \"Response is Stale\"");
    EXPECT_TRUE(logged(inRelease, "304 stale: remote answered 504\n"));
    // The tag r0 differs from the copy's r1, so the condition is not met and the whole copy is
    // sent with status 200.
    auto changed = get(inRelease, {{"If-None-Match", "\"r0\""}});
    expectStale(changed);

    // Other answers go as they came, and the copy stays.
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(403, {}, "no"); });
    auto denied = get(inRelease);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    EXPECT_EQ(denied->body, "no");
    // A 404 goes as it came too, and the path's copy with it.
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(404, {}, "gone"); });
    auto gone = get(inRelease);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    // Checked right after the reply without waiting, so the copy has to be gone by the time the
    // client has its 404.
    EXPECT_FALSE(fs::exists(work.path() / "indexes" / CacheKey(inRelease)));
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(503, {}, "down"); });
    auto down = get(inRelease);
    ASSERT_TRUE(down);
    // The same 503 that was replaced by the copy earlier now reaches the client with its own body,
    // as no copy is left.
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(down->body, "down");
}

// An index that clients may share goes through a shared transfer, whose
// body is kept as the copy as well, and whose failures the copy answers.
TEST_F(StaleTest, ASharedTransfersIndexIsKeptAndAnswersForIt) {
    const std::string path = "/debian/dists/stable/main/binary-amd64/Packages.xz";
    const std::string body(300 * 1024, 'p');
    up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, validators, body); });
    ASSERT_NO_FATAL_FAILURE(start(up.port()));
    auto first = get(path);
    ASSERT_TRUE(first && first->status == 200);
    ASSERT_TRUE(logged(path, "200\n"));
    // The copy is made once the clients have the whole body.
    IndexCopies copies((work.path() / "indexes").string());
    auto kept = copies.Open(CacheKey(path));
    // Ends when the copy appears, when Open reports an error, or at the deadline; the assertion
    // below tells the first case from the other two.
    for (auto deadline = testio::After(testio::kDefaultTimeout); kept && !*kept && testio::Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        kept = copies.Open(CacheKey(path));
    }
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->bodySize, body.size());
    EXPECT_EQ((*kept)->head.etag, "\"r1\"");

    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(503, {}, "down"); });
    auto down = get(path);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 307,200 bytes.
    EXPECT_TRUE(down->body == body);
    EXPECT_EQ(down->header("Warning"), "110 - \"Response is Stale\"");
    EXPECT_TRUE(logged(path, "200 stale: remote answered 503\n"));
    // From here the connection itself fails instead of bringing a 503, so the log gives the error
    // of the request and no status.
    up.stop();
    auto refused = get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_TRUE(refused->body == body);
    EXPECT_TRUE(logged(path, "200 stale: failed to GET: "));
}

TEST_F(StaleTest, OnlyAWholeAnswerReplacesTheCopy) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, validators, inReleaseBody); });
    ASSERT_NO_FATAL_FAILURE(start(up.port()));
    ASSERT_TRUE(get(inRelease));
    // A newer answer that breaks off, one for its own client, one to a query.
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) {
        // The query is tested first and the Authorization header second; a plain request falls
        // through to the broken answer.
        if (req.target.ends_with("?x")) return (void)conn.respond(200, {}, "for the query");
        if (req.has("Authorization")) return (void)conn.respond(200, {}, "for one client");
        // Promises 1000 bytes but sends 13 and closes. Its tag r2 would show up in the last check
        // if the partial body had been kept.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"r2\"\r\n\r\nnewer but cut");
        conn.close();
    });
    auto cut = get(inRelease);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    ASSERT_TRUE(get(std::string(inRelease) + "?x"));
    ASSERT_TRUE(get(inRelease, {{"Authorization", "Basic dTpw"}}));
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(502, {}, "down"); });
    // The old body and the tag r1 show that none of the three answers took the copy's place.
    expectStale(get(inRelease));
}

TEST_F(StaleTest, CopySurvivesARestart) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, validators, inReleaseBody); });
    ASSERT_NO_FATAL_FAILURE(start(up.port()));
    ASSERT_TRUE(get(inRelease));
    // Awaited so that the request is finished before the process is killed.
    ASSERT_TRUE(logged(inRelease, "200\n"));
    ASSERT_NO_FATAL_FAILURE(stop());
    RefusingPort closed;
    // The new remote has another port than the one that supplied the copy. The copy is still
    // found, since its key comes from the path alone.
    ASSERT_NO_FATAL_FAILURE(start(closed.port()));
    expectStale(get(inRelease));
    EXPECT_TRUE(logged(inRelease, "200 stale: failed to GET: "));
}

// Every way a mirror cannot be reached, with a young copy, an old one and
// none.
TEST_F(StaleTest, UnreachableMirrorsAnswerFromAYoungCopyOnly) {
    // Takes the request and answers nothing: the idle limit (1 s) ends it.
    FakeUpstream silent([](const UpstreamRequest&, UpstreamConn& conn) { conn.sleepFor(5s); });
    PlainGreeter plain;
    RefusingPort closed;
    struct Kind {
        const char* name;
        std::string remote;
    };
    // Four different points of failure: connecting, looking up a name under the reserved .invalid
    // domain, a TLS handshake that meets plain text, and a request that gets no answer within the
    // idle limit.
    const std::vector<Kind> kinds = {
        {"refused", "127.0.0.1:" + std::to_string(closed.port())},
        {"unresolvable name", "no-such-mirror.invalid"},
        {"TLS failure", "https://" + plain.hostPort()},
        {"time-out", silent.hostPort()},
    };
    const std::time_t now = std::time(nullptr);
    struct Copy {
        const char* name;
        std::optional<std::time_t> received;
        bool stale;
    };
    // With the limit of 3600 seconds, the copy aged 1800 may answer and the one aged 7200 may not.
    // Each of the three is tried with each of the four failures.
    for (const Copy& copy : {Copy{"young copy", now - 1800, true}, Copy{"expired copy", now - 7200, false},
                             Copy{"no copy", std::nullopt, false}}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", " + copy.name);
            // A new directory for each round keeps a copy seeded in an earlier one from answering.
            work = TempDir();
            if (copy.received) {
                ASSERT_NO_FATAL_FAILURE(seed(*copy.received));
            }
            ASSERT_NO_FATAL_FAILURE(start(kind.remote));
            auto r = get(inRelease);
            if (copy.stale) {
                expectStale(r);
                EXPECT_TRUE(logged(inRelease, "200 stale: failed to GET: "));
            } else {
                ASSERT_TRUE(r) << r.error().text;
                // An expired copy counts as none: the client gets the proxy's own 500, without a
                // Warning.
                EXPECT_EQ(r->status, 500);
                EXPECT_EQ(r->header("Warning"), "");
            }
            ASSERT_NO_FATAL_FAILURE(stop());
        }
    }
}

TEST_F(StaleTest, WithoutTheSettingAFailedMirrorIs500AndNothingIsKept) {
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(200, validators, inReleaseBody); });
    // Passed in place of the default staleEnv(), so no age limit is given and even the directory
    // must not appear.
    ASSERT_NO_FATAL_FAILURE(start(up.port(), ProcessEnv{}));
    ASSERT_TRUE(get(inRelease));
    EXPECT_FALSE(fs::exists(work.path() / "indexes"));
    up.setHandler([](const UpstreamRequest&, UpstreamConn& conn) { conn.respond(503, {}, "down"); });
    auto r = get(inRelease);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    ASSERT_NO_FATAL_FAILURE(stop());
    RefusingPort closed;
    ASSERT_NO_FATAL_FAILURE(start(closed.port(), ProcessEnv{}));
    auto refused = get(inRelease);
    ASSERT_TRUE(refused);
    // A mirror that answers 503 has its status passed on, while one that cannot be reached becomes
    // a 500 made by the proxy.
    EXPECT_EQ(refused->status, 500);
}

}  // namespace
}  // namespace debcache
