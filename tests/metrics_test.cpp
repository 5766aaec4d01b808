// The metrics listener that DEBCACHE_METRICS opens: its counters against
// traffic of known shape, its scrape checked by Prometheus' own promtool, its
// status page loaded in headless Chromium, and start-up with an address that
// cannot be listened on. Without the variable nothing more listens and every
// path goes to the remote as before.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cwchar>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/metrics/metrics.hpp"
#include "proxy/metrics/rule_metrics.hpp"
#include "proxy/metrics/short_text.hpp"
#include "proxy/metrics/status_page.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A command's exit status and what it wrote (standard error included).
struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command) {
    CommandResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The samples of a scrape: "name{labels}" -> value.
using Samples = std::map<std::string, double>;

Samples parseSamples(const std::string& text) {
    Samples out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.rfind(' ');
        if (sp == std::string::npos) continue;
        out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
    return out;
}

// The listening TCP ports of process pid (IPv4 and IPv6).
std::set<int> listeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A" && inodes.contains(inode))
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

class MetricsTest : public ::testing::Test {
protected:
    // debcache with one rule to up, one more rule to each of otherRemotes
    // (on otherPorts) and its metrics on a port of their own.
    void start(const std::vector<std::string>& otherRemotes = {}) {
        auto started = SpawnOnFreePorts(2 + otherRemotes.size(), [&](const std::vector<int>& ports) {
            std::vector<std::string> args = {"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) +
                                                          ",remote=" + up.hostPort()};
            for (size_t i = 0; i < otherRemotes.size(); ++i)
                args.insert(args.end(), {"-rule", "local=127.0.0.1:" + std::to_string(ports[2 + i]) +
                                                      ",remote=" + otherRemotes[i]});
            ProcessEnv env{{{"DEBCACHE_METRICS", "127.0.0.1:" + std::to_string(ports[1])}}, {}};
            return DebcacheProcess::Spawn(std::move(args), work.path(), env);
        });
        ASSERT_TRUE(started) << started.error().text;
        proxy = RunningProxy{std::move(started->process), started->ports[0]};
        metricsPort = started->ports[1];
        otherPorts.assign(started->ports.begin() + 2, started->ports.end());
    }

    std::string scrapeText() {
        auto got = HttpGet(metricsPort, "/metrics");
        EXPECT_TRUE(got) << (got ? "" : got.error().text);
        if (!got) return "";
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return got->body;
    }

    // The sample name{rule=...,remote=...,labels} of the rule to up.
    std::string key(const std::string& name, const std::string& labels = "", const RunningProxy* rule = nullptr,
                    std::string remote = "") const {
        const RunningProxy& p = rule ? *rule : proxy;
        std::string k = name + "{rule=\"" + p.hostPort() + "\",remote=\"" + (remote.empty() ? up.hostPort() : remote) + "\"";
        if (!labels.empty()) k += "," + labels;
        return k + "}";
    }

    // Scrapes until every sample has its value (counters are added once a
    // request ends, which a client may see a moment before), then returns
    // the last scrape.
    Samples waitForSamples(const std::map<std::string, double>& want) {
        Samples got;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            got = parseSamples(scrapeText());
            bool all = true;
            for (const auto& [k, v] : want) all = all && got.contains(k) && got[k] == v;
            if (all || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        for (const auto& [k, v] : want) {
            EXPECT_TRUE(got.contains(k)) << k;
            EXPECT_EQ(got[k], v) << k;
        }
        return got;
    }

    FakeUpstream up;
    TempDir work;
    RunningProxy proxy;
    int metricsPort = 0;
    std::vector<int> otherPorts;
};

// Misses, hits, a pass, a 404 and a remote that cannot be reached, each
// counted under its rule; the scrapes themselves reach no remote and leave
// no access-log line, while /metrics on a rule's listener is relayed.
TEST_F(MetricsTest, CountsKnownTraffic) {
    const std::string deb = "/pool/main/h/hello/hello_1.0_amd64.deb";
    const std::string body = RandomBody(1, 3000);
    up.serveFiles({{deb, body}, {"/dists/stable/InRelease", "release"}, {"/metrics", "the remote's own"}});
    RefusingPort refusing;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    ASSERT_NO_FATAL_FAILURE(start({refused}));
    const int otherPort = otherPorts[0];

    for (int i = 0; i < 3; ++i) {
        auto got = HttpGet(proxy.port, deb);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->body, body);
    }
    auto pass = HttpGet(proxy.port, "/dists/stable/InRelease");
    ASSERT_TRUE(pass && pass->status == 200);
    auto missing = HttpGet(proxy.port, "/pool/main/n/none/none_1.0_all.deb");
    ASSERT_TRUE(missing && missing->status == 404);
    auto relayed = HttpGet(proxy.port, "/metrics");
    ASSERT_TRUE(relayed && relayed->body == "the remote's own");
    auto unreachable = HttpGet(otherPort, deb);
    ASSERT_TRUE(unreachable && unreachable->status == 500);

    RunningProxy otherRule{nullptr, otherPort};
    const Samples s = waitForSamples({
        {key("debcache_requests_total", "mode=\"miss\""), 3},  // the deb, the 404, /metrics
        {key("debcache_requests_total", "mode=\"hit\""), 2},
        {key("debcache_requests_total", "mode=\"pass\""), 1},
        {key("debcache_sent_bytes_total", "mode=\"hit\""), 6000},
        {key("debcache_sent_bytes_total", "mode=\"miss\""), 3000 + 16},
        {key("debcache_sent_bytes_total", "mode=\"pass\""), 7},
        {key("debcache_upstream_bytes_total"), 3000 + 7 + 16},
        // The 404 reached its client whole: an answer, not a failure.
        {key("debcache_failed_requests_total", "cause=\"remote_status\""), 0},
        {key("debcache_failed_requests_total", "cause=\"remote_unreachable\""), 0},
        {key("debcache_answers_total", "status=\"2xx\""), 5},
        {key("debcache_answers_total", "status=\"4xx\""), 1},
        {key("debcache_answers_total", "status=\"5xx\""), 0},
        {key("debcache_requests_in_flight", "mode=\"miss\""), 0},
        {key("debcache_bodies_stored_total"), 2},
        {key("debcache_stored_bytes_total"), 3000 + 16},
        {key("debcache_indexes_dropped_total"), 0},
        {key("debcache_connections_total"), 6},
        {key("debcache_open_connections"), 0},
        {key("debcache_requests_total", "mode=\"miss\"", &otherRule, refused), 1},
        {key("debcache_failed_requests_total", "cause=\"remote_unreachable\"", &otherRule, refused), 1},
        {key("debcache_answers_total", "status=\"5xx\"", &otherRule, refused), 1},
        {"debcache_cache_files", 2},
        {"debcache_cache_bytes", 3000 + 16},
        {"debcache_cache_counted", 1},
        {"debcache_build_info{version=\"" DEBCACHE_VERSION "\"}", 1},
    });
    EXPECT_GT(s.at("process_resident_memory_bytes"), 0);
    EXPECT_GT(s.at("process_open_fds"), 0);
    EXPECT_GT(s.at("process_max_fds"), 0);
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    EXPECT_NEAR(s.at("process_start_time_seconds"), now, 60);

    // Scrapes reached no remote and no access log. The log's thread may
    // write the last request's line a moment after its count.
    EXPECT_EQ(up.requestCount(), 4u);
    EXPECT_TRUE(proxy.process->waitForStdout("GET (cache miss): " + refused + deb + " -> "));
    EXPECT_EQ(countOf(proxy.process->stdoutText(), "GET ("), 7u) << proxy.process->stdoutText();
    EXPECT_EQ(HttpGet(metricsPort, "/pool/x")->status, 404);
}

// What the mirror answers is relayed whole, whatever its status: a 304 to
// apt's If-Modified-Since, a 404 for a file it does not have are answers,
// counted by their class and never as failures. A 5xx, relayed whole as
// well, is the mirror failing: a failure of cause remote_status.
TEST_F(MetricsTest, CountsRelayedAnswersApartFromFailures) {
    up.setHandler([](const UpstreamRequest& req, UpstreamConn& conn) {
        const int status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
        conn.respond(status, {}, status == 304 ? "" : "status " + std::to_string(status));
    });
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* path;
        int status;
        HeaderPairs headers;
    } cases[] = {
        {"/pool/main/n/new/304", 304, {{"If-Modified-Since", "Sun, 20 Dec 2026 00:51:00 GMT"}}},
        {"/pool/main/g/gone/404", 404, {}},
        {"/pool/main/b/busy/503", 503, {}},
    };
    for (const auto& c : cases) {
        auto got = HttpGet(proxy.port, c.path, c.headers);
        ASSERT_TRUE(got) << c.path << ": " << got.error().text;
        EXPECT_EQ(got->status, c.status) << c.path;
        EXPECT_TRUE(proxy.process->waitForStdout("GET (cache miss): " + up.hostPort() + c.path + " -> " +
                                                 std::to_string(c.status) + "\n"))
            << c.path << "\n" << proxy.process->stdoutText();
    }
    waitForSamples({
        {key("debcache_answers_total", "status=\"3xx\""), 1},
        {key("debcache_answers_total", "status=\"4xx\""), 1},
        {key("debcache_answers_total", "status=\"5xx\""), 1},
        {key("debcache_failed_requests_total", "cause=\"remote_status\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"remote_cut\""), 0},
        {key("debcache_bodies_stored_total"), 0},
        {key("debcache_requests_total", "mode=\"miss\""), 3},
    });
}

