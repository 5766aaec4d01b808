// The built program on a network of test hosts (support/netlab.hpp): it
// runs in a host of its own and reaches its mirrors by name, through a name
// server of the test's, over links with delay, loss and partitions, on
// either address family. What loopback tests cannot show shows here: name
// resolution and its failures, connections that take a round trip to open
// (and the attempts that lose a race), bodies that come in over seconds,
// packets that get lost.
//
// Every case checks what the client got byte for byte, the access log
// exactly (whole lines where requests come one after the other, the heads
// and outcomes where they overlap), and what the cache directory holds.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "support/bodies.hpp"
#include "support/dns_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/netlab.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;
// Bound of every single wait on the program.
constexpr std::chrono::milliseconds kWait = 20s;
const std::string kMirror = "mirror.netlab.test";
const std::string kLastModified = "Sat, 01 Jun 2024 10:00:00 GMT";

// A mirror's content: a 200 with the body for a known path, 404 otherwise.
// A request with If-Modified-Since gets 304, as for an unchanged file (only
// indexes are asked that way here: apt asks so for the indexes it has).
UpstreamHandler Repository(std::map<std::string, std::string> files) {
    auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    return [table](const UpstreamRequest& req, UpstreamConn& conn) {
        auto found = table->find(req.target);
        if (found == table->end()) {
            conn.respond(404);
        } else if (req.has("If-Modified-Since")) {
            conn.respond(304, {{"Last-Modified", kLastModified}});
        } else {
            conn.respond(200, {{"Last-Modified", kLastModified}}, found->second);
        }
    };
}

std::string Request(const std::string& path, const HeaderPairs& headers = {}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + kMirror + "\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    return req + "\r\n";
}

// "" when the response is the expected one, else what differs.
std::string Mismatch(const Result<RawResponse>& got, int status, const std::string& body) {
    if (!got) return got.error().text;
    if (got->status != status) return "status " + got->statusLine + " (" + got->body.substr(0, 200) + ")";
    if (got->truncated) return "body cut off after " + std::to_string(got->body.size()) + " bytes";
    if (got->body != body)
        return "body of " + std::to_string(got->body.size()) + " bytes differs from the " +
               std::to_string(body.size()) + " sent";
    return "";
}

// One request on an open connection and its response.
Result<RawResponse> Exchange(RawClient& client, const std::string& path, const HeaderPairs& headers = {}) {
    if (auto sent = client.send(Request(path, headers), kWait); !sent) return std::unexpected(sent.error());
    return client.readResponse(false, kWait);
}

// Runs fn(i) for every i below n, each on a thread of its own inside host,
// all at once. Returns the texts of the calls that failed.
std::vector<std::string> RunClients(const LabHost& host, int n, const std::function<std::string(int)>& fn) {
    std::vector<std::string> errors(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            if (auto entered = EnterNetNamespace(host.netns()); !entered) {
                errors[static_cast<size_t>(i)] = entered.error().text;
                return;
            }
            errors[static_cast<size_t>(i)] = fn(i);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> failed;
    for (int i = 0; i < n; ++i)
        if (!errors[static_cast<size_t>(i)].empty())
            failed.push_back("client " + std::to_string(i) + ": " + errors[static_cast<size_t>(i)]);
    return failed;
}

// The access log, as the program writes it: the first half of a line
// ("GET (cache miss): HOST/PATH -> ") when a request starts, the outcome and
// the line end when it ends. Requests that overlap interleave their halves,
// so for them the heads and the outcomes are compared, each sorted; requests
// one after the other give whole lines.
struct LogHalves {
    std::vector<std::string> heads;
    std::vector<std::string> outcomes;
    bool operator==(const LogHalves&) const = default;
};

void PrintTo(const LogHalves& h, std::ostream* os) {
    *os << "heads " << ::testing::PrintToString(h.heads) << ", outcomes " << ::testing::PrintToString(h.outcomes);
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The halves of the given whole lines.
LogHalves Halves(const std::vector<std::string>& lines) {
    LogHalves h;
    for (const auto& line : lines) {
        size_t arrow = line.find(" -> ");
        h.heads.push_back(line.substr(0, arrow + 4));
        h.outcomes.push_back(line.substr(arrow + 4));
    }
    h.heads = Sorted(h.heads);
    h.outcomes = Sorted(h.outcomes);
    return h;
}

// The access log (everything from its first head on) once n requests have
// ended in it, or as it is after kWait.
std::string AccessLogText(DebcacheProcess& proc, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        std::string text = proc.stdoutText();
        size_t first = text.find("GET (");
        text = first == std::string::npos ? "" : text.substr(first);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n ||
            std::chrono::steady_clock::now() >= deadline)
            return text;
        std::this_thread::sleep_for(10ms);
    }
}

