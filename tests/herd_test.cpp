// Herds: concurrent misses of one key on one rule share a single fetch from
// the remote. Every client reads the body from the file being written, the
// transfer is paced by the fastest reader, and the key is stored once. A
// request that may not share (a range, credentials, a condition, headers
// the leader did not send) and a first answer that is not stored, or is
// meant for one client, leave each client to a request of its own.
//
// The remote's answers are held at chosen points until the proxy's log or
// the clients show the state a case needs, so the cases do not depend on
// how fast the machine is; every such hold is bounded.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_flight.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * kKiB;
constexpr uint64_t kSize = 64 * kMiB;
// The remote's holds give up after this; a client waits longer for its next
// bytes, so a hold that never ends shows up as the hold's failure.
constexpr std::chrono::milliseconds kHold = testio::kDefaultTimeout;
constexpr std::chrono::milliseconds kIdle = 2 * testio::kDefaultTimeout;
// The throttled remote: 256 KiB pieces with 4 ms between them take about a
// second for kSize.
constexpr uint64_t kPiece = 256 * kKiB;
constexpr std::chrono::milliseconds kGap{4};
// A proxy that kept a slow client's share of a 128 MiB body in memory goes
// well past this.
constexpr long kPeakLimitKiB = 64 * 1024 + kSanitizerSlackKiB;

// 128 MiB that never repeat (xorshift64, one word per 8 bytes), made once.
// Bodies are slices of it, so a piece lost, doubled or taken from another
// offset shows.
std::string_view Data() {
    static const std::string data = [] {
        std::string s(128 * kMiB, '\0');
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (size_t i = 0; i < s.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(s.data() + i, &x, 8);
        }
        return s;
    }();
    return data;
}

size_t countOf(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The first n CPUs this process may run on, as taskset's list; "" if it
// may run on fewer.
std::string FirstCpus(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        --n;
    }
    return n == 0 ? list : "";
}

// ---- the remote's side ----

std::string LengthHead(uint64_t length, std::string_view etag) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.debian.binary-package\r\nETag: \"" + std::string(etag) +
           "\"\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends bytes in kPiece pieces with gap between them; sent (if given) counts
// what went out.
bool SendPieces(UpstreamConn& conn, std::string_view bytes, std::chrono::milliseconds gap,
                std::atomic<uint64_t>* sent = nullptr) {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        if (!conn.send(bytes.substr(at, kPiece))) return false;
        if (sent) *sent += std::min<uint64_t>(kPiece, bytes.size() - at);
        if (gap.count() > 0 && at + kPiece < bytes.size() && !conn.sleepFor(gap)) return false;
    }
    return true;
}

// Holds the answer until ready() (checked every few ms); false if it was
// not within kHold, or the remote stopped.
bool Until(UpstreamConn& conn, const std::function<bool()>& ready) {
    for (auto deadline = testio::After(kHold);;) {
        if (ready()) return true;
        if (testio::Clock::now() >= deadline || !conn.sleepFor(5ms)) return false;
    }
}

// ---- the clients' side ----

struct Ask {
    int port = 0;
    std::string path;
    std::string_view want;  // the body it should get
    HeaderPairs headers = {};
    uint64_t leaveAt = UINT64_MAX;  // drops the connection with this many body bytes
    int receiveBuffer = 0;          // > 0 shrinks the socket's receive buffer
    std::function<bool()> slow = {};  // while it holds, 10 ms pause after every 64 KiB
    std::filesystem::path cacheFile = {};  // the key's file, looked for when the body is all there
};

// One GET on a connection of its own, on a thread of its own from the start.
// The body is compared with `want` as it arrives and never kept.
class Client {
public:
    explicit Client(Ask ask) : ask_(std::move(ask)), thread_([this] {
        result_ = run();
        if (fd_ >= 0) ::close(fd_);
        done_ = true;
    }) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    uint64_t got() const { return got_; }
    bool done() const { return done_; }

    // After join.
    const Result<>& result() const { return result_; }
    int status() const { return status_; }
    std::string header(std::string_view name) const { return testio::FindHeader(headers_, name); }
    bool complete() const { return complete_; }       // the body ended where its framing says
    bool prefixIntact() const { return !mismatch_; }  // every byte so far is right
    bool intact() const { return prefixIntact() && got_ == ask_.want.size(); }
    bool left() const { return left_; }
    // A 200 with the whole body, framed as complete, whose key's file was
    // in place the moment the last byte arrived.
    bool servedWhole() const { return result_ && status_ == 200 && complete_ && intact() && storedAtEnd_; }

    std::string describe() const {
        std::ostringstream out;
        out << "status " << status_ << ", " << got_ << " of " << ask_.want.size() << " bytes"
            << (complete_ ? ", complete" : ", cut off") << (left_ ? ", left" : "");
        if (mismatch_) out << ", first wrong byte at " << *mismatch_;
        if (status_ == 200 && intact() && !storedAtEnd_) out << ", its key not stored when it had every byte";
        if (!result_) out << ", " << result_.error().text;
        return out.str();
    }

private:
    Result<> run();
    Result<bool> readBody(testio::SocketReader& in, const testio::Framing& framing);
    bool take(std::string_view piece);

    Ask ask_;
    int fd_ = -1;
    std::atomic<uint64_t> got_{0};
    std::atomic<bool> done_{false};
    uint64_t nextPause_ = 64 * kKiB;
    Result<> result_;
    int status_ = 0;
    HeaderPairs headers_;
    bool complete_ = false;
    bool left_ = false;
    bool storedAtEnd_ = false;
    std::optional<uint64_t> mismatch_;
    std::thread thread_;  // last: everything above is ready when it starts
};