// A body stored in place of a file already there (here the other rule's,
// which its own index does not know) leaves the cache one file as large as
// the new body, while each rule still counts its store.
TEST_F(MetricsTest, CacheFigureCountsAReplacedFileOnce) {
    const std::string deb = "/pool/main/h/hello/hello_1.0_amd64.deb";
    const std::string body = RandomBody(2, 3000);
    up.serveFiles({{deb, body}});
    ASSERT_NO_FATAL_FAILURE(start({up.hostPort()}));
    const int otherPort = otherPorts[0];
    waitForSamples({{"debcache_cache_counted", 1}});

    for (int port : {proxy.port, otherPort}) {
        auto got = HttpGet(port, deb);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->body, body);
    }
    RunningProxy otherRule{nullptr, otherPort};
    waitForSamples({
        {key("debcache_bodies_stored_total"), 1},
        {key("debcache_bodies_stored_total", "", &otherRule), 1},
        {"debcache_cache_files", 1},
        {"debcache_cache_bytes", 3000},
    });
}

// The text of a scrape after traffic of every mode, as Prometheus' own
// linter reads it.
TEST_F(MetricsTest, ScrapePassesPromtool) {
    up.serveFiles({{"/pool/a.deb", "a"}, {"/dists/stable/Release", "r"}});
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* path : {"/pool/a.deb", "/pool/a.deb", "/dists/stable/Release", "/pool/none.deb"})
        ASSERT_TRUE(HttpGet(proxy.port, path));
    waitForSamples({{key("debcache_requests_total", "mode=\"hit\""), 1}});
    ASSERT_TRUE(work.writeFile("scrape.txt", scrapeText()));
    auto checked = runCommand("promtool check metrics < " + work.file("scrape.txt").string());
    EXPECT_EQ(checked.status, 0) << checked.output;
}