// The access log's whole lines, sorted, once n requests have ended.
std::vector<std::string> AccessLogOf(DebcacheProcess& proc, size_t n) {
    std::string text = AccessLogText(proc, n);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return Sorted(lines);
}

// The access log's heads and outcomes, once n requests have ended.
LogHalves AccessLogHalvesOf(DebcacheProcess& proc, size_t n) {
    std::string text = AccessLogText(proc, n);
    LogHalves h;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 5, "GET (") == 0) {
            size_t arrow = text.find(" -> ", at);
            if (arrow == std::string::npos) break;
            h.heads.push_back(text.substr(at, arrow + 4 - at));
            at = arrow + 4;
        } else {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) break;  // still going on
            h.outcomes.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
    }
    h.heads = Sorted(h.heads);
    h.outcomes = Sorted(h.outcomes);
    return h;
}

std::string LogLine(const std::string& kind, const std::string& path, const std::string& outcome,
                    const std::string& remote = kMirror) {
    return "GET (" + kind + "): " + remote + path + " -> " + outcome;
}

// A proxy host, mirror hosts as specified, a name server for the proxy host.
class NetLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = NetLab::UnsupportedReason(); !why.empty()) GTEST_SKIP() << why;
    }

    void Build(std::vector<HostSpec> mirrors) {
        std::vector<HostSpec> hosts = {{.role = "proxy"}};
        hosts.insert(hosts.end(), mirrors.begin(), mirrors.end());
        auto made = NetLab::Create(hosts);
        ASSERT_TRUE(made) << made.error().text;
        lab_ = std::move(*made);
        auto dns = lab_->startDns(lab_->host("proxy"));
        ASSERT_TRUE(dns) << dns.error().text;
        dns_ = std::move(*dns);
    }

    // A mirror on port 80 of the host with that role, known to the name
    // server as `name` with every address the host has.
    FakeUpstream& Serve(const std::string& role, UpstreamHandler handler, const std::string& name = kMirror) {
        LabHost& host = lab_->host(role);
        DnsName records;
        if (!host.ipv4().empty()) records.a = {host.ipv4()};
        if (!host.ipv6().empty()) records.aaaa = {host.ipv6()};
        dns_->setName(name, records);
        auto socket = host.listen(80);
        EXPECT_TRUE(socket) << socket.error().text;
        mirrors_.push_back(std::make_unique<FakeUpstream>(socket.value_or(ListeningSocket{}), std::move(handler)));
        return *mirrors_.back();
    }

    // The mirror over TLS: a TLS front on port 443 of the host with that
    // role, known to the name server as kMirror, before a repository on
    // this process's loopback.
    FakeUpstream& ServeTls(const std::string& role, UpstreamHandler handler) {
        LabHost& host = lab_->host(role);
        DnsName records;
        if (!host.ipv4().empty()) records.a = {host.ipv4()};
        if (!host.ipv6().empty()) records.aaaa = {host.ipv6()};
        dns_->setName(kMirror, records);
        mirrors_.push_back(std::make_unique<FakeUpstream>(std::move(handler)));
        auto socket = host.listen(443);
        EXPECT_TRUE(socket) << socket.error().text;
        fronts_.push_back(std::make_unique<TlsFront>(mirrors_.back()->port(), TestCertificates::Get().good,
                                                     socket.value_or(ListeningSocket{})));
        return *mirrors_.back();
    }

    void StartProxy(const std::vector<std::string>& remotes, bool oneLoop = false,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto started = lab_->startProxy(proxyHost(), work_, remotes, oneLoop, env);
        ASSERT_TRUE(started) << started.error().text;
        proxy_ = std::move(*started);
    }

    LabHost& proxyHost() { return lab_->host("proxy"); }
    DebcacheProcess& proc() { return *proxy_.process; }
    int port(size_t rule = 0) const { return proxy_.ports.at(rule); }

    Result<RawClient> Connect() { return proxyHost().connect(port(), kWait); }

    // path is in cache/, holding exactly body.
    void ExpectStored(const std::string& path, const std::string& body) {
        auto stored = work_.readFile("cache/" + CacheKey(path));
        ASSERT_TRUE(stored) << path << ": " << stored.error().text;
        EXPECT_TRUE(*stored == body) << path << ": stored " << stored->size() << " bytes, sent " << body.size();
    }

    std::vector<std::string> CacheEntries() { return work_.listDir("cache").value_or(std::vector<std::string>{}); }

    // Declared first, so it goes last: everything else lives in its hosts.
    std::unique_ptr<NetLab> lab_;
    std::unique_ptr<DnsServer> dns_;
    std::vector<std::unique_ptr<FakeUpstream>> mirrors_;
    std::vector<std::unique_ptr<TlsFront>> fronts_;  // after mirrors_, so they go first
    TempDir work_;
    LabProxy proxy_;
};