Result<> Client::run() {
    auto fd = testio::ConnectLoopback(ask_.port, testio::After(kIdle));
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    if (ask_.receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &ask_.receiveBuffer, sizeof ask_.receiveBuffer);
    std::string request = "GET " + ask_.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ask_.port) + "\r\n";
    for (const auto& [name, value] : ask_.headers) request += name + ": " + value + "\r\n";
    if (auto sent = testio::SendAll(fd_, request + "\r\n", kIdle); !sent) return sent;

    testio::SocketReader in(fd_);
    auto head = in.readHead(testio::After(kIdle));
    if (!head) return Wrap("read response head", head.error());
    if (!*head) return Fail("connection closed before a response");
    auto parsed = testio::ParseHead(**head);
    if (!parsed) return Wrap("read response head", parsed.error());
    if (parsed->startLine.size() < 12) return Fail("bad status line: " + parsed->startLine);
    status_ = std::atoi(parsed->startLine.substr(9, 3).c_str());
    headers_ = std::move(parsed->headers);
    if (status_ < 200 || status_ == 204 || status_ == 304) {
        complete_ = true;
        return {};
    }
    auto framing = testio::BodyFraming(headers_, testio::Framing::UntilClose);
    if (!framing) return std::unexpected(framing.error());
    auto ended = readBody(in, *framing);
    if (!ended) return std::unexpected(ended.error());
    complete_ = *ended;
    return {};
}

// True when the body ended where its framing says; false when the
// connection ended first, or the client left.
Result<bool> Client::readBody(testio::SocketReader& in, const testio::Framing& framing) {
    std::string& buf = in.buffered();
    // Hands up to n buffered bytes on; false once the client leaves.
    auto pass = [&](uint64_t n) {
        n = std::min<uint64_t>(n, buf.size());
        bool more = take(std::string_view(buf).substr(0, n));
        buf.erase(0, n);
        return more;
    };
    auto fill = [&] { return in.fill(testio::After(kIdle)); };
    if (framing.kind == testio::Framing::None) return true;
    if (framing.kind != testio::Framing::Chunked) {
        const bool byLength = framing.kind == testio::Framing::Length;
        for (uint64_t left = byLength ? framing.length : UINT64_MAX;;) {
            uint64_t n = std::min<uint64_t>(left, buf.size());
            if (n > 0 && !pass(n)) return false;
            left -= n;
            if (left == 0) return true;
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return !byLength;
        }
    }
    for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return false;
        }
        uint64_t left = std::strtoull(buf.c_str(), nullptr, 16);
        buf.erase(0, eol + 2);
        if (left == 0) return true;  // the last chunk (trailers are of no interest)
        for (;;) {
            uint64_t n = std::min<uint64_t>(left, buf.size());
            if (n > 0 && !pass(n)) return false;
            left -= n;
            if (left == 0) break;
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return false;
        }
        while (buf.size() < 2) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return false;
        }
        if (!buf.starts_with("\r\n")) return Fail("chunk data not followed by CRLF");
        buf.erase(0, 2);
    }
}

bool Client::take(std::string_view piece) {
    const uint64_t at = got_;
    if (!mismatch_) {
        std::string_view want = ask_.want.substr(std::min<uint64_t>(at, ask_.want.size()), piece.size());
        if (want != piece) {
            size_t i = 0;
            while (i < want.size() && want[i] == piece[i]) ++i;
            mismatch_ = at + i;
        }
    }
    got_ = at + piece.size();
    if (got_ == ask_.want.size() && !ask_.cacheFile.empty()) storedAtEnd_ = std::filesystem::exists(ask_.cacheFile);
    for (; got_ >= nextPause_; nextPause_ += 64 * kKiB)
        if (ask_.slow && ask_.slow()) std::this_thread::sleep_for(10ms);
    if (got_ < ask_.leaveAt) return true;
    // Bytes still unread make the close an RST, as from a client that died.
    ::close(fd_);
    fd_ = -1;
    left_ = true;
    return false;
}

// ---- the fixture ----

// debcache in a fresh working directory in front of one fake remote (or two,
// one per rule), and the clients a test starts.
class HerdTest : public ::testing::Test {
protected:
    HerdTest() { clients_.reserve(64); }
    // The remotes stop first, so no handler waits on anything that goes; the
    // clients, whose every wait is bounded, then finish.
    ~HerdTest() override {
        up.stop();
        other.stop();
        for (auto& c : clientList()) c->join();
    }

    void SetUp() override {
        ASSERT_NE(up.port(), 0);
        ASSERT_NE(other.port(), 0);
    }
    void TearDown() override { unmount(); }