// Clients of one new file at once share its download; the counters say
// so, and the remote sent the body once.
TEST_F(MetricsTest, CountsAHerd) {
    const std::string path = "/pool/main/h/herd/herd_1.0_all.deb";
    const std::string body = RandomBody(2, 200 * 1024);
    constexpr int kClients = 3;
    up.setHandler([&](const UpstreamRequest&, UpstreamConn& conn) {
        // Held until every client's miss reached the proxy.
        for (int i = 0; i < 500 && countOf(proxy.process->stdoutText(), "GET (cache miss)") < kClients; ++i)
            conn.sleepFor(10ms);
        conn.respond(200, {}, body);
    });
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            auto got = HttpGet(proxy.port, path);
            if (got && got->body == body) ++whole;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(whole.load(), kClients);
    waitForSamples({
        {key("debcache_requests_total", "mode=\"miss\""), kClients},
        {key("debcache_herd_joined_requests_total"), kClients - 1},
        {key("debcache_upstream_bytes_total"), static_cast<double>(body.size())},
        {key("debcache_sent_bytes_total", "mode=\"miss\""), static_cast<double>(kClients * body.size())},
        {key("debcache_bodies_stored_total"), 1},
    });
    EXPECT_EQ(up.requestCount(), 1u);
}

// A client that leaves in the middle of a miss: a failure of its class,
// and a body that was not stored because nobody was left to take it.
TEST_F(MetricsTest, CountsAClientThatLeaves) {
    const std::string path = "/pool/main/b/big/big_1.0_all.deb";
    // Shared with the handler, which may still be sending when the test
    // ends (the fixture's upstream outlives this body).
    auto body = std::make_shared<const std::string>(RandomBody(3, 8 << 20));
    auto leftFlag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& left = *leftFlag;
    up.setHandler([body, leftFlag](const UpstreamRequest&, UpstreamConn& conn) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
        if (!conn.send(head + body->substr(0, 64 * 1024))) return;
        for (int i = 0; i < 500 && !*leftFlag; ++i) conn.sleepFor(10ms);
        for (size_t at = 64 * 1024; at < body->size(); at += 256 * 1024)
            if (!conn.send(body->substr(at, 256 * 1024))) return;
    });
    ASSERT_NO_FATAL_FAILURE(start());
    {
        auto c = RawClient::Connect(proxy.port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Its access-log line waits for its end: the metrics show it on its way.
        waitForSamples({{key("debcache_requests_in_flight", "mode=\"miss\""), 1}});
        std::this_thread::sleep_for(100ms);
        // Unread bytes make the close a reset.
        c->close();
    }
    left = true;
    waitForSamples({
        {key("debcache_failed_requests_total", "cause=\"client_gone\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"clients_gone\""), 1},
        {key("debcache_bodies_stored_total"), 0},
        {key("debcache_open_connections"), 0},
    });
    EXPECT_EQ(work.listDir("cache").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// Bodies that the checks keep out of the cache, each under its reason: an
// answer encoded for a client that asked for it (in a content coding), one
// that the remote sent in a transfer coding nobody asked for, an answer to a
// target with a query, one for its own client only (it sets a cookie), and a
// by-hash path whose body is not the one its name says (a failure too: the
// client is cut off).
TEST_F(MetricsTest, CountsBodiesKeptOutOfTheCache) {
    const std::string byHash = "/debian/dists/stable/main/binary-amd64/by-hash/SHA256/" + std::string(64, '0');
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == byHash) {
            conn.respond(200, {}, "not the index its name says");
        } else if (req.target.starts_with("/pool/main/c/cookie/")) {
            conn.respond(200, {{"Set-Cookie", "session=1"}}, "a package for one client");
        } else if (req.target.starts_with("/pool/main/t/te/")) {
            conn.respondChunked(200, {{"Transfer-Encoding", "gzip, chunked"}}, {GzipString("a package")});
        } else {
            conn.respond(200, {{"Content-Encoding", "gzip"}}, GzipString("a package"));
        }
    });
    ASSERT_NO_FATAL_FAILURE(start());
    auto encoded = HttpGet(proxy.port, "/pool/main/e/enc/enc_1.0_all.deb", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(encoded && encoded->status == 200);
    auto disowned = HttpGet(proxy.port, byHash);
    ASSERT_TRUE(disowned && disowned->status == 200);
    auto coded = HttpGet(proxy.port, "/pool/main/t/te/te_1.0_all.deb");
    ASSERT_TRUE(coded && coded->status == 200);
    auto queried = HttpGet(proxy.port, "/pool/main/q/q/q_1.0_all.deb?arch=amd64");
    ASSERT_TRUE(queried && queried->status == 200);
    auto own = HttpGet(proxy.port, "/pool/main/c/cookie/cookie_1.0_all.deb");
    ASSERT_TRUE(own && own->status == 200);
    waitForSamples({
        {key("debcache_bodies_not_stored_total", "reason=\"query\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"private\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"content_encoding\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"transfer_coding\""), 1},
        {key("debcache_bodies_not_stored_total", "reason=\"digest_mismatch\""), 1},
        {key("debcache_failed_requests_total", "cause=\"bad_body\""), 1},
        {key("debcache_bodies_stored_total"), 0},
    });
}