// ------------------------------------------------------------ miss, hit, pass-through over a delayed link

struct RelayCase {
    const char* name;
    bool oneLoop;        // debcache on one CPU, so one event loop for everything
    bool oneConnection;  // every request on one client connection, else a connection per path
};
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayOverDelay : public NetLabTest, public ::testing::WithParamInterface<RelayCase> {};

// With 50 ms round trips to the mirror every upstream connection, request
// and body takes real time, so the event loop juggles transfers that are
// all in flight at once; the mirror is reached by name. A first round of
// requests misses (packages) or passes through (indexes); a second one hits
// for the packages and passes the indexes' 304 through.
TEST_P(RelayOverDelay, MissHitAndPassThroughByName) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 25ms}}));
    std::map<std::string, std::string> files;
    const size_t sizes[] = {1, 1000, 16 * kKiB, 70 * kKiB, 300 * kKiB, kMiB + 17, 5000, 2 * kMiB};
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string path = "/pool/main/p/pkg" + std::to_string(i) + "/pkg" + std::to_string(i) + "_1.0_amd64.deb";
        files[path] = RandomBody(i + 1, sizes[i]);
        paths.push_back(path);
    }
    const std::set<std::string> indexes = {
        "/dists/bookworm/InRelease",           "/dists/bookworm/main/binary-amd64/Packages.xz",
        "/dists/bookworm/main/Contents-amd64.gz", "/dists/bookworm/main/source/Sources.xz",
        "/dists/bookworm/main/i18n/Translation-en.bz2"};
    for (const auto& index : indexes) {
        files[index] = RandomBody(files.size() + 100, 4000 + files.size());
        paths.push_back(index);
    }
    auto isIndex = [&](const std::string& path) { return indexes.contains(path); };
    FakeUpstream& mirror = Serve("mirror", Repository(files));
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}, GetParam().oneLoop));

    // One path in one round; "" or what went wrong.
    auto fetch = [&](RawClient& client, const std::string& path, int round) -> std::string {
        const std::string& body = files.at(path);
        if (round == 0) return Mismatch(Exchange(client, path), 200, body);
        if (isIndex(path)) return Mismatch(Exchange(client, path, {{"If-Modified-Since", kLastModified}}), 304, "");
        return Mismatch(Exchange(client, path), 200, body);
    };
    if (GetParam().oneConnection) {
        auto client = Connect();
        ASSERT_TRUE(client) << client.error().text;
        for (int round = 0; round < 2; ++round)
            for (const auto& path : paths) ASSERT_EQ(fetch(*client, path, round), "") << path << " round " << round;
    } else {
        auto failed = RunClients(proxyHost(), static_cast<int>(paths.size()), [&](int i) -> std::string {
            auto client = RawClient::Connect(port(), kWait);
            if (!client) return client.error().text;
            for (int round = 0; round < 2; ++round)
                if (std::string m = fetch(*client, paths[static_cast<size_t>(i)], round); !m.empty())
                    return paths[static_cast<size_t>(i)] + " round " + std::to_string(round) + ": " + m;
            return "";
        });
        ASSERT_EQ(failed, std::vector<std::string>{});
    }

    std::vector<std::string> expected;
    std::vector<std::string> upstreamTargets;
    for (const auto& path : paths) {
        if (isIndex(path)) {
            expected.push_back(LogLine("no cache", path, "200"));
            expected.push_back(LogLine("no cache", path, "304"));
            upstreamTargets.insert(upstreamTargets.end(), 2, path);
        } else {
            expected.push_back(LogLine("cache miss", path, "200"));
            expected.push_back(LogLine("cache hit", path, "200"));
            upstreamTargets.push_back(path);
            ExpectStored(path, files.at(path));
        }
    }
    if (GetParam().oneConnection) {
        EXPECT_EQ(AccessLogOf(proc(), expected.size()), Sorted(expected));
    } else {
        EXPECT_EQ(AccessLogHalvesOf(proc(), expected.size()), Halves(expected));
    }
    // Hits came from the disk alone.
    std::vector<std::string> seen;
    for (const auto& r : mirror.requests()) seen.push_back(r.target);
    EXPECT_EQ(Sorted(seen), Sorted(upstreamTargets));
    auto entries = CacheEntries();
    for (const auto& path : paths) {
        if (isIndex(path)) {
            EXPECT_EQ(std::count(entries.begin(), entries.end(), CacheKey(path)), 0) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, RelayOverDelay,
                         ::testing::Values(RelayCase{"OneLoopOneConnection", true, true},
                                           RelayCase{"OneLoopManyConnections", true, false},
                                           RelayCase{"AllLoopsOneConnection", false, true},
                                           RelayCase{"AllLoopsManyConnections", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ slow bodies, slow names

// A body that comes in twenty pieces 200 ms apart, chunked, over the
// delayed link: the relay waits out every pause and delivers and stores it
// whole.
TEST_F(NetLabTest, TrickledBodyArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 25ms}}));
    const std::string path = "/pool/main/t/trickle/trickle_1.0_all.deb";
    std::vector<std::string> pieces;
    std::string body;
    for (int i = 0; i < 20; ++i) {
        pieces.push_back(RandomBody(static_cast<uint64_t>(i) + 7, 1000 + 333 * static_cast<size_t>(i)));
        body += pieces.back();
    }
    Serve("mirror", [path, pieces](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target != path) {
            conn.respond(404);
            return;
        }
        if (!conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        for (const auto& piece : pieces) {
            if (!conn.sleepFor(200ms)) return;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!conn.send(size + piece + "\r\n")) return;
        }
        conn.send("0\r\n\r\n");
    });
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}));

    auto got = proxyHost().httpGet(port(), path, {{"Host", kMirror}}, kWait);
    EXPECT_EQ(Mismatch(got, 200, body), "");
    EXPECT_EQ(AccessLogOf(proc(), 1), std::vector<std::string>{LogLine("cache miss", path, "200")});
    ExpectStored(path, body);
}

