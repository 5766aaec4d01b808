// The test support pieces checked against each other: the raw client's
// framing against the fake upstream's responses, the upstream's request
// reading, temp directories and child processes. A fault here would show up
// as a puzzling failure in every integration test, so it is caught here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// Hands back a live connection by value. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so only compile in void functions. The move is needed because
// RawClient cannot be copied and *c is an lvalue.
RawClient connectTo(const FakeUpstream& up) {
    auto c = RawClient::Connect(up.port());
    EXPECT_TRUE(c) << c.error().text;
    return std::move(*c);
}

// Requests pipelined in one write, with bodies of each framing, must come
// out of the upstream one by one, and the responses must come back through
// the client in order on the same connection.
TEST(FakeUpstreamAndRawClient, PipelinedRequestsOnOneKeptAliveConnection) {
    // Echoing method, target and decoded body lets each response show which request it answers and
    // how that request's body was read.
    FakeUpstream up([](const UpstreamRequest& req, UpstreamConn& conn) {
        conn.respond(200, {{"X-Seq", std::to_string(req.sequence)}}, req.method + " " + req.target + " " + req.body);
    });
    RawClient c = connectTo(up);
    // The chunked body is "abc" (size 3) and "de" (size 2, with an extension to skip), so it
    // decodes to "abcde". The trailer after the 0 chunk has to be consumed as well, or the GET
    // behind it would be parsed from the wrong byte.
    ASSERT_TRUE(c.send("POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                       "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: t\r\n\r\n"
                       "GET /plain?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"));

    // The last entry ends in a space because the handler puts one before the body, and a GET
    // without a body adds nothing after it.
    const std::vector<std::string> want = {"POST /len hello", "PUT /chunked abcde", "GET /plain?q=1 "};
    for (size_t i = 0; i < want.size(); ++i) {
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, want[i]);
        // Sequence numbers start at 1, so the response at i = 0 carries "1". Asking for "x-seq"
        // when the handler sent "X-Seq" also exercises the case-insensitive lookup.
        EXPECT_EQ(r->header("x-seq"), std::to_string(i + 1));
        EXPECT_FALSE(r->closedAfter);
    }

    // Still open for more.
    ASSERT_TRUE(c.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto again = c.readResponse();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, "GET /again ");

    auto reqs = up.requests();
    // An ASSERT, since the lines below index into reqs and must not run on a shorter list.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(up.connectionCount(), 1);
    EXPECT_TRUE(reqs[1].chunked);
    EXPECT_EQ(reqs[1].body, "abcde");
    EXPECT_EQ(reqs[2].target, "/plain?q=1");
    EXPECT_EQ(reqs[2].version, "HTTP/1.1");
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].connection, 1);
        EXPECT_EQ(reqs[i].sequence, static_cast<int>(i + 1));
    }
}