    // A tmpfs of its own (options as mount(8) takes them) as the working
    // directory, so that cache/ runs out of room; skips the test where none
    // can be mounted.
    void mountSmall(const std::string& options) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the working directory";
        if (::mount("tmpfs", work.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=0755," + options).c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs (" << options << ") on " << work.path() << ": " << ErrnoText(errno);
        mounted_ = true;
    }
    // The proxy and its clients end, then the tmpfs goes.
    void unmount() {
        for (Client* c : clientList()) c->join();
        running_ = nullptr;
        process_.reset();
        if (mounted_ && ::umount2(work.path().c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << work.path() << ": " << ErrnoText(errno);
        mounted_ = false;
        std::lock_guard lock(mu_);
        clients_.clear();
    }

    // One rule per remote (port(i) is the i-th's listener). With cpus > 0 it
    // runs on that many CPUs of the test's own, and so with that many event
    // loops; the test is skipped on a machine with fewer.
    void startProxy(const std::vector<const FakeUpstream*>& remotes, int cpus = 0) {
        std::string cpuList;
        if (cpus > 0) {
            cpuList = FirstCpus(cpus);
            if (cpuList.empty()) GTEST_SKIP() << "this test may not run on " << cpus << " CPUs";
        }
        // One more port for the metrics, which show the requests in flight
        // (see misses).
        auto started = SpawnOnFreePorts(remotes.size() + 1, [&](const std::vector<int>& ports) {
            std::vector<std::string> args;
            for (size_t i = 0; i < remotes.size(); ++i)
                args.insert(args.end(), {"-rule", "local=127.0.0.1:" + std::to_string(ports[i]) +
                                                      ",remote=" + remotes[i]->hostPort()});
            std::string program;
            if (!cpuList.empty()) {
                args.insert(args.begin(), {"-c", cpuList, DebcacheBinary()});
                program = "/usr/bin/taskset";
            }
            ProcessEnv env{{{"DEBCACHE_METRICS", "127.0.0.1:" + std::to_string(ports.back())}}, {}};
            return DebcacheProcess::Spawn(args, work.path(), env, program);
        });
        ASSERT_TRUE(started) << "debcache did not start: " << started.error().text;
        metricsPort_ = started->ports.back();
        started->ports.pop_back();
        ports_ = std::move(started->ports);
        process_ = std::move(started->process);
        running_ = process_.get();
    }
    void startProxy() { startProxy({&up}); }

    int port(size_t rule = 0) const { return ports_.at(rule); }
    // The access log (read by the remotes' handlers too).
    std::string log() const {
        DebcacheProcess* p = running_.load();
        return p ? p->stdoutText() : "";
    }
    // The misses of path that reached the proxy: those logged (a line is
    // written once its request is done) and those of remote's rule still on
    // their way.
    size_t misses(const FakeUpstream& remote, std::string_view path) const {
        const size_t done = countOf(log(), "GET (cache miss): " + remote.hostPort() + std::string(path) + " -> ");
        const int rulePort = ports_.at(&remote == &other ? 1 : 0);
        return done + RequestsInFlight(metricsPort_, rulePort, "miss");
    }
    // The log from offset from on, once it holds n times needle (or at the
    // time-out, as it is then).
    std::string logOnceItHas(std::string_view needle, size_t n, size_t from = 0) const {
        std::string text;
        for (auto deadline = testio::After(kIdle);; std::this_thread::sleep_for(10ms)) {
            text = log().substr(from);
            if (countOf(text, needle) >= n || testio::Clock::now() >= deadline) return text;
        }
    }

    std::vector<std::string> cacheEntries() const {
        auto names = work.listDir("cache");
        return names ? *names : std::vector<std::string>{"<" + names.error().text + ">"};
    }
    std::string cached(std::string_view path) const {
        auto bytes = work.readFile("cache/" + CacheKey(path));
        return bytes ? *bytes : "<" + bytes.error().text + ">";
    }
    // The requests the remote has seen for path.
    static size_t requestsFor(const FakeUpstream& remote, std::string_view path) {
        size_t n = 0;
        for (const auto& r : remote.requests()) n += r.target == path;
        return n;
    }

    // Every client of the herd on path (all of the clients so far) got a
    // 200 cut off after at most most bytes, right as far as it went; the
    // remote was asked once, each line ends with cause, nothing is stored.
    void expectAllCutOff(const std::string& path, size_t clients, uint64_t most, const std::string& cause) {
        for (const Client* c : clientList()) {
            EXPECT_TRUE(c->result() && c->status() == 200) << c->describe();
            EXPECT_FALSE(c->complete()) << "framed as complete: " << c->describe();
            EXPECT_TRUE(c->prefixIntact()) << c->describe();
            EXPECT_LE(c->got(), most) << c->describe();
        }
        EXPECT_EQ(up.requestCount(), 1u);
        // The halves of concurrent lines interleave: they are counted apart.
        std::string text = logOnceItHas(cause, clients);
        EXPECT_EQ(countOf(text, "GET (cache miss): " + up.hostPort() + path + " -> "), clients) << text;
        EXPECT_EQ(countOf(text, cause), clients) << text;
        EXPECT_EQ(countOf(text, "200\n"), 0u) << text;
        EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
    }

    Client& get(Ask ask) {
        if (ask.port == 0) ask.port = port();
        ask.cacheFile = work.file("cache/" + CacheKey(ask.path));
        std::lock_guard lock(mu_);
        return *clients_.emplace_back(std::make_unique<Client>(std::move(ask)));
    }
    // Every client started so far, for handlers and other clients to watch.
    std::vector<Client*> clientList() const {
        std::lock_guard lock(mu_);
        std::vector<Client*> list;
        for (const auto& c : clients_) list.push_back(c.get());
        return list;
    }
    void joinClients() {
        for (Client* c : clientList()) c->join();
    }
    // Waits, bounded, until pred holds; the caller checks it again.
    static void waitFor(const std::function<bool()>& pred) {
        for (auto deadline = testio::After(kIdle); !pred() && testio::Clock::now() < deadline;)
            std::this_thread::sleep_for(2ms);
    }

    TempDir work;
    std::unique_ptr<DebcacheProcess> process_;
    std::atomic<DebcacheProcess*> running_{nullptr};
    std::vector<int> ports_;
    int metricsPort_ = 0;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Client>> clients_;
    bool mounted_ = false;
    // Declared after everything their handlers use, so they stop first.
    FakeUpstream up;
    FakeUpstream other;
};

// ---- one fetch for the herd ----

struct Loops {
    const char* name;
    int cpus;  // 0: every CPU the test may use
};

void PrintTo(const Loops& loops, std::ostream* os) { *os << loops.name; }

class HerdOverLoopsTest : public HerdTest, public ::testing::WithParamInterface<Loops> {};

TEST_P(HerdOverLoopsTest, ThirtyTwoMissesShareOneUpstreamFetch) {
    constexpr size_t kClients = 32;
    const std::string path = "/pool/main/h/herd/herd_1.0_amd64.deb";
    const std::string_view body = Data().substr(0, kSize);
    up.setHandler([this, path, body](const UpstreamRequest&, UpstreamConn& conn) {
        // Held until every client's miss is in, so all of them overlap the transfer.
        Until(conn, [&] { return misses(up, path) >= kClients; });
        if (conn.send(LengthHead(body.size(), "herd-1"))) SendPieces(conn, body, kGap);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy({&up}, GetParam().cpus));
    if (IsSkipped()) return;

    for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = body});
    joinClients();

    auto clients = clientList();
    for (size_t i = 0; i < kClients; ++i) {
        const Client& c = *clients[i];
        EXPECT_TRUE(c.servedWhole()) << "client " << i << ": " << c.describe();
        EXPECT_EQ(c.header("ETag"), "\"herd-1\"") << "client " << i;
    }
    EXPECT_EQ(up.requestCount(), 1u);
    // The halves of concurrent lines interleave: they are counted apart.
    std::string text = logOnceItHas("200\n", kClients);
    EXPECT_EQ(countOf(text, "GET (cache miss): " + up.hostPort() + path + " -> "), kClients) << text;
    EXPECT_EQ(countOf(text, "200\n"), kClients) << text;
    EXPECT_EQ(countOf(text, "GET ("), kClients) << text;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
    EXPECT_TRUE(cached(path) == body);

    auto hit = HttpGet(port(), path);
    ASSERT_TRUE(hit) << hit.error().text;
    EXPECT_EQ(hit->status, 200);
    EXPECT_TRUE(hit->body == body) << hit->body.size() << " bytes";
    const std::string hitLine = "GET (cache hit): " + up.hostPort() + path + " -> 200\n";
    EXPECT_EQ(countOf(logOnceItHas(hitLine, 1), hitLine), 1u);
    EXPECT_EQ(up.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Herd, HerdOverLoopsTest,
                         ::testing::Values(Loops{"EveryCpu", 0}, Loops{"OneLoop", 1}, Loops{"TwoLoops", 2}),
                         [](const ::testing::TestParamInfo<Loops>& info) { return info.param.name; });

// A client that asks when half the body is in the file gets that half from
// disk at once: the remote holds the rest back until the joiner has it.
TEST_F(HerdTest, JoinerAtHalfwayGetsTheWholeBody) {
    const std::string path = "/pool/main/j/join/join_2.0_all.deb";
    const std::string_view body = Data().substr(0, kSize);
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    up.setHandler([this, body, held, released](const UpstreamRequest&, UpstreamConn& conn) {
        if (!conn.send(LengthHead(body.size(), "join-2")) || !SendPieces(conn, body.substr(0, kSize / 2), kGap))
            return;
        *held = true;
        // All of it but the last byte: a client keeps back the last byte it
        // could send until it is known not to be the body's final one.
        *released = Until(conn, [&] {
            auto clients = clientList();
            return clients.size() == 2 && clients[1]->got() + 1 >= kSize / 2;
        });
        SendPieces(conn, body.substr(kSize / 2), kGap);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    Client& first = get({.path = path, .want = body});
    waitFor([&] { return held->load(); });
    ASSERT_TRUE(*held) << first.describe();
    Client& joiner = get({.path = path, .want = body});
    joinClients();

    EXPECT_TRUE(*released) << "the joiner did not get the first half while the remote held the rest: "
                           << joiner.describe();
    for (const Client* c : {&first, &joiner}) {
        EXPECT_TRUE(c->servedWhole()) << c->describe();
        EXPECT_EQ(c->header("ETag"), "\"join-2\"");
    }
    EXPECT_EQ(up.requestCount(), 1u);
    std::string text = logOnceItHas("200\n", 2);
    EXPECT_EQ(countOf(text, "GET (cache miss): " + up.hostPort() + path + " -> "), 2u) << text;
    EXPECT_EQ(countOf(text, "200\n"), 2u) << text;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
    EXPECT_TRUE(cached(path) == body);
}

// A client that reads slowly beside fast ones, from a remote that sends as
// fast as it can: the fast ones and the transfer go ahead, the slow one
// reads on from the file, and the proxy holds no share of the body for it.
TEST_F(HerdTest, SlowClientBesideFastOnesWithFlatMemory) {
    constexpr size_t kFast = 3;
    const std::string path = "/pool/main/s/slow/slow_3.0_amd64.deb";
    const std::string_view body = Data();  // 128 MiB
    up.setHandler([this, path, body](const UpstreamRequest&, UpstreamConn& conn) {
        Until(conn, [&] { return misses(up, path) >= kFast + 1; });
        if (conn.send(LengthHead(body.size(), "slow-3"))) SendPieces(conn, body, 0ms);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t i = 0; i < kFast; ++i) get({.path = path, .want = body});
    auto fastDone = [fast = clientList()] {
        for (const Client* c : fast)
            if (!c->done()) return false;
        return true;
    };
    // Slow (about 6 MiB/s through a small buffer) until the fast ones are
    // done, or for half a minute at most; then at full speed.
    Client& slow = get({.path = path,
                        .want = body,
                        .receiveBuffer = 64 * kKiB,
                        .slow = [fastDone, until = testio::After(30s)] {
                            return !fastDone() && testio::Clock::now() < until;
                        }});
    waitFor(fastDone);
    const uint64_t slowHadThen = slow.got();
    joinClients();

    for (const Client* c : clientList()) EXPECT_TRUE(c->servedWhole()) << c->describe();
    EXPECT_LT(slowHadThen, body.size() / 2) << "the slow client was not far behind when the fast ones were done";
    EXPECT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
    EXPECT_TRUE(cached(path) == body);
    auto peak = PeakResidentKiB(process_->pid());
    ASSERT_TRUE(peak) << peak.error().text;
    EXPECT_LT(*peak, kPeakLimitKiB) << "proxy peak resident set " << *peak << " KiB";
}

// An answer that is not stored (here a 404 with a long body) streams for
// its own client alone, through memory, since the transfer runs on another
// loop than the client: all of it arrives, at the slow client's pace, in
// bounded memory, and a second client of the same path, which came while
// the first waited for the head, asks the remote on its own.
TEST_F(HerdTest, AnswerNotStoredReachesItsSlowClientWholeWithFlatMemory) {
    const std::string path = "/pool/main/n/nothere/nothere_1.0_all.deb";
    const std::string_view body = Data();  // 128 MiB
    up.setHandler([this, path, body](const UpstreamRequest&, UpstreamConn& conn) {
        // Both clients are in before the first answer's head goes out.
        Until(conn, [&] { return misses(up, path) >= 2; });
        const std::string head =
            "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (conn.send(head)) SendPieces(conn, body, 0ms);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    Client& slow = get({.path = path,
                        .want = body,
                        .receiveBuffer = 64 * kKiB,
                        .slow = [until = testio::After(5s)] { return testio::Clock::now() < until; }});
    Client& other = get({.path = path, .want = body});
    joinClients();

    for (const Client* c : {&slow, &other}) {
        EXPECT_TRUE(c->result() && c->status() == 404 && c->complete() && c->intact()) << c->describe();
    }
    EXPECT_EQ(up.requestCount(), 2u) << "a client joined an answer that was its leader's alone";
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
    auto peak = PeakResidentKiB(process_->pid());
    ASSERT_TRUE(peak) << peak.error().text;
    EXPECT_LT(*peak, kPeakLimitKiB) << "proxy peak resident set " << *peak << " KiB";
}

// Clients that go away mid-body. The first client's request is the one the
// remote answers; it may leave while the others read on. Once all have
// left, the transfer stops and nothing is stored.
TEST_F(HerdTest, ClientsLeavingMidBody) {
    constexpr size_t kClients = 3;
    struct Case {
        const char* name;
        size_t leavers;  // the first this many clients leave after 8 MiB
    };
    const Case cases[] = {{"the first", 1}, {"all", kClients}};
    const std::string_view body = Data().substr(0, kSize);
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(std::string(c.name) + " leave");
        const std::string path = "/pool/main/l/leave/leave" + std::to_string(row) + "_1.0_all.deb";
        struct Remote {
            std::atomic<uint64_t> sent{0};
            std::atomic<bool> ended{false};
            bool whole = false;  // written before ended
        };
        auto remote = std::make_shared<Remote>();
        const size_t base = clientList().size();
        up.setHandler([this, path, body, remote, base, c](const UpstreamRequest&, UpstreamConn& conn) {
            // The rest of the body waits until the leavers have gone.
            remote->whole = Until(conn, [&] { return misses(up, path) >= kClients; }) &&
                            conn.send(LengthHead(body.size(), "leave")) &&
                            SendPieces(conn, body.substr(0, kSize / 2), kGap, &remote->sent) &&
                            Until(conn, [&] {
                                auto clients = clientList();
                                for (size_t i = 0; i < c.leavers; ++i)
                                    if (!clients[base + i]->done()) return false;
                                return true;
                            }) &&
                            SendPieces(conn, body.substr(kSize / 2), kGap, &remote->sent);
            remote->ended = true;
        });
        const size_t logFrom = log().size();

        auto start = [&](size_t i) { get({.path = path, .want = body, .leaveAt = i < c.leavers ? 8 * kMiB : UINT64_MAX}); };
        // The first client's request is in before the others come.
        start(0);
        ASSERT_TRUE(up.waitForRequests(up.requestCount() + 1));
        for (size_t i = 1; i < kClients; ++i) start(i);
        joinClients();
        waitFor([&] { return remote->ended.load(); });

        auto clients = clientList();
        for (size_t i = 0; i < kClients; ++i) {
            const Client& got = *clients[base + i];
            EXPECT_TRUE(got.result() && got.status() == 200 && got.prefixIntact()) << i << ": " << got.describe();
            if (i < c.leavers) {
                EXPECT_TRUE(got.left()) << i << ": " << got.describe();
            } else {
                EXPECT_TRUE(got.servedWhole()) << i << ": " << got.describe();
            }
        }
        EXPECT_EQ(requestsFor(up, path), 1u);
        const size_t stayers = kClients - c.leavers;
        std::string text = logOnceItHas("\n", kClients, logFrom);
        EXPECT_EQ(countOf(text, "GET (cache miss): " + up.hostPort() + path + " -> "), kClients) << text;
        EXPECT_EQ(countOf(text, "failed to copy: "), c.leavers) << text;
        EXPECT_EQ(countOf(text, "200\n"), stayers) << text;
        ASSERT_TRUE(remote->ended) << "the remote is still sending";
        if (stayers > 0) {
            EXPECT_TRUE(remote->whole);
            EXPECT_TRUE(work.exists("cache/" + CacheKey(path)));
            EXPECT_TRUE(cached(path) == body);
        } else {
            EXPECT_FALSE(remote->whole) << "the transfer went on with every client gone";
            EXPECT_LT(remote->sent, body.size());
            EXPECT_FALSE(work.exists("cache/" + CacheKey(path)));
        }
    }
    // Nothing else in the cache, under a temporary name or otherwise.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey("/pool/main/l/leave/leave0_1.0_all.deb")});
}

// The remote cuts the shared transfer off halfway: every client is cut off,
// nothing is stored, and the next request is a miss that fetches anew.
TEST_F(HerdTest, RemoteCutMidBodyCutsEveryClientOff) {
    constexpr size_t kClients = 4;
    const std::string path = "/pool/main/c/cut/cut_1.0_amd64.deb";
    const std::string_view body = Data().substr(0, kSize);
    auto answers = std::make_shared<std::atomic<int>>(0);
    up.setHandler([this, path, body, answers](const UpstreamRequest&, UpstreamConn& conn) {
        if (++*answers > 1) {
            if (conn.send(LengthHead(body.size(), "cut"))) SendPieces(conn, body, 0ms);
            return;
        }
        if (Until(conn, [&] { return misses(up, path) >= kClients; }) && conn.send(LengthHead(body.size(), "cut")) &&
            SendPieces(conn, body.substr(0, kSize / 2), kGap))
            conn.reset();
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = body});
    joinClients();

    expectAllCutOff(path, kClients, kSize / 2, "failed to copy: ");

    Client& again = get({.path = path, .want = body});
    again.join();
    EXPECT_TRUE(again.servedWhole()) << again.describe();
    EXPECT_EQ(up.requestCount(), 2u);
    EXPECT_EQ(countOf(logOnceItHas("200\n", 1), "GET (cache miss): "), kClients + 1);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
}

// The shared transfer brings bytes that their by-hash name disowns: no
// client of the herd gets them whole, nothing is stored, and once the
// mirror is mended the next request stores the right ones.
TEST_F(HerdTest, ByHashBodyThatDoesNotMatchReachesNoClientWhole) {
    constexpr size_t kClients = 4;
    const std::string_view body = Data().substr(0, kSize / 4);
    std::string wrong(body);
    wrong[wrong.size() / 2] ^= 0x20;
    const std::string path = "/debian/dists/stable/main/binary-amd64/by-hash/SHA256/" + HexDigestOf(body);
    auto answers = std::make_shared<std::atomic<int>>(0);
    up.setHandler([this, path, body, &wrong, answers](const UpstreamRequest&, UpstreamConn& conn) {
        if (++*answers > 1) {
            if (conn.send(LengthHead(body.size(), "mended"))) SendPieces(conn, body, 0ms);
            return;
        }
        if (Until(conn, [&] { return misses(up, path) >= kClients; }) && conn.send(LengthHead(body.size(), "wrong")))
            SendPieces(conn, wrong, kGap);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = wrong});
    joinClients();

    expectAllCutOff(path, kClients, body.size() - 1,
                    "failed to copy: sha256 of body is " + HexDigestOf(wrong) + ", by-hash name says " +
                        HexDigestOf(body) + "\n");

    Client& again = get({.path = path, .want = body});
    again.join();
    EXPECT_TRUE(again.servedWhole()) << again.describe();
    EXPECT_EQ(up.requestCount(), 2u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
}

// Clients that take gzip ask at once a mirror that encodes: each gets the
// encoded answer of its own request, and nothing is stored for the plain
// clients to get.
TEST_F(HerdTest, EncodedAnswersAreNeverStored) {
    constexpr size_t kClients = 4;
    const std::string path = "/pool/main/g/gz/notes.txt";
    std::string text;
    for (int i = 0; text.size() < 200 * kKiB; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string encoded = GzipString(text);
    auto answers = std::make_shared<std::atomic<int>>(0);
    up.setHandler([this, path, &encoded, answers](const UpstreamRequest&, UpstreamConn& conn) {
        if (++*answers == 1) Until(conn, [&] { return misses(up, path) >= kClients; });
        conn.respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, encoded);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = encoded, .headers = {{"Accept-Encoding", "gzip"}}});
    joinClients();

    for (const Client* c : clientList()) {
        EXPECT_TRUE(c->result() && c->status() == 200 && c->complete() && c->intact()) << c->describe();
        EXPECT_EQ(c->header("Content-Encoding"), "gzip") << c->describe();
    }
    EXPECT_EQ(requestsFor(up, path), kClients);
    std::string log = logOnceItHas("200\n", kClients);
    EXPECT_EQ(countOf(log, "GET (cache miss): " + up.hostPort() + path + " -> "), kClients) << log;
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

// ---- who goes on their own ----

// Requests that may not share a fetch, made while a herd's transfer is
// under way: each reaches the remote with its own headers and gets the
// remote's own answer, and the herd goes on as before.
TEST_F(HerdTest, RequestsThatMayNotJoinGoUpstreamOnTheirOwn) {
    constexpr size_t kHerd = 2;
    const std::string path = "/pool/main/o/own/own_1.0_amd64.deb";
    const std::string_view body = Data().substr(0, kSize);
    using Field = std::pair<std::string, std::string>;
    struct Case {
        const char* name;
        HeaderPairs headers;  // sent with the request
        Field remoteSees;     // on its request to the remote, and on no other
        int status;
        std::string_view want;
        std::string userinfo = {};  // in the URL of an absolute-form request
    };
    const Field range{"Range", "bytes=100-199"}, auth{"Authorization", "Basic YXB0OnNlY3JldA=="},
        cookie{"Cookie", "session=1"}, since{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"},
        identity{"Accept-Encoding", "identity"};
    const Case cases[] = {
        {"a range", {range}, range, 206, body.substr(100, 100)},
        {"credentials", {auth}, auth, 200, body},
        {"credentials in the URL", {}, {"Authorization", "Basic dTpwdw=="}, 200, body, "u:pw"},
        {"a cookie", {cookie}, cookie, 200, body},
        {"a condition", {since}, since, 304, {}},
        {"another coding", {identity}, identity, 200, body},
    };
    auto held = std::make_shared<std::atomic<bool>>(false);
    up.setHandler([this, path, body, held, rows = std::size(cases)](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.has("Range")) {
            conn.respond(206, {{"Content-Range", "bytes 100-199/" + std::to_string(body.size())}}, body.substr(100, 100));
        } else if (req.has("If-Modified-Since")) {
            conn.respond(304);
        } else if (req.has("Authorization") || req.has("Cookie") || req.header("Accept-Encoding") != "gzip") {
            if (conn.send(LengthHead(body.size(), "own"))) SendPieces(conn, body, 0ms);
        } else {
            // The herd's: a quarter, then the rest once every other request is in.
            if (!Until(conn, [&] { return misses(up, path) >= kHerd; }) ||
                !conn.send(LengthHead(body.size(), "herd")) || !SendPieces(conn, body.substr(0, kSize / 4), kGap))
                return;
            *held = true;
            Until(conn, [&] { return up.requestCount() >= 1 + rows; });
            SendPieces(conn, body.substr(kSize / 4), kGap);
        }
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t i = 0; i < kHerd; ++i) get({.path = path, .want = body});
    waitFor([&] { return held->load(); });
    ASSERT_TRUE(*held);
    for (const Case& c : cases) {
        const std::string target =
            c.userinfo.empty() ? path : "http://" + c.userinfo + "@127.0.0.1:" + std::to_string(port()) + path;
        get({.path = target, .want = c.want, .headers = c.headers});
    }
    joinClients();

    auto clients = clientList();
    for (size_t i = 0; i < kHerd; ++i) {
        const Client& got = *clients[i];
        EXPECT_TRUE(got.servedWhole()) << got.describe();
        EXPECT_EQ(got.header("ETag"), "\"herd\"");
    }
    auto requests = up.requests();
    size_t plain = 0;
    for (const auto& r : requests)
        plain += !r.has("Range") && !r.has("Authorization") && !r.has("Cookie") && !r.has("If-Modified-Since") &&
                 r.header("Accept-Encoding") == "gzip";
    EXPECT_EQ(plain, 1u) << "the herd's own request";
    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        const Client& got = *clients[kHerd + row];
        EXPECT_TRUE(got.result() && got.status() == c.status && got.complete() && got.intact())
            << c.name << ": " << got.describe();
        size_t seen = 0;
        for (const auto& r : requests) seen += r.header(c.remoteSees.first) == c.remoteSees.second;
        EXPECT_EQ(seen, 1u) << c.name << ": requests to the remote with " << c.remoteSees.first << ": "
                            << c.remoteSees.second;
    }
    EXPECT_EQ(requests.size(), 1 + std::size(cases));
    // Whatever else was stored under the key, the partial answer was not.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
    EXPECT_TRUE(cached(path) == body);
}

// A first answer that will not be stored, slow to come: every client that
// waited for it then asks the remote on its own.
TEST_F(HerdTest, FirstAnswerNotStoredLeavesEachWaiterToItsOwnRequest) {
    constexpr size_t kClients = 4;
    struct Case {
        const char* name;
        bool cut;             // the first answer breaks off within its head instead of being a 404
        size_t serverErrors;  // clients answered 500 (the one whose request failed)
    };
    const Case cases[] = {{"404", false, 0}, {"cut within the head", true, 1}};
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const std::string path = "/pool/main/n/none/none" + std::to_string(row) + "_1.0_all.deb";
        auto answers = std::make_shared<std::atomic<int>>(0);
        up.setHandler([this, path, answers, c](const UpstreamRequest&, UpstreamConn& conn) {
            if (++*answers == 1) {
                Until(conn, [&] { return misses(up, path) >= kClients; });
                if (c.cut) {
                    // Some of the head, so the upstream client cannot take the
                    // reset for a kept-alive connection gone stale and retry.
                    conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n");
                    conn.reset();
                    return;
                }
            }
            conn.respond(404, {}, "no such file");
        });
        const size_t logFrom = log().size();
        const size_t base = clientList().size();
        for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = "no such file"});
        joinClients();

        auto clients = clientList();
        size_t notFound = 0, serverErrors = 0;
        for (size_t i = base; i < base + kClients; ++i) {
            const Client& got = *clients[i];
            EXPECT_TRUE(got.result() && got.complete()) << got.describe();
            EXPECT_TRUE(got.status() != 404 || got.intact()) << got.describe();
            notFound += got.status() == 404;
            serverErrors += got.status() == 500;
        }
        EXPECT_EQ(notFound, kClients - c.serverErrors);
        EXPECT_EQ(serverErrors, c.serverErrors);
        EXPECT_EQ(requestsFor(up, path), kClients);
        std::string text = logOnceItHas("\n", kClients, logFrom);
        EXPECT_EQ(countOf(text, "GET (cache miss): " + up.hostPort() + path + " -> "), kClients) << text;
        EXPECT_EQ(countOf(text, "404\n"), kClients - c.serverErrors) << text;
    }
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

// A client joins a herd only when the remote could not tell its request
// from the leader's: apt's versions differ in User-Agent alone and share,
// while a header of another client's own (from which the remote might set a
// cookie, say) makes a request of its own.
TEST_F(HerdTest, JoinersWithOtherHeadersAskOnTheirOwn) {
    const std::string path = "/pool/main/u/user/user_1.0_all.deb";
    const std::string_view alices = Data().substr(0, kMiB), bobs = Data().substr(kMiB, kMiB);
    up.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.header("X-User") == "bob") {
            conn.respond(200, {{"ETag", "\"bob\""}}, bobs);
            return;
        }
        // Alice's answer waits until every client is in. A client is
        // logged a moment before it joins its herd; on a loaded machine
        // that moment can outlast a 1 MiB answer on loopback, so the answer
        // waits a little longer than the log line.
        if (Until(conn, [&] { return misses(up, path) >= 3; }) && conn.sleepFor(200ms))
            conn.respond(200, {{"ETag", "\"alice\""}}, alices);
    });
    ASSERT_NO_FATAL_FAILURE(startProxy());

    get({.path = path, .want = alices, .headers = {{"User-Agent", "Debian APT-HTTP/1.3 (2.6.1)"}, {"X-User", "alice"}}});
    ASSERT_TRUE(up.waitForRequests(1));
    get({.path = path, .want = alices, .headers = {{"User-Agent", "Debian APT-HTTP/1.3 (2.7.3)"}, {"X-User", "alice"}}});
    get({.path = path, .want = bobs, .headers = {{"User-Agent", "Debian APT-HTTP/1.3 (2.6.1)"}, {"X-User", "bob"}}});
    joinClients();

    auto clients = clientList();
    const char* etags[] = {"\"alice\"", "\"alice\"", "\"bob\""};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(clients[i]->result() && clients[i]->status() == 200 && clients[i]->intact())
            << i << ": " << clients[i]->describe();
        EXPECT_EQ(clients[i]->header("ETag"), etags[i]) << i;
    }
    auto requests = up.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("X-User"), "alice");
    EXPECT_EQ(requests[1].header("X-User"), "bob");
}