// Every name lookup takes 300 ms, and 32 clients miss at once: each
// transfer waits for its own resolution and every one of them completes.
TEST_F(NetLabTest, SlowNameServerWithManyConcurrentMisses) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror"}}));
    constexpr int kClients = 32;
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < kClients; ++i) {
        std::string path = "/pool/main/s/slow" + std::to_string(i) + ".deb";
        files[path] = RandomBody(static_cast<uint64_t>(i) + 1000, 20 * kKiB + static_cast<size_t>(i));
        paths.push_back(path);
    }
    Serve("mirror", Repository(files));
    const LabHost& mirrorHost = lab_->host("mirror");
    dns_->setName(kMirror, {.a = {mirrorHost.ipv4()}, .aaaa = {mirrorHost.ipv6()}, .delay = 300ms});
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}));

    auto failed = RunClients(proxyHost(), kClients, [&](int i) {
        const std::string& path = paths[static_cast<size_t>(i)];
        return Mismatch(HttpGet(port(), path, {{"Host", kMirror}}, kWait), 200, files.at(path));
    });
    EXPECT_EQ(failed, std::vector<std::string>{});
    std::vector<std::string> expected;
    for (const auto& path : paths) expected.push_back(LogLine("cache miss", path, "200"));
    EXPECT_EQ(AccessLogHalvesOf(proc(), expected.size()), Halves(expected));
}

