// Request heads within bounds: the budget that unfinished heads share (the
// largest shed first), the time limit of a head, the settings that set them,
// and a flood of a thousand unfinished 1 MiB heads against the memory the
// process may take meanwhile.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/settings.hpp"
#include "proxy/http/head_budget.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// ------------------------------------------------------------ the budget itself

TEST(HeadBudget, TheLargestIsShedFirstAndTheBudgetIsNeverPassed) {
    boost::asio::io_context ioc;
    HeadBudget budget(100);
    std::vector<std::string> interrupted;
    auto share = [&](std::string name) {
        auto s = std::make_shared<HeadBudget::Share>(ioc.get_executor());
        s->interrupt = [&interrupted, name] { interrupted.push_back(name); };
        return s;
    };
    auto a = share("a"), b = share("b"), c = share("c");

    EXPECT_TRUE(budget.Grow(*a, 50));
    EXPECT_TRUE(budget.Grow(*b, 30));
    EXPECT_TRUE(budget.Grow(*b, 20)) << "a share never shrinks by Grow";
    EXPECT_EQ(budget.Used(), 80u);
    // c would pass the budget: a, the largest, makes room.
    EXPECT_TRUE(budget.Grow(*c, 40));
    EXPECT_EQ(budget.Used(), 70u);
    EXPECT_TRUE(a->shed);
    ioc.run();
    EXPECT_EQ(interrupted, std::vector<std::string>{"a"}) << "interrupted on its own loop";
    EXPECT_FALSE(budget.Grow(*a, 10)) << "a shed share takes nothing more";

    // Now c would be the largest: refused, and nothing changes.
    EXPECT_FALSE(budget.Grow(*c, 80));
    EXPECT_EQ(budget.Used(), 70u);
    EXPECT_FALSE(b->shed);
    EXPECT_FALSE(c->shed);

    budget.Release(*b);
    EXPECT_EQ(budget.Used(), 40u);
    EXPECT_TRUE(budget.Grow(*c, 100));
    EXPECT_EQ(budget.Used(), 100u);
    budget.Release(*c);
    budget.Release(*c);
    EXPECT_EQ(budget.Used(), 0u);
}

// ------------------------------------------------------------ settings

TEST(HeadSettings, Sizes) {
    struct SizeCase {
        const char* text;
        uint64_t want;  // 0: refused
    };
    for (const SizeCase& c : {SizeCase{"65536", 65536}, {"512K", 512 << 10}, {"512k", 512 << 10},
                              {"64M", 64u << 20}, {"64MiB", 64u << 20}, {"1G", 1u << 30}, {"2GB", 2ull << 30},
                              {"0", 0}, {"0M", 0}, {"", 0}, {"M", 0}, {"-1", 0}, {"1.5M", 0}, {"64 M", 0},
                              {"64T", 64ull << 40}, {"3m", 3u << 20}, {"2g", 2ull << 30}, {"1t", 1ull << 40}, {"1P", 0}, {"99999999999999999999", 0}, {"17179869184G", 0}}) {
        auto got = ParseSize(c.text);
        if (c.want == 0)
            EXPECT_FALSE(got) << c.text;
        else
            EXPECT_EQ(got.value_or(0), c.want) << c.text;
    }
}

TEST(HeadSettings, BadValuesEndStartUpWithStatus2) {
    struct Case {
        const char* name;
        const char* value;
        const char* want;
    };
    for (const Case& c :
         {Case{"DEBCACHE_HEAD_BUDGET", "lots",
               "panic: DEBCACHE_HEAD_BUDGET: invalid size \"lots\"\n"},
          Case{"DEBCACHE_HEAD_BUDGET", "0", "panic: DEBCACHE_HEAD_BUDGET: size must be positive\n"},
          Case{"DEBCACHE_HEAD_TIMEOUT", "1 minute",
               "panic: DEBCACHE_HEAD_TIMEOUT: invalid duration \"1 minute\"\n"},
          Case{"DEBCACHE_HEAD_TIMEOUT", "0s", "panic: DEBCACHE_HEAD_TIMEOUT: duration must be positive\n"}}) {
        TempDir dir;
        auto proc = DebcacheProcess::Spawn({"-rule", "local=127.0.0.1:0,remote=127.0.0.1:9"}, dir.path(),
                                           ProcessEnv{{{c.name, c.value}}, {}});
        ASSERT_TRUE(proc) << proc.error().text;
        auto status = (*proc)->waitExit(kWait);
        ASSERT_TRUE(status) << c.value;
        EXPECT_EQ(*status, (ExitStatus{true, 2, 0})) << c.value;
        EXPECT_EQ((*proc)->stderrText(), c.want);
    }
}

// ------------------------------------------------------------ the program

// A head of exactly bytes that has not ended: a request line, Host, and one
// long header line cut off.
std::string unfinishedHead(size_t bytes) {
    std::string head = "GET /pool/a.deb HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    head.resize(bytes, 'p');
    return head;
}