// An answer meant for one client (one that sets a cookie, is private or not
// to be stored, or varies on more than the encoding) is never shared, and
// never stored: every client that waited for it asks the remote on its own
// and gets its own answer, and none of them leaves it in the cache.
TEST_F(HerdTest, AnswersForOneClientAreNeverShared) {
    constexpr size_t kClients = 3;
    const std::string_view body = Data().substr(0, 256 * kKiB);
    struct Case {
        const char* name;
        std::pair<std::string, std::string> header;
    };
    const Case cases[] = {
        {"a cookie", {"Set-Cookie", "session=alice"}},
        {"private", {"Cache-Control", "private"}},
        {"private for a field", {"Cache-Control", "max-age=60, private=\"Set-Cookie\""}},
        {"no-store", {"Cache-Control", "no-store"}},
        {"varies on the language", {"Vary", "Accept-Language"}},
    };
    ASSERT_NO_FATAL_FAILURE(startProxy());

    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const std::string path = "/pool/main/o/own/own" + std::to_string(row) + "_1.0_all.deb";
        auto answers = std::make_shared<std::atomic<int>>(0);
        up.setHandler([this, path, answers, c, body](const UpstreamRequest&, UpstreamConn& conn) {
            const int n = ++*answers;
            if (n == 1 && !Until(conn, [&] { return misses(up, path) >= kClients; })) return;
            conn.respond(200, {c.header, {"ETag", "\"" + std::to_string(n) + "\""}}, body);
        });
        const size_t base = clientList().size();
        for (size_t i = 0; i < kClients; ++i) get({.path = path, .want = body});
        joinClients();

        auto clients = clientList();
        std::vector<std::string> etags;
        for (size_t i = base; i < base + kClients; ++i) {
            const Client& got = *clients[i];
            EXPECT_TRUE(got.result() && got.status() == 200 && got.complete() && got.intact()) << got.describe();
            etags.push_back(got.header("ETag"));
        }
        std::sort(etags.begin(), etags.end());
        EXPECT_EQ(etags, (std::vector<std::string>{"\"1\"", "\"2\"", "\"3\""}));
        EXPECT_EQ(requestsFor(up, path), kClients);
        EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
    }
}