// Without DEBCACHE_METRICS the rule's listener is the only one, and
// /metrics goes to the remote like any path.
TEST_F(MetricsTest, OffByDefault) {
    up.serveFiles({{"/metrics", "the remote's own"}, {"/", "the remote's root"}});
    auto started = StartProxy(work, up.port());
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(listeningPorts(started->process->pid()), std::set<int>{started->port});
    auto got = HttpGet(started->port, "/metrics");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "the remote's own");
    got = HttpGet(started->port, "/");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "the remote's root");
    EXPECT_EQ(up.requestCount(), 2u);
}

// An address that cannot be listened on ends start-up as a rule's listener
// that fails does: "panic: ..." on standard error, status 2.
TEST(MetricsStartup, AddressThatCannotBeListenedOn) {
    auto [held, heldPort] = *testio::ListenLoopback(0);
    struct Case {
        std::string value;
        std::string want;  // in standard error
    } cases[] = {
        {"127.0.0.1:99999", "panic: DEBCACHE_METRICS: listen tcp: address 99999: invalid port\n"},
        {"127.0.0.1", "panic: DEBCACHE_METRICS: listen tcp: address 127.0.0.1: missing port in address\n"},
        {"127.0.0.1:" + std::to_string(heldPort),
         "panic: DEBCACHE_METRICS: listen tcp 127.0.0.1:" + std::to_string(heldPort) +
             ": bind: address already in use\n"},
    };
    FakeUpstream up;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir work;
        // The rule's own port is the kernel's choice, so only the metrics
        // address can fail.
        auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=" + up.hostPort()},
                                           work.path(), ProcessEnv{{{"DEBCACHE_METRICS", c.value}}, {}});
        ASSERT_TRUE(proc);
        auto status = (*proc)->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{true, 2, 0}));
        EXPECT_EQ((*proc)->stderrText(), c.want);
    }
    ::close(held);
}