// The send and receive queues of the TCP socket from local port to remote
// port, from the kernel's table ("sl local rem st tx_queue:rx_queue ...").
std::pair<long, long> tcpQueues(int localPort, int remotePort) {
    std::ifstream table("/proc/net/tcp");
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(localPort));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(remotePort));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sl, l, r, st, queues;
        f >> sl >> l >> r >> st >> queues;
        if (l == local && r == remote)
            return {std::stol(queues.substr(0, 8), nullptr, 16), std::stol(queues.substr(9), nullptr, 16)};
    }
    return {-1, -1};
}

int localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

class HeadLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { up.serveFiles({{"/pool/a.deb", "a package"}}); }

    void start(ProcessEnv env = {}) {
        auto started = StartProxy(work, up.port(), {}, env);
        ASSERT_TRUE(started) << started.error().text;
        proxy = std::move(*started);
    }

    // Sends bytes and waits until the program has read every one of them.
    void sendAndWaitRead(RawClient& c, std::string_view bytes) {
        ASSERT_TRUE(c.send(bytes, kWait));
        const int port = localPort(c.fd());
        for (auto deadline = testio::After(kWait); testio::Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            if (tcpQueues(port, proxy.port).first == 0 && tcpQueues(proxy.port, port).second == 0) return;
        FAIL() << "the program did not read what was sent";
    }

    void expectServed(RawClient& c) {
        ASSERT_TRUE(c.send("\r\n\r\n"));
        auto r = c.readResponse(false, kWait);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "a package");
    }

    void expectRefused(RawClient& c, int status) {
        auto r = c.readResponse(false, kWait);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, status);
        EXPECT_TRUE(c.isClosedByPeer(kWait));
    }

    FakeUpstream up;
    TempDir work;
    RunningProxy proxy;
};

// Heads whose buffers are charged 1 MiB, 256 KiB, 256 KiB and 512 KiB
// against a budget of 1.75 MiB: the last one's growth sheds the first (the
// largest), and a fifth that would be the largest is refused itself. The
// others go on to be served, and so is a client with a head of the usual size.
TEST_F(HeadLimitsTest, HeadsThatWouldPassTheBudgetShedTheLargest) {
    ASSERT_NO_FATAL_FAILURE(start(ProcessEnv{{{"DEBCACHE_HEAD_BUDGET", "1792K"}}, {}}));
    std::vector<RawClient> c;
    for (int i = 0; i < 5; ++i) {
        auto conn = RawClient::Connect(proxy.port);
        ASSERT_TRUE(conn) << conn.error().text;
        c.push_back(std::move(*conn));
    }
    ASSERT_NO_FATAL_FAILURE(sendAndWaitRead(c[0], unfinishedHead(900 << 10)));
    ASSERT_NO_FATAL_FAILURE(sendAndWaitRead(c[1], unfinishedHead(200 << 10)));
    ASSERT_NO_FATAL_FAILURE(sendAndWaitRead(c[2], unfinishedHead(200 << 10)));
    ASSERT_NO_FATAL_FAILURE(sendAndWaitRead(c[3], unfinishedHead(400 << 10)));
    ASSERT_NO_FATAL_FAILURE(expectRefused(c[0], 431));
    ASSERT_TRUE(c[4].send(unfinishedHead(1000 << 10)));
    ASSERT_NO_FATAL_FAILURE(expectRefused(c[4], 431));

    auto usual = HttpGet(proxy.port, "/pool/a.deb");
    ASSERT_TRUE(usual) << usual.error().text;
    EXPECT_EQ(usual->status, 200);
    for (int i : {1, 2, 3}) {
        SCOPED_TRACE("client " + std::to_string(i));
        expectServed(c[i]);
    }
    // The budget was given back: a head as large as the first fits now.
    auto again = RawClient::Connect(proxy.port);
    ASSERT_TRUE(again);
    ASSERT_NO_FATAL_FAILURE(sendAndWaitRead(*again, unfinishedHead(900 << 10)));
    expectServed(*again);
}