// Two rules with different remotes, the same path on both, both herds under
// way at once: each remote is asked once, and each rule's clients get their
// own remote's body.
TEST_F(HerdTest, HerdsArePerRule) {
    constexpr size_t kPerRule = 4;
    const std::string path = "/pool/main/r/rule/rule_1.0_amd64.deb";
    struct Rule {
        FakeUpstream* remote;
        std::string_view body;
        const char* etag;
    };
    const Rule rules[] = {{&up, Data().substr(0, kSize), "first"}, {&other, Data().substr(kMiB + 3, kSize), "second"}};
    for (const Rule& r : rules) {
        r.remote->setHandler([this, path, r](const UpstreamRequest&, UpstreamConn& conn) {
            Until(conn, [&] { return misses(up, path) + misses(other, path) >= 2 * kPerRule; });
            if (conn.send(LengthHead(r.body.size(), r.etag))) SendPieces(conn, r.body, kGap);
        });
    }
    ASSERT_NO_FATAL_FAILURE(startProxy({&up, &other}));

    for (size_t i = 0; i < kPerRule; ++i)
        for (size_t rule = 0; rule < 2; ++rule) get({.port = port(rule), .path = path, .want = rules[rule].body});
    joinClients();

    auto clients = clientList();
    for (size_t i = 0; i < clients.size(); ++i) {
        const Rule& r = rules[i % 2];
        EXPECT_TRUE(clients[i]->servedWhole()) << "rule " << i % 2 << ": " << clients[i]->describe();
        EXPECT_EQ(clients[i]->header("ETag"), "\"" + std::string(r.etag) + "\"");
    }
    EXPECT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(other.requestCount(), 1u);
    // Both rules store under the one key of the path; either body may be the one kept.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{CacheKey(path)});
    const std::string stored = cached(path);
    EXPECT_TRUE(stored == rules[0].body || stored == rules[1].body) << stored.size() << " bytes";
}