// ------------------------------------------------------------ names and addresses that fail

struct FailureCase {
    const char* name;
    DnsAnswer answer;
    std::string remote;  // as the rule names it
    std::string cause;   // after "GET http://REMOTE/PATH: "
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UnreachableMirror : public NetLabTest, public ::testing::WithParamInterface<FailureCase> {};

// A name that does not resolve, however the name server says so (or does
// not), and a name whose host refuses the connection: the client gets a 500
// whose body is the cause, the access log says what failed, nothing is
// stored, and the program keeps serving.
TEST_P(UnreachableMirror, AnswersWithTheCause) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror"}}));
    // Port 80 is served, so a refusal on the rule's port 81 is the host's.
    Serve("mirror", Repository({}));
    const LabHost& mirrorHost = lab_->host("mirror");
    dns_->setName(kMirror, {.a = {mirrorHost.ipv4()}, .aaaa = {mirrorHost.ipv6()}, .answer = GetParam().answer});
    const std::string& remote = GetParam().remote;
    ASSERT_NO_FATAL_FAILURE(StartProxy({remote}));

    const std::string path = "/pool/main/h/hello/hello_2.10_amd64.deb";
    const std::string cause = "GET http://" + remote + path + ": " + GetParam().cause;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        auto got = proxyHost().httpGet(port(), path, {{"Host", kMirror}}, kWait);
        EXPECT_EQ(Mismatch(got, 500, cause), "");
    }
    std::vector<std::string> expected(2, LogLine("cache miss", path, "failed to GET: " + cause, remote));
    EXPECT_EQ(AccessLogOf(proc(), 2), expected);
    EXPECT_EQ(CacheEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreachableMirror,
    ::testing::Values(FailureCase{"NxDomain", DnsAnswer::NxDomain, kMirror, "couldn't resolve host name"},
                      FailureCase{"ServFail", DnsAnswer::ServFail, kMirror, "couldn't resolve host name"},
                      FailureCase{"NoAnswer", DnsAnswer::Silence, kMirror, "couldn't resolve host name"},
                      FailureCase{"Refused", DnsAnswer::Records, kMirror + ":81", "couldn't connect to server"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ connections the mirror closes

struct IdleCloseCase {
    const char* name;
    // The mirror closes a connection after its first answer, after a pause
    // (the close reaches the proxy while the connection is idle), or only
    // once the next request has come on it (the close races the reuse and
    // wins): neither says "Connection: close".
    bool closeOnNextRequest;
};
void PrintTo(const IdleCloseCase& c, std::ostream* os) { *os << c.name; }

class MirrorClosesKeptConnections : public NetLabTest, public ::testing::WithParamInterface<IdleCloseCase> {};

// The second request finds its kept connection closed by the mirror,
// before any answer to it; libcurl sends it again on a new connection, and
// the client never learns of it.
TEST_P(MirrorClosesKeptConnections, NextRequestSucceedsOnANewConnection) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 5ms}}));
    const std::string first = "/pool/main/a/a/a_1_all.deb", second = "/pool/main/b/b/b_1_all.deb";
    std::map<std::string, std::string> files = {{first, RandomBody(1, 3000)}, {second, RandomBody(2, 5000)}};
    const bool onNext = GetParam().closeOnNextRequest;
    FakeUpstream& mirror = Serve("mirror", [files, onNext](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.sequence > 1) {
            conn.close();  // onNext only: idle connections are closed before a second request
            return;
        }
        conn.respond(200, {}, files.at(req.target));
        if (!onNext && conn.sleepFor(200ms)) conn.close();
    });
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}));

    auto client = Connect();
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_EQ(Mismatch(Exchange(*client, first), 200, files.at(first)), "");
    // The mirror's idle close has reached the proxy by now.
    if (!onNext) std::this_thread::sleep_for(500ms);
    ASSERT_EQ(Mismatch(Exchange(*client, second), 200, files.at(second)), "");

    auto requests = mirror.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, second);
    EXPECT_EQ(requests.back().sequence, 1) << "answered on a connection that had carried a request before";
    // The kept connection did carry the second request first, unanswered.
    if (onNext) {
        EXPECT_EQ(requests.size(), 3u);
    }
    EXPECT_EQ(AccessLogOf(proc(), 2),
              Sorted({LogLine("cache miss", first, "200"), LogLine("cache miss", second, "200")}));
}