// The status page as a browser shows it: headless Chromium loads it and
// prints the document it built.
TEST_F(MetricsTest, StatusPageInChromium) {
    const std::string deb = "/pool/main/h/hello/hello_1.0_amd64.deb";
    const std::string body = RandomBody(4, 5000);
    // A path that is markup, and fails (the mirror's 503): the page must
    // show it as text in its table of failures.
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == deb)
            conn.respond(200, {}, body);
        else if (req.target == "/dists/stable/InRelease")
            conn.respond(200, {}, "release");
        else
            conn.respond(503);
    });
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* path : {deb.c_str(), deb.c_str(), deb.c_str(), "/dists/stable/InRelease"})
        ASSERT_TRUE(HttpGet(proxy.port, path));
    auto bad = HttpGet(proxy.port, "/pool/%3Cb%3Ebold%3C/b%3E&amp.deb");
    ASSERT_TRUE(bad && bad->status == 503);
    waitForSamples({{key("debcache_requests_total", "mode=\"miss\""), 2}});

    const std::string chromium = "chromium";
    ASSERT_EQ(runCommand("command -v " + chromium).status, 0) << "chromium is not installed (scripts/install-deps test)";
    TempDir profile;
    std::string command = "timeout 60 " + chromium +
                          " --headless --disable-gpu --disable-background-networking --disable-component-update"
                          " --disable-sync --no-first-run --user-data-dir=" +
                          profile.path().string();
    if (::geteuid() == 0) command += " --no-sandbox";  // Chromium's sandbox will not start as root
    auto dom = runCommand(command + " --dump-dom http://127.0.0.1:" + std::to_string(metricsPort) + "/");
    ASSERT_EQ(dom.status, 0) << dom.output;
    const std::string& d = dom.output;

    auto figure = [&](const std::string& id) {
        std::smatch m;
        std::regex re("id=\"" + id + "\">([^<]*)<");
        return std::regex_search(d, m, re) ? m[1].str() : "(no " + id + ")";
    };
    EXPECT_EQ(figure("rule-1-requests"), "5");
    EXPECT_EQ(figure("rule-1-hits"), "2");
    EXPECT_EQ(figure("rule-1-misses"), "2");
    EXPECT_EQ(figure("rule-1-passes"), "1");
    EXPECT_EQ(figure("rule-1-hit-ratio"), "50.0 %");
    EXPECT_EQ(figure("rule-1-failed"), "1");
    EXPECT_EQ(figure("rule-1-from-cache"), "9.77 KiB");
    EXPECT_EQ(figure("rule-1-fetched"), "4.89 KiB");  // 5000 + 7 + the 503's empty body
    EXPECT_EQ(figure("rule-1-saved"), "66.6 %");
    EXPECT_EQ(figure("cache-files"), "1");
    EXPECT_EQ(figure("cache-size"), "4.88 KiB");
    EXPECT_NE(d.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    // The minutes of the chart hold every request.
    uint64_t charted[3] = {};
    std::regex minute("data-hits=\"([0-9]+)\" data-misses=\"([0-9]+)\" data-passes=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), minute); it != std::sregex_iterator(); ++it)
        for (int k = 0; k < 3; ++k) charted[k] += std::stoull((*it)[k + 1].str());
    EXPECT_EQ(charted[0], 2u);
    EXPECT_EQ(charted[1], 2u);
    EXPECT_EQ(charted[2], 1u);
    EXPECT_NE(d.find("<svg id=\"rule-1-chart\""), std::string::npos);
    // The markup in the path is text in the failures' table, not an element.
    EXPECT_NE(d.find("/pool/&lt;b&gt;bold&lt;/b&gt;&amp;amp.deb"), std::string::npos) << d;
    EXPECT_EQ(d.find("<b>bold"), std::string::npos);
}

// Whether text is valid UTF-8, as the C library's decoder reads it.
bool validUtf8(std::string_view text) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::mbstate_t state{};
    for (size_t at = 0; at < text.size();) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return false;
        at += n == 0 ? 1 : n;
    }
    return true;
}