// A head not done within the time limit (from its first byte) gets 408 and
// is closed; one that ends in time is served, and a connection that has sent
// nothing yet, or is idle between requests, is not timed at all.
TEST_F(HeadLimitsTest, HeadsNotDoneInTimeAreClosed) {
    ASSERT_NO_FATAL_FAILURE(start(ProcessEnv{{{"DEBCACHE_HEAD_TIMEOUT", "2s"}}, {}}));
    auto silent = RawClient::Connect(proxy.port);
    auto idle = RawClient::Connect(proxy.port);
    auto slow = RawClient::Connect(proxy.port);
    auto inTime = RawClient::Connect(proxy.port);
    ASSERT_TRUE(silent && idle && slow && inTime);
    ASSERT_TRUE(idle->send("GET /pool/a.deb HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle->readResponse(false, kWait));

    const auto began = testio::Clock::now();
    ASSERT_TRUE(slow->send("GET /pool/a.deb HTTP/1.1\r\nHo"));
    for (std::string_view piece : {"GET /pool/a.deb HT", "TP/1.1\r\nHost:", " x\r\n"}) {
        ASSERT_TRUE(inTime->send(piece));
        std::this_thread::sleep_for(200ms);
    }
    expectServed(*inTime);

    auto r = slow->readResponse(false, kWait);
    const auto waited = testio::Clock::now() - began;
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, "408 Request Timeout");
    EXPECT_TRUE(slow->isClosedByPeer(kWait));
    EXPECT_GE(waited, 1900ms);

    std::this_thread::sleep_for(500ms);  // past the limit for all of them
    for (RawClient* c : {&*silent, &*idle}) {
        ASSERT_TRUE(c->send("GET /pool/a.deb HTTP/1.1\r\nHost: x\r\n"));
        expectServed(*c);
    }
}

// A thousand connections, each sending an unfinished head of 1 MiB, against
// the default budget: the process stays under 256 MiB resident, and a client
// with a usual request on a new connection is answered within 2 s meanwhile.
TEST(HeadFlood, ThousandUnfinishedMiBHeadsWithFlatMemory) {
    constexpr size_t kFlood = 1000;
    constexpr size_t kHeadBytes = 1 << 20;
    constexpr long kCeilingKiB = 256 * 1024;
    auto limit = RaiseOpenFileLimit(4096, kFlood + 500);
    if (!limit) GTEST_SKIP() << limit.error().text;

    FakeUpstream up;
    up.serveFiles({{"/pool/a.deb", "a package"}});
    TempDir work;
    auto started = StartProxy(work, up.port());
    ASSERT_TRUE(started) << started.error().text;
    RunningProxy proxy = std::move(*started);
    auto warm = HttpGet(proxy.port, "/pool/a.deb");
    ASSERT_TRUE(warm && warm->status == 200);

    std::vector<RawClient> flood;
    for (size_t i = 0; i < kFlood; ++i) {
        auto c = RawClient::Connect(proxy.port);
        ASSERT_TRUE(c) << "connection " << i << ": " << c.error().text;
        ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
        flood.push_back(std::move(*c));
    }

    // Usual clients, one after another for as long as the flood goes on.
    std::atomic<bool> flooding{true};
    std::atomic<size_t> probes{0}, late{0};
    std::string lateWhy;
    std::thread prober([&] {
        while (flooding) {
            const auto t0 = testio::Clock::now();
            auto r = HttpGet(proxy.port, "/pool/a.deb", {}, 2s);
            ++probes;
            if (!r || r->status != 200 || testio::Clock::now() - t0 > 2s) {
                if (late++ == 0) lateWhy = r ? "status " + std::to_string(r->status) : r.error().text;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    const std::string head = unfinishedHead(kHeadBytes);
    std::vector<size_t> sent(kFlood, 0);
    std::vector<bool> done(kFlood, false);
    size_t open = kFlood, cut = 0;
    for (auto deadline = testio::After(120s); open > 0 && testio::Clock::now() < deadline;) {
        std::vector<pollfd> polls;
        std::vector<size_t> which;
        for (size_t i = 0; i < kFlood; ++i)
            if (!done[i]) {
                polls.push_back({flood[i].fd(), POLLOUT, 0});
                which.push_back(i);
            }
        if (::poll(polls.data(), polls.size(), 100) < 0) break;
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0) continue;
            const size_t i = which[k];
            ssize_t n = ::send(flood[i].fd(), head.data() + sent[i], head.size() - sent[i], MSG_NOSIGNAL);
            if (n > 0) sent[i] += static_cast<size_t>(n);
            const bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
            if (failed || sent[i] == head.size()) {
                done[i] = true;
                --open;
                cut += failed;
            }
        }
    }
    // The heads that are held stay held a little longer, with the probes.
    std::this_thread::sleep_for(1s);
    flooding = false;
    prober.join();

    // The kernel's buffers take a head whole whether the program reads it or
    // not; the answers tell which heads it refused.
    size_t refused = 0;
    for (auto& c : flood) {
        char buf[512];
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        refused += n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 431 ");
    }

    auto peak = PeakResidentKiB(proxy.process->pid());
    ASSERT_TRUE(peak) << peak.error().text;
    std::cout << "head flood: " << kFlood << " connections of " << kHeadBytes << " bytes each, " << refused
              << " refused with 431, " << cut << " cut off while sending, " << open
              << " still sending; proxy peak RSS " << *peak << " KiB; " << probes << " usual requests, " << late
              << " late or failed\n";
    RecordProperty("proxy_peak_rss_kib", static_cast<int>(*peak));
    EXPECT_EQ(open, 0u) << "sends still blocked at the deadline";
    EXPECT_LT(*peak, kCeilingKiB + kSanitizerSlackKiB);
    EXPECT_GT(probes, 0u);
    EXPECT_EQ(late, 0u) << "first: " << lateWhy;
    EXPECT_GT(refused, 0u) << "the budget of 64 MiB holds no thousand heads of 1 MiB";
    EXPECT_TRUE(proxy.process->alive());
}

}  // namespace
}  // namespace debcache