INSTANTIATE_TEST_SUITE_P(Closes, MirrorClosesKeptConnections,
                         ::testing::Values(IdleCloseCase{"WhileIdle", false}, IdleCloseCase{"OnNextRequest", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ loss and partitions

// 2 % of the frames to and from the mirror are lost: TCP retransmits, and
// four bodies of a few MiB, fetched at once, arrive and are stored whole.
TEST_F(NetLabTest, PacketLossLeavesEveryBodyWhole) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 5ms}}));
    constexpr int kBodies = 4;
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < kBodies; ++i) {
        std::string path = "/pool/main/l/lossy/lossy" + std::to_string(i) + "_1.0_amd64.deb";
        files[path] = RandomBody(static_cast<uint64_t>(i) + 500, 3 * kMiB + 1234 * static_cast<size_t>(i));
        paths.push_back(path);
    }
    Serve("mirror", Repository(files));
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}));
    auto lossy = lab_->setLoss(lab_->host("mirror"), 2);
    ASSERT_TRUE(lossy) << lossy.error().text;

    auto failed = RunClients(proxyHost(), kBodies, [&](int i) {
        const std::string& path = paths[static_cast<size_t>(i)];
        return Mismatch(HttpGet(port(), path, {{"Host", kMirror}}, 60s), 200, files.at(path));
    });
    EXPECT_EQ(failed, std::vector<std::string>{});
    std::vector<std::string> expected;
    for (const auto& path : paths) {
        expected.push_back(LogLine("cache miss", path, "200"));
        ExpectStored(path, files.at(path));
    }
    EXPECT_EQ(AccessLogHalvesOf(proc(), expected.size()), Halves(expected));
}