// Failures with paths of a MiB each (no mirror needed: the rule's remote
// refuses): the page keeps the latest few, each path cut short between two
// characters, and stays small and valid UTF-8 whatever the paths hold.
TEST_F(MetricsTest, PageAfterFailuresWithLongPaths) {
    RefusingPort refusing;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    ASSERT_NO_FATAL_FAILURE(start({refused}));
    const int otherPort = otherPorts[0];
    // On the wire a MiB less the rest of the head; decoded, characters of
    // two bytes and markup, or an invalid byte among plain ones.
    const size_t wire = (1 << 20) - 1024;
    std::string markup = "/pool/", invalid = "/pool/a";
    while (markup.size() + 10 <= wire) markup += "%C3%A9&%22<";
    while (invalid.size() + 4 <= wire) invalid += "%FFab";
    const int failures = static_cast<int>(RuleMetrics::keptFailures) + 5;
    for (int i = 0; i < failures; ++i) {
        auto got = HttpGet(otherPort, (i % 2 ? invalid : markup) + std::to_string(i));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 500);
    }
    RunningProxy otherRule{nullptr, otherPort};
    waitForSamples({{key("debcache_failed_requests_total", "cause=\"remote_unreachable\"", &otherRule, refused),
                     failures}});

    auto page = HttpGet(metricsPort, "/");
    ASSERT_TRUE(page) << page.error().text;
    const std::string& d = page->body;
    EXPECT_LT(d.size(), 64u * 1024);
    EXPECT_TRUE(validUtf8(d));
    EXPECT_EQ(countOf(d, "<tr class=\"failure\""), RuleMetrics::keptFailures);
    std::regex cell("<td class=\"path\">([^<]*)</td>");
    size_t cells = 0;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), cell); it != std::sregex_iterator(); ++it, ++cells) {
        const std::string shown = (*it)[1].str();
        EXPECT_LE(shown.size(), shownBytes);
        EXPECT_TRUE(shown.ends_with(ellipsis)) << shown;
        EXPECT_TRUE(shown.starts_with("/pool/\u00e9&amp;&quot;&lt;\u00e9") ||
                    shown.starts_with("/pool/a\uFFFDab\uFFFDab"))
            << shown.substr(0, 64);
    }
    EXPECT_EQ(cells, RuleMetrics::keptFailures);
}