// ---- a full disk ----

// The disk (or its inodes) runs out while a miss is stored: every client
// still gets the whole body, byte for byte, a slow one included, from one
// upstream fetch and in bounded memory; nothing is stored, no partial file
// stays, and each line ends "not stored: " and the cause.
TEST_F(HerdTest, FullDiskNeverCutsAClientWithFlatMemory) {
    struct Case {
        const char* name;
        const char* tmpfs;
        size_t clients;
        HeaderPairs headers;  // a condition: a relay of its own, no herd
        const char* cause;    // how each line ends
    };
    const Case cases[] = {
        {"a herd, the disk fills mid-body", "size=4m", 3, {}, "no space left on device\n"},
        {"a herd, no inode for the file", "size=64m,nr_inodes=2", 3, {}, "no space left on device\n"},
        {"a client alone, the disk fills mid-body", "size=4m", 1, {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}},
         "no space left on device\n"},
    };
    const std::string path = "/pool/main/f/full/full_1.0_amd64.deb";
    // Longer than the memory ceiling: a fill that kept the slow client's
    // share in memory goes past it.
    const std::string_view body = Data().substr(0, 96 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(mountSmall(c.tmpfs));
        up.clearRequests();
        up.setHandler([this, path, body, n = c.clients](const UpstreamRequest&, UpstreamConn& conn) {
            Until(conn, [&] { return misses(up, path) >= n; });
            if (conn.send(LengthHead(body.size(), "full"))) SendPieces(conn, body, 0ms);
        });
        ASSERT_NO_FATAL_FAILURE(startProxy());
        for (size_t i = 0; i + 1 < c.clients; ++i) get({.path = path, .want = body, .headers = c.headers});
        // The last one reads slowly for a while: the others wait for it once
        // the disk takes no more.
        get({.path = path,
             .want = body,
             .headers = c.headers,
             .receiveBuffer = 64 * kKiB,
             .slow = [until = testio::After(3s)] { return testio::Clock::now() < until; }});
        joinClients();

        for (const Client* client : clientList())
            EXPECT_TRUE(client->result() && client->status() == 200 && client->complete() && client->intact())
                << client->describe();
        EXPECT_EQ(up.requestCount(), 1u);
        const std::string text = logOnceItHas(c.cause, c.clients);
        EXPECT_EQ(countOf(text, "not stored: "), c.clients) << text;
        EXPECT_EQ(countOf(text, c.cause), c.clients) << text;
        EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
        auto peak = PeakResidentKiB(process_->pid());
        ASSERT_TRUE(peak) << peak.error().text;
        EXPECT_LT(*peak, kPeakLimitKiB) << "proxy peak resident set " << *peak << " KiB";
        unmount();
    }
}

}  // namespace
}  // namespace debcache