// An https mirror by name over a lossy link with 25 ms each way: the
// handshakes and the bodies take round trips and retransmissions, and
// every body arrives and is stored whole; hits come from the disk and
// indexes pass through again.
TEST_F(NetLabTest, TlsMirrorByNameOverDelayAndLoss) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 25ms, .jitter = 5ms}}));
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    const size_t sizes[] = {1, 40 * kKiB, 700 * kKiB, 2 * kMiB + 3};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string path = "/pool/main/t/tls" + std::to_string(i) + "/tls" + std::to_string(i) + "_1.0_amd64.deb";
        files[path] = RandomBody(i + 900, sizes[i]);
        paths.push_back(path);
    }
    const std::string index = "/dists/bookworm/InRelease";
    files[index] = RandomBody(999, 5000);
    FakeUpstream& mirror = ServeTls("mirror", Repository(files));
    const std::string remote = "https://" + kMirror;
    ASSERT_NO_FATAL_FAILURE(StartProxy({remote}, false, {{"SSL_CERT_FILE", TestCertificates::Get().caFile}}));
    auto lossy = lab_->setLoss(lab_->host("mirror"), 2);
    ASSERT_TRUE(lossy) << lossy.error().text;

    std::vector<std::string> all = paths;
    all.push_back(index);
    for (int round = 0; round < 2; ++round) {
        auto failed = RunClients(proxyHost(), static_cast<int>(all.size()), [&](int i) {
            const std::string& path = all[static_cast<size_t>(i)];
            return Mismatch(HttpGet(port(), path, {{"Host", kMirror}}, 60s), 200, files.at(path));
        });
        ASSERT_EQ(failed, std::vector<std::string>{}) << "round " << round;
    }
    std::vector<std::string> expected;
    for (const auto& path : paths) {
        expected.push_back(LogLine("cache miss", path, "200", remote));
        expected.push_back(LogLine("cache hit", path, "200", remote));
        ExpectStored(path, files.at(path));
    }
    expected.insert(expected.end(), 2, LogLine("no cache", index, "200", remote));
    EXPECT_EQ(AccessLogHalvesOf(proc(), expected.size()), Halves(expected));
    EXPECT_EQ(mirror.requestCount(), paths.size() + 2);
    EXPECT_GE(fronts_.back()->handshakes(), 1);
}

// The path to the mirror breaks in the middle of a body, and the mirror
// gives up on the connection while the partition lasts (its FIN is lost
// until the path heals, then retransmitted). The relay ends in bounded
// time with the copy failed, the client's body cut off and nothing stored;
// the same path then succeeds, on a new connection.
TEST_F(NetLabTest, PartitionInTheMiddleOfABody) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .delay = 5ms}}));
    const std::string path = "/pool/main/p/part/part_1.0_amd64.deb";
    const std::string body = RandomBody(77, 4 * kMiB);
    constexpr size_t kSentBeforeBreak = 256 * kKiB;
    // The handler may outlive this function's locals when the test fails.
    auto partitioned = std::make_shared<std::atomic<bool>>(false);
    auto served = std::make_shared<std::atomic<int>>(0);
    Serve("mirror", [path, body, partitioned, served](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target != path) {
            conn.respond(404);
            return;
        }
        if ((*served)++ > 0) {
            conn.respond(200, {}, body);
            return;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!conn.send(head + body.substr(0, kSentBeforeBreak))) return;
        // Until the test has cut the path (bounded by kWait).
        for (auto deadline = std::chrono::steady_clock::now() + kWait;
             !*partitioned && std::chrono::steady_clock::now() < deadline;)
            if (!conn.sleepFor(10ms)) return;
        conn.close();
    });
    ASSERT_NO_FATAL_FAILURE(StartProxy({kMirror}));
    LabHost& mirrorHost = lab_->host("mirror");

    auto client = Connect();
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(client->send(Request(path), kWait));
    testio::SocketReader reader(client->fd());
    auto deadline = testio::After(kWait);
    auto head = reader.readHead(deadline);
    ASSERT_TRUE(head && *head) << (head ? "closed before a response" : head.error().text);
    ASSERT_TRUE((*head)->starts_with("HTTP/1.1 200")) << **head;
    while (reader.buffered().size() < 64 * kKiB) {
        auto more = reader.fill(deadline);
        ASSERT_TRUE(more && *more) << "body stopped after " << reader.buffered().size() << " bytes";
    }

    auto cut = lab_->cutOff(proxyHost(), mirrorHost);
    ASSERT_TRUE(cut) << cut.error().text;
    *partitioned = true;
    std::this_thread::sleep_for(1s);
    auto healed = lab_->reconnect(proxyHost(), mirrorHost);
    ASSERT_TRUE(healed) << healed.error().text;

    // The rest of what the mirror sent, then the end of the connection.
    for (;;) {
        auto more = reader.fill(deadline);
        ASSERT_TRUE(more) << "the client's connection neither ended nor went on: " << more.error().text;
        if (!*more) break;
    }
    std::string received = std::move(reader.buffered());
    EXPECT_LT(received.size(), body.size());
    EXPECT_TRUE(body.starts_with(received)) << "the cut-off body is not a prefix of the mirror's";

    auto log = AccessLogOf(proc(), 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(LogLine("cache miss", path, "failed to copy: "))) << log[0];
    EXPECT_EQ(CacheEntries(), std::vector<std::string>{});

    auto again = proxyHost().httpGet(port(), path, {{"Host", kMirror}}, kWait);
    EXPECT_EQ(Mismatch(again, 200, body), "");
    ExpectStored(path, body);
    auto log2 = AccessLogOf(proc(), 2);
    EXPECT_EQ(std::count(log2.begin(), log2.end(), LogLine("cache miss", path, "200")), 1) << ::testing::PrintToString(log2);
}