// HttpGet's request as the upstream records it: exact bytes, fields in order.
TEST(FakeUpstreamAndRawClient, HttpGetRequestIsRecordedAsSent) {
    FakeUpstream up;
    up.serveFiles({{"/dists/stable/Release", "release text"}});
    // The odd spacing and the lower-case name are there to show that nothing is normalised on the
    // way out. The name, a colon, one space and the value "  1 " put three spaces before the 1 on
    // the wire and one after it.
    auto r = HttpGet(up.port(), "/dists/stable/Release?x", {{"X-One", "  1 "}, {"user-agent", "t"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "release text");
    EXPECT_EQ(r->header("CONTENT-LENGTH"), "12");

    // A second HttpGet opens a connection of its own, which is why the count at the end of the
    // test is 2.
    auto missing = HttpGet(up.port(), "/nope");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing->body, "");

    ASSERT_TRUE(up.waitForRequests(2, 5s));
    auto req = up.requests()[0];
    std::string host = "127.0.0.1:" + std::to_string(up.port());
    EXPECT_EQ(req.rawHead, "GET /dists/stable/Release?x HTTP/1.1\r\nHost: " + host +
                               "\r\nX-One:   1 \r\nuser-agent: t\r\nConnection: close\r\n\r\n");
    // The parsed fields differ from rawHead in one respect: blanks around a value are stripped, so
    // "  1 " is recorded as "1". Names keep the case they were sent in.
    HeaderPairs want = {{"Host", host}, {"X-One", "1"}, {"user-agent", "t"}, {"Connection", "close"}};
    EXPECT_EQ(req.headers, want);
    EXPECT_EQ(req.header("User-Agent"), "t");
    EXPECT_EQ(up.connectionCount(), 2);
}

// Each raw response is followed by a sentinel on the same connection: the
// sentinel only reads right when the framing took exactly the right bytes.
TEST(RawClientFraming, TakesExactlyOneResponse) {
    // One raw response and what the client should make of it. forHead is passed on to
    // readResponse, and body is the expected text after any chunk framing is removed.
    struct Case {
        std::string name;
        std::string raw;
        bool forHead;
        int status;
        std::string body;
        bool chunked;
    };
    // Wrong framing in any of these would eat into the sentinel. In the first chunked case, size A
    // is hexadecimal for the ten digits. Where both framings are given, believing the length of 99
    // would swallow the 12 bytes of chunks and the whole sentinel. For the HEAD and 304 cases,
    // believing the length of 10 would take "HTTP/1.1 2" off the sentinel's front.
    const std::vector<Case> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", false},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\nA\r\n0123456789\r\n0\r\n"
         "X-Sum: 1\r\n\r\n",
         false, 200, "hello0123456789", true},
        {"chunked wins over content length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
         200, "ok", true},
        {"head response keeps its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, "", false},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 304, "", false},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", false},
        {"interim response stands alone", "HTTP/1.1 100 Continue\r\n\r\n", false, 100, "", false},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", false},
    };
    // Status 299 occurs in none of the cases, so the sentinel cannot be mistaken for the response
    // under test.
    const std::string sentinel = "HTTP/1.1 299 End\r\nContent-Length: 3\r\n\r\nend";
    FakeUpstream up;
    for (const Case& c : cases) {
        // The handler holds c by reference, which is enough because both responses are read before
        // the loop moves on. Response and sentinel go out in one send, so the client may well
        // receive bytes beyond the first response and has to keep them for the second read.
        up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) { conn.send(c.raw + sentinel); });
        RawClient client = connectTo(up);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) << c.name;
        auto r = client.readResponse(c.forHead);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
        EXPECT_EQ(r->chunked, c.chunked) << c.name;
        // The expected head is cut from the raw bytes up to and including the blank line, whose
        // four characters are the + 4. For the 204 case that is the entire response.
        EXPECT_EQ(r->rawHead, c.raw.substr(0, c.raw.find("\r\n\r\n") + 4)) << c.name;
        auto next = client.readResponse();
        ASSERT_TRUE(next) << c.name << ": " << next.error().text;
        EXPECT_EQ(next->statusLine, "HTTP/1.1 299 End") << c.name;
        EXPECT_EQ(next->body, "end") << c.name;
    }
}

// Each input breaks one rule of the format: the protocol name, a three-digit status, the colon in
// a field, a purely numeric length, a hexadecimal chunk size. The client must report an error for
// each of them rather than a partly parsed response.
TEST(RawClientFraming, RejectsMalformedResponses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"short status", "HTTP/1.1 20 OK\r\n\r\n"},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    FakeUpstream up;
    for (const auto& [name, raw] : cases) {
        up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) { conn.send(raw); });
        // Every case gets a new connection, because after a malformed response there is no known
        // place where the next one would begin.
        RawClient client = connectTo(up);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n")) << name;
        EXPECT_FALSE(client.readResponse(false, 5s)) << name;
    }
}

TEST(FakeUpstreamAndRawClient, ChunkedResponseIsDecoded) {
    FakeUpstream up([](const UpstreamRequest&, UpstreamConn& conn) {
        // The empty second piece is deliberate. Written out as a chunk of size 0 it would end the
        // body after "hello ", and the rest would be taken for a trailer or another response.
        conn.respondChunked(200, {{"Content-Type", "text/plain"}}, {"hello ", "", "chunked ", "world"});
    });
    RawClient c = connectTo(up);
    // Two requests on one connection, so that the second response only parses if the first one's
    // closing chunk was consumed in full.
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_TRUE(r->chunked);
        EXPECT_EQ(r->body, "hello chunked world");
        EXPECT_EQ(r->header("transfer-encoding"), "chunked");
        EXPECT_FALSE(r->has("Content-Length"));
    }
}