// The largest page one rule can make: a full hour of large counts in the
// chart, and every kept failure with a path and a cause of a MiB each, all
// of characters that HTML writes as entities.
TEST(MetricsText, LargestPageOfOneRule) {
    Metrics& metrics = Metrics::Get();
    RuleMetrics* rule = metrics.AddRule("[2001:db8::1]:65535", "https://mirror.example.org:65535");
    const std::string worst(1 << 20, '"');
    const auto start = std::chrono::system_clock::now();
    for (size_t minute = 0; minute <= Metrics::historyMinutes; ++minute) {
        for (RequestMode mode : {RequestMode::Hit, RequestMode::Miss, RequestMode::Pass}) {
            RequestOutcome served;
            served.mode = mode;
            served.status = 200;
            for (int i = 0; i < 100; ++i) rule->Count(served, "/pool/x.deb", uint64_t{1} << 40);
        }
        metrics.CloseMinute(start + std::chrono::minutes(minute));
    }
    RequestOutcome failed;
    failed.Fail(FailureCause::RemoteUnreachable, worst);
    for (size_t i = 0; i < RuleMetrics::keptFailures + 1; ++i) rule->Count(failed, worst, 0);
    const std::string page = RenderStatusPage(metrics, start + std::chrono::hours(30 * 24));
    EXPECT_LT(page.size(), 64u * 1024);
    EXPECT_EQ(countOf(page, "<tr class=\"failure\""), RuleMetrics::keptFailures);
    EXPECT_EQ(countOf(page, "<g class=\"minute\""), Metrics::historyMinutes + 1);
}

TEST(MetricsText, CutShort) {
    const std::string e = "\u00e9", picture1 = "\u2401", replacement = "\uFFFD";
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string stored;  // ShortText
        std::string shown;   // HtmlEscape with the limit
    } cases[] = {
        {"fits", "/pool/x.deb", 11, "/pool/x.deb", "/pool/x.deb"},
        {"cut between characters", "ab" + e + e + "x", 6, "ab" + std::string(ellipsis), "ab" + std::string(ellipsis)},
        {"cut after a whole one", "abc" + e + e + e, 8, "abc" + e + std::string(ellipsis), "abc" + e + std::string(ellipsis)},
        {"entities count as they are sent", "&&&&", 12, "&&&&", "&amp;" + std::string(ellipsis)},
        {"an invalid byte shows as U+FFFD", "a\xFF\xC3", 20, "a\xFF\xC3", "a" + replacement + replacement},
        {"a control character as its picture", "a\x01", 20, "a\x01", "a" + picture1},
        {"an overlong form is no character", "\xC0\xAF", 20, "\xC0\xAF", replacement + replacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortText(c.text, c.limit), c.stored) << c.name;
        EXPECT_LE(ShortText(c.text, c.limit).size(), c.limit) << c.name;
        EXPECT_EQ(HtmlEscape(c.text, c.limit), c.shown) << c.name;
    }
}

TEST(MetricsText, FiguresForAPerson) {
    EXPECT_EQ(BytesText(0), "0 B");
    EXPECT_EQ(BytesText(1023), "1023 B");
    EXPECT_EQ(BytesText(1536), "1.50 KiB");
    EXPECT_EQ(BytesText(150 * 1024), "150 KiB");
    EXPECT_EQ(BytesText(uint64_t{3} << 30), "3.00 GiB");
    EXPECT_EQ(DurationText(0s), "just now");
    EXPECT_EQ(DurationText(1s), "1 second");
    EXPECT_EQ(DurationText(59s), "59 seconds");
    EXPECT_EQ(DurationText(60s), "1 minute");
    EXPECT_EQ(DurationText(3h + 5min + 2s), "3 hours 5 minutes");
    EXPECT_EQ(DurationText(std::chrono::hours(49)), "2 days 1 hour");
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace debcache