// ------------------------------------------------------------ address families

struct FamilyCase {
    const char* name;
    bool ipv4;       // the mirror has an IPv4 address (and an A record)
    int blackHoled;  // the family whose SYNs vanish on the way to it, 0 for none
    bool tls = false;  // an https mirror: the lost attempt must not start the handshake's limit
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class MirrorFamilies : public NetLabTest, public ::testing::WithParamInterface<FamilyCase> {};

// A mirror whose name has only an AAAA record, and mirrors on both families
// where connecting over one of them hangs: the transfer goes over the
// family that works (happy eyeballs drops the attempt that does not).
TEST_P(MirrorFamilies, ReachedOverTheFamilyThatWorks) {
    ASSERT_NO_FATAL_FAILURE(Build({{.role = "mirror", .ipv4 = GetParam().ipv4}}));
    const std::string package = "/pool/main/f/fam/fam_1.0_amd64.deb", index = "/dists/bookworm/InRelease";
    std::map<std::string, std::string> files = {{package, RandomBody(9, 200 * kKiB)}, {index, RandomBody(10, 3000)}};
    const bool tls = GetParam().tls;
    if (tls) {
        ServeTls("mirror", Repository(files));
    } else {
        Serve("mirror", Repository(files));
    }
    if (GetParam().blackHoled != 0) {
        auto dropped = lab_->dropSyns(lab_->host("mirror"), GetParam().blackHoled);
        ASSERT_TRUE(dropped) << dropped.error().text;
    }
    const std::string remote = tls ? "https://" + kMirror : kMirror;
    ASSERT_NO_FATAL_FAILURE(StartProxy({remote}, false,
                                       tls ? std::vector<std::pair<std::string, std::string>>{
                                                 {"SSL_CERT_FILE", TestCertificates::Get().caFile}}
                                           : std::vector<std::pair<std::string, std::string>>{}));

    auto client = Connect();
    ASSERT_TRUE(client) << client.error().text;
    // Each on the same client connection, so the first failure ends the test.
    ASSERT_EQ(Mismatch(Exchange(*client, package), 200, files.at(package)), "");
    ASSERT_EQ(Mismatch(Exchange(*client, index), 200, files.at(index)), "");
    ASSERT_EQ(Mismatch(Exchange(*client, package), 200, files.at(package)), "");
    EXPECT_EQ(AccessLogOf(proc(), 3),
              Sorted({LogLine("cache miss", package, "200", remote), LogLine("no cache", index, "200", remote),
                      LogLine("cache hit", package, "200", remote)}));
    ExpectStored(package, files.at(package));
}

INSTANTIATE_TEST_SUITE_P(Families, MirrorFamilies,
                         ::testing::Values(FamilyCase{"Ipv6Only", false, 0},
                                           FamilyCase{"Ipv4SynsBlackHoled", true, AF_INET},
                                           FamilyCase{"Ipv6SynsBlackHoled", true, AF_INET6},
                                           FamilyCase{"Ipv6OnlyTls", false, 0, true},
                                           FamilyCase{"Ipv6SynsBlackHoledTls", true, AF_INET6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace debcache