// Both responses end with the connection, but only one of them is incomplete. closedAfter is set
// for both, while truncated tells them apart.
TEST(FakeUpstreamAndRawClient, CloseDelimitedAndTruncatedBodies) {
    FakeUpstream up([](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/close") {
            // With neither a length nor chunks, the close itself marks the end of the body, so
            // there is no promised size to fall short of and truncated stays false.
            conn.respondCloseDelimited(200, {{"Connection", "close"}}, "all of it");
        } else {
            // Promises ten bytes, delivers three and closes. The client still returns a response,
            // holding "abc", instead of an error.
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            conn.close();
        }
    });
    {
        RawClient c = connectTo(up);
        ASSERT_TRUE(c.send("GET /close HTTP/1.1\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "all of it");
        EXPECT_TRUE(r->closedAfter);
        EXPECT_FALSE(r->truncated);
        EXPECT_FALSE(r->has("Content-Length"));
        EXPECT_TRUE(c.isClosedByPeer(5s));
        // With the response consumed and the peer gone, a further read is an error, not an empty
        // response.
        EXPECT_FALSE(c.readResponse(false, 5s));
    }
    {
        RawClient c = connectTo(up);
        ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "abc");
        EXPECT_TRUE(r->truncated);
        EXPECT_TRUE(r->closedAfter);
    }
}

TEST(FakeUpstreamAndRawClient, HeadGetsLengthButNoBody) {
    FakeUpstream up;
    up.serveFiles({{"/pool/p.deb", "deb bytes"}});
    RawClient c = connectTo(up);
    // A GET right behind the HEAD: any body bytes after the HEAD's head
    // would be read as the start of the next response.
    ASSERT_TRUE(c.send("HEAD /pool/p.deb HTTP/1.1\r\n\r\nGET /pool/p.deb HTTP/1.1\r\n\r\n"));
    // The true tells the client that this answers a HEAD. Without it, the client would wait for a
    // body of 9 bytes, the length of "deb bytes", and take them from the GET's response.
    auto head = c.readResponse(true);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->header("Content-Length"), "9");
    EXPECT_EQ(head->body, "");
    auto get = c.readResponse();
    ASSERT_TRUE(get) << get.error().text;
    EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(get->body, "deb bytes");
    // False here means that 100 ms passed with neither a close nor stray bytes, so the connection
    // was kept alive after both requests.
    EXPECT_FALSE(c.isClosedByPeer(100ms));
}

TEST(FakeUpstreamAndRawClient, ConnectionEndings) {
    // For any other target the handler returns without sending or closing, which is what the
    // /silent request further down depends on.
    FakeUpstream up([](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/reset") conn.reset();
        if (req.target == "/fin") conn.close();
    });
    {
        RawClient c = connectTo(up);
        ASSERT_TRUE(c.send("GET /reset HTTP/1.1\r\n\r\n"));
        // Asked before wasReset, which only reports a reset that the reader has already come
        // across.
        EXPECT_TRUE(c.isClosedByPeer(5s));
        EXPECT_TRUE(c.wasReset());
    }
    {
        RawClient c = connectTo(up);
        ASSERT_TRUE(c.send("GET /fin HTTP/1.1\r\n\r\n"));
        // A close before the first byte makes readResponse fail. It does not give a truncated
        // response with nothing in it.
        auto r = c.readResponse(false, 5s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(c.isClosedByPeer(5s));
        EXPECT_FALSE(c.wasReset());
    }
    // A handler that never answers leaves the client to its own timeout.
    RawClient c = connectTo(up);
    ASSERT_TRUE(c.send("GET /silent HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(c.readResponse(false, 100ms));
    // The read that timed out must not be taken for a close: the connection is still open.
    EXPECT_FALSE(c.isClosedByPeer(100ms));
    EXPECT_EQ(up.connectionCount(), 3);
}

// Stopping must not wait out a handler's sleep, or every test with a slow
// upstream would hang at its end.
TEST(FakeUpstreamAndRawClient, StopCutsHandlerSleepShort) {
    // -1 means the handler never got past its sleep, 0 that the sleep was cut short, 1 that it ran
    // its full time. It is atomic because handler and test run on different threads, and it is
    // declared before the upstream so that it outlives it.
    std::atomic<int> sleepResult{-1};
    FakeUpstream up([&](const UpstreamRequest&, UpstreamConn& conn) { sleepResult = conn.sleepFor(60s) ? 1 : 0; });
    RawClient c = connectTo(up);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
    // Makes sure the request has reached the upstream before stop is called; otherwise there might
    // be no handler to interrupt and the result would stay -1.
    ASSERT_TRUE(up.waitForRequests(1, 5s));
    EXPECT_FALSE(up.waitForRequests(2, 10ms));
    up.stop();
    // Read straight after stop without further waiting, so this also requires that stop returns
    // only once the handler has finished.
    EXPECT_EQ(sleepResult.load(), 0);
}

// The text is a thousand nearly identical lines, so that the compressed form is certain to be
// smaller. The first two bytes compared are the signature that opens every gzip stream.
TEST(Gzip, RoundTrips) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "Package: p" + std::to_string(i) + "\n";
    std::string gz = GzipString(text);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(gz.size(), text.size());
    EXPECT_EQ(GunzipString(gz), text);
    // Half a stream must be reported as a failure, not returned as the part of the text that could
    // be decoded.
    EXPECT_FALSE(GunzipString(gz.substr(0, gz.size() / 2)));
}

TEST(TempDirTest, FilesAndCleanup) {
    // Declared outside the block so that the path can still be checked once the directory's owner
    // is gone.
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        ASSERT_TRUE(dir.writeFile("cache/deb/a b.deb", "one"));
        // The explicit length of 4 keeps the leading NUL. Built from the bare literal, the string
        // would end at that NUL and be empty, and the test would say nothing about binary content.
        ASSERT_TRUE(dir.writeFile("cache/deb/c.deb", std::string("\0two", 4)));
        ASSERT_TRUE(dir.writeFile("top", ""));
        EXPECT_EQ(dir.readFile("cache/deb/c.deb"), std::string("\0two", 4));
        EXPECT_EQ(dir.listDir("cache/deb"), (std::vector<std::string>{"a b.deb", "c.deb"}));
        EXPECT_EQ(dir.listDir(), (std::vector<std::string>{"cache", "top"}));
        EXPECT_FALSE(dir.readFile("missing"));
        EXPECT_FALSE(dir.listDir("missing"));
        EXPECT_TRUE(dir.exists("top"));
        // A directory a test locked down must not survive the cleanup.
        ASSERT_EQ(::chmod(dir.file("cache").c_str(), 0), 0);

        // The move hands over the duty to remove the directory. The source is left with an empty
        // path, so of the two destructors at the end of the block only the one for moved has a
        // directory to delete.
        TempDir moved = std::move(dir);
        EXPECT_EQ(moved.path(), kept);
        EXPECT_TRUE(dir.path().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// The process runner checked with /bin/sh in place of the proxy.
TEST(DebcacheProcessTest, RunsInDirectoryWithEnvironmentAndCapturesOutput) {
    TempDir work;
    ::setenv("DEBCACHE_SUPPORT_DROP", "x", 1);
    // The shell's ${NAME-unset} falls back to "unset" only if the variable is absent, not if it is
    // merely empty. The variable is set in the test's own environment beforehand, so the output
    // "yes:unset" proves that it was removed for the child and that ADDED was added.
    auto p = DebcacheProcess::Spawn(
        {"-c", "echo out; echo err >&2; echo \"$ADDED:${DEBCACHE_SUPPORT_DROP-unset}\"; pwd; exit 3"}, work.path(),
        {.set = {{"ADDED", "yes"}}, .unset = {"DEBCACHE_SUPPORT_DROP"}}, "/bin/sh");
    ::unsetenv("DEBCACHE_SUPPORT_DROP");
    ASSERT_TRUE(p) << p.error().text;
    auto st = (*p)->waitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (ExitStatus{.exited = true, .code = 3}));
    EXPECT_EQ(st->describe(), "exit status 3");
    // The path is made canonical because pwd in the child prints it with symbolic links resolved,
    // and the temporary directory may be reached through one.
    EXPECT_EQ((*p)->stdoutText(), "out\nyes:unset\n" + std::filesystem::canonical(work.path()).string() + "\n");
    EXPECT_EQ((*p)->stderrText(), "err\n");
    EXPECT_FALSE((*p)->alive());
    // waitExit has reaped the child, so its pid may by now belong to another process; kill has to
    // refuse instead of sending the signal.
    EXPECT_FALSE((*p)->kill());
}

TEST(DebcacheProcessTest, WaitsForOutputAndListeningAndDiesBySignal) {
    TempDir work;
    // exec replaces the shell with sleep, so the pid that the test signals is the sleeping process
    // itself and no grandchild is left running.
    auto p = DebcacheProcess::Spawn({"-c", "echo ready; exec sleep 30"}, work.path(), {}, "/bin/sh");
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_TRUE((*p)->waitForStdout("ready\n"));
    EXPECT_FALSE((*p)->waitForStdout("never", 50ms));
    EXPECT_FALSE((*p)->waitForListening(FreePort(), 100ms));
    {
        // A port someone else listens on is not the child's.
        auto other = testio::ListenLoopback(0, 1);
        ASSERT_TRUE(other) << other.error().text;
        EXPECT_FALSE((*p)->waitForListening(other->second, 100ms));
        // The counterpart of the check before it: asked about the process that does own the
        // socket, the lookup finds it. The earlier false therefore comes from the owner, not from
        // a port that could not be seen.
        EXPECT_TRUE(ListensOn(::getpid(), other->second));
        ::close(other->first);
    }
    EXPECT_TRUE((*p)->alive());
    // A wait that times out leaves the child running and unreaped, which is why the kill on the
    // next line still succeeds.
    EXPECT_FALSE((*p)->waitExit(10ms));
    EXPECT_TRUE((*p)->kill(SIGTERM));
    auto st = (*p)->waitExit();
    ASSERT_TRUE(st);
    // For a child ended by a signal, code keeps its default of -1, so comparing the whole struct
    // also shows that no exit code was made up.
    EXPECT_EQ(*st, (ExitStatus{.exited = false, .code = -1, .signal = SIGTERM}));
    // Once it has ended, waiting for text gives up at once.
    EXPECT_FALSE((*p)->waitForStdout("never", 60s));
}

// A program that cannot be executed has to surface as an error from Spawn itself, not as a child
// that started and soon exited. The second case uses a program that should exist, so that the
// missing working directory is the cause of the failure.
TEST(DebcacheProcessTest, SpawnReportsExecFailure) {
    TempDir work;
    auto p = DebcacheProcess::Spawn({}, work.path(), {}, work.file("no-such-program").string());
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text.find("no such file or directory"), std::string::npos) << p.error().text;
    auto q = DebcacheProcess::Spawn({}, work.file("no-such-dir"), {}, "/bin/true");
    EXPECT_FALSE(q);
}

// Another process takes the second of the child's ports before it binds
// it, after the child has bound the first: the child ends, and the start is
// tried again on new ports, where it listens on both.
TEST(DebcacheProcessTest, SpawnOnFreePortsTakesNewPortsWhenOneIsTaken) {
    FakeUpstream up;
    TempDir work;
    // The ports handed out at each attempt. Its size is the number of attempts, and the launch
    // function uses it to sabotage only the first.
    std::vector<std::vector<int>> tried;
    int taker = -1;
    auto started = SpawnOnFreePorts(2, [&](const std::vector<int>& ports) {
        tried.push_back(ports);
        if (tried.size() == 1) {
            // Listening on ports[1] before the child is spawned makes its bind of that port fail,
            // while ports[0] is still free for it.
            auto held = testio::ListenLoopback(ports[1], 1);
            // The type is spelled out because all returns of a lambda without a declared return
            // type must agree, and Spawn below returns this one.
            if (!held) return Result<std::unique_ptr<DebcacheProcess>>(std::unexpected(held.error()));
            taker = held->first;
        }
        std::vector<std::string> args;
        for (int port : ports)
            args.insert(args.end(), {"-rule", "local=127.0.0.1:" + std::to_string(port) + ",remote=" + up.hostPort()});
        return DebcacheProcess::Spawn(std::move(args), work.path());
    });
    // Closed only after SpawnOnFreePorts has returned, so the port stays occupied through the
    // second attempt and cannot be picked again.
    if (taker >= 0) ::close(taker);
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_EQ(tried.size(), 2u);
    // The ports reported must be those of the attempt that worked, not the ones first picked.
    EXPECT_EQ(started->ports, tried[1]);
    EXPECT_NE(tried[1][0], tried[1][1]);
    for (int port : started->ports) EXPECT_TRUE(ListensOn(started->process->pid(), port));

    // A child that ends for any other cause is not tried again.
    tried.clear();
    // This child exits with status 0 without listening on its port. That still counts as a failed
    // start, and since its error output does not speak of an address in use, there is only one
    // attempt.
    auto failed = SpawnOnFreePorts(1, [&](const std::vector<int>& ports) {
        tried.push_back(ports);
        return DebcacheProcess::Spawn({"-c", "echo broken >&2"}, work.path(), {}, "/bin/sh");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(tried.size(), 1u);
    // The error has to carry both the exit status and what the child wrote to standard error, so
    // that a failed start can be understood from the message alone.
    EXPECT_NE(failed.error().text.find("exit status 0); stderr: broken"), std::string::npos) << failed.error().text;
}

}  // namespace
}  // namespace debcache
