// The access log off the event loops: LogWriter in-process against pipes that
// are read, stalled or closed, and the program with its standard output on a
// pipe that nobody reads, or whose reader has gone, while hits go on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/log_writer.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        } else {
            ADD_FAILURE() << "pipe: " << ErrnoText(errno);
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Everything until every writer has closed its end, or kWait.
    std::string drain() {
        std::string all;
        const auto deadline = testio::After(kWait);
        char buf[65536];
        while (testio::Clock::now() < deadline) {
            pollfd p{read, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(read, buf, sizeof buf);
            if (n > 0) all.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
        return all;
    }
};

// What a LogWriter said of itself, in order.
class Notes {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view note) {
            std::lock_guard lk(mu_);
            notes_.emplace_back(note);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu_);
        return notes_;
    }
    bool waitFor(std::string_view needle) {
        for (auto deadline = testio::After(kWait); testio::Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            for (const auto& n : all())
                if (n.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> notes_;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Runs f on a thread of its own and says whether it returned within kWait:
// a write that blocks shows as a time-out here, not as a hung test.
template <class F>
bool returnsInTime(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after " << kWait.count() << " s";
        done.wait();  // the test cannot go on with the writer's state in use
        return false;
    }
    return true;
}

// ------------------------------------------------------------ LogWriter

// Texts of several threads at once come whole, each thread's in the order
// it wrote them, and none is lost while the reader keeps up (all of them
// fit in the queue, however the threads and the reader are scheduled).
TEST(LogWriter, TextsOfManyThreadsComeWholeAndInOrder) {
    constexpr int kThreads = 8, kLines = 1000;
    Pipe pipe;
    std::string got;
    std::thread reader([&] { got = pipe.drain(); });
    {
        Notes notes;
        LogWriter log(pipe.write, "the pipe", notes.sink(), {});
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log.Write("GET (cache hit): mirror/t" + std::to_string(t) + "/" + std::string(i % 97, 'x') +
                              " -> " + std::to_string(i) + "\n");
            });
        for (auto& w : writers) w.join();
        EXPECT_TRUE(log.Flush(kWait));
        EXPECT_EQ(log.Dropped(), 0u);
        EXPECT_TRUE(notes.all().empty());
    }
    pipe.closeWrite();
    reader.join();

    std::map<int, int> next;
    const std::regex line(R"(GET \(cache hit\): mirror/t(\d)/x* -> (\d+))");
    for (const auto& l : splitLines(got)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Threads that take turns, each writing once its turn came, as loops do
// with the requests of a client that waits for each answer: the lines come
// in the order of the turns, though each thread has a queue of its own.
TEST(LogWriter, AWriteAfterAnotherReturnedComesAfterIt) {
    constexpr int kThreads = 4, kLines = 4000;
    Pipe pipe;
    std::string got;
    std::thread reader([&] { got = pipe.drain(); });
    {
        Notes notes;
        // No pause between batches: the log's thread takes the queues while
        // the turns go on.
        LogWriter log(pipe.write, "the pipe", notes.sink(), LogWriter::Options{.gather = std::chrono::microseconds(0)});
        std::atomic<int> turn{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = t; i < kLines; i += kThreads) {
                    while (turn.load() != i) std::this_thread::yield();
                    log.Write("turn " + std::to_string(i) + "\n");
                    turn.store(i + 1);
                }
            });
        for (auto& w : writers) w.join();
        EXPECT_TRUE(log.Flush(kWait));
        EXPECT_EQ(log.Dropped(), 0u);
    }
    pipe.closeWrite();
    reader.join();
    const auto lines = splitLines(got);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "turn " + std::to_string(i));
}

// A reader that stops reading: writes go on without waiting, what does not
// fit is dropped and counted, and once the reader reads again the lines
// queued come out whole, followed by a note of how many were dropped. Also
// with a descriptor that someone made non-blocking, where the kernel says
// EAGAIN instead of blocking.
TEST(LogWriter, StalledReaderCostsLinesNotTime) {
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
        constexpr int kLines = 20000;
        Pipe pipe;
        if (nonBlocking) ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
        Notes notes;
        auto log = std::make_unique<LogWriter>(pipe.write, "the pipe", notes.sink(),
                                               LogWriter::Options{.capacity = 16 * 1024});
        ASSERT_TRUE(returnsInTime([&] {
            for (int i = 0; i < kLines; ++i) log->Write("line " + std::to_string(i) + " of a stalled reader\n");
        }));
        const uint64_t dropped = log->Dropped();
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, static_cast<uint64_t>(kLines));

        std::string got;
        std::thread reader([&] { got = pipe.drain(); });
        EXPECT_TRUE(log->Flush(kWait));
        EXPECT_TRUE(notes.waitFor("dropped"));
        log.reset();
        pipe.closeWrite();
        reader.join();

        const auto lines = splitLines(got);
        EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kLines));
        int last = -1;
        for (const auto& l : lines) {
            std::smatch m;
            static const std::regex want(R"(line (\d+) of a stalled reader)");
            ASSERT_TRUE(std::regex_match(l, m, want)) << l;
            EXPECT_GT(std::stoi(m[1]), last);
            last = std::stoi(m[1]);
        }
        // A note after each write that went through with lines dropped
        // before it: while the pipe still had room, that may be more than one.
        uint64_t noted = 0;
        for (const auto& n : notes.all()) {
            std::smatch m;
            static const std::regex want(R"(log: (\d+) lines? dropped while the pipe could not take them)");
            ASSERT_TRUE(std::regex_match(n, m, want)) << n;
            noted += std::stoull(m[1]);
        }
        EXPECT_EQ(noted, dropped);
    }
}

// A reader that has gone (EPIPE) or a descriptor that is not open (EBADF)
// ends the logging and nothing else: the test process keeps SIGPIPE's
// default action, which would end it if the writer raised the signal.
TEST(LogWriter, GoneReaderEndsTheLogOnly) {
    struct Case {
        const char* name;
        bool closed;  // the descriptor is not open at all
        const char* why;
    };
    for (const Case& c : {Case{"reader closed its end", false, "broken pipe"},
                          Case{"descriptor not open", true, "bad file descriptor"}}) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.closeRead();
        Notes notes;
        LogWriter log(c.closed ? -1 : pipe.write, "the pipe", notes.sink(), {});
        log.Write("first\n");
        EXPECT_TRUE(log.Flush(kWait));
        ASSERT_TRUE(notes.waitFor("nothing more is logged"));
        for (int i = 0; i < 1000; ++i) log.Write("later\n");
        EXPECT_TRUE(log.Flush(kWait));
        EXPECT_EQ(log.Dropped(), 1001u);
        EXPECT_EQ(notes.all(), std::vector<std::string>{std::string("log: write the pipe: ") + c.why +
                                                        "; nothing more is logged until restart"});
    }
}

// ------------------------------------------------------------ the program

class AccessLogTest : public ::testing::Test {
protected:
    // Lines of some 250 bytes: a few thousand of them pass what the pipe
    // and the queue hold.
    const std::string path = "/pool/" + std::string(200, 'p') + ".deb";

    void SetUp() override { up.serveFiles({{path, "a package"}}); }

    // debcache with its standard output on out and its metrics on a port.
    void start(int out) {
        auto started = SpawnOnFreePorts(2, [&](const std::vector<int>& ports) {
            ProcessEnv env{{{"DEBCACHE_METRICS", "127.0.0.1:" + std::to_string(ports[1])}}, {}, out};
            return DebcacheProcess::Spawn(
                {"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) + ",remote=" + up.hostPort()}, work.path(),
                env);
        });
        ASSERT_TRUE(started) << started.error().text;
        proxy = RunningProxy{std::move(started->process), started->ports[0]};
        metricsPort = started->ports[1];
    }

    // Hits of path on connections kept alive, several at once; returns
    // how many were answered 200 with the body.
    size_t hits(size_t count, size_t connections = 8) {
        std::atomic<size_t> ok{0};
        std::vector<std::thread> clients;
        for (size_t c = 0; c < connections; ++c)
            clients.emplace_back([&, c] {
                auto conn = RawClient::Connect(proxy.port);
                if (!conn) return;
                for (size_t i = c; i < count; i += connections) {
                    if (!conn->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
                    auto r = conn->readResponse(false, kWait);
                    if (!r) return;
                    if (r->status == 200 && r->body == "a package") ++ok;
                }
            });
        for (auto& t : clients) t.join();
        return ok;
    }

    double droppedMetric() {
        auto got = HttpGet(metricsPort, "/metrics");
        if (!got) return -1;
        std::smatch m;
        static const std::regex sample(R"(\ndebcache_log_lines_dropped_total (\d+)\n)");
        return std::regex_search(got->body, m, sample) ? std::stod(m[1]) : -1;
    }

    FakeUpstream up;
    TempDir work;
    RunningProxy proxy;
    int metricsPort = 0;
};

// Nobody reads standard output while thousands of hits go on: every one is
// answered, the lines that did not fit are counted, and once the pipe is
// read the lines queued come out and standard error says how many were
// dropped, as many as the metric counts.
TEST_F(AccessLogTest, StdoutPipeThatNobodyReadsHoldsUpNoHit) {
    constexpr size_t kHits = 6000;
    Pipe pipe;
    ASSERT_NO_FATAL_FAILURE(start(pipe.write));
    pipe.closeWrite();  // the child has its own

    EXPECT_EQ(hits(1, 1), 1u);  // the miss that stores it
    EXPECT_EQ(hits(kHits), kHits);
    const double dropped = droppedMetric();
    EXPECT_GT(dropped, 0) << "the pipe holds 64 KiB and the queue 1 MiB, which " << kHits
                          << " lines must pass";

    std::string got;
    std::thread reader([&] { got = pipe.drain(); });
    const bool said = proxy.process->waitForStderr("could not take them", kWait);
    proxy.process->kill();
    reader.join();
    ASSERT_TRUE(said) << proxy.process->stderrText();
    const std::string err = proxy.process->stderrText();
    const std::regex note(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: (\d+) lines? dropped while standard output could )"
                          R"(not take them\n)");
    double noted = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), note), end; it != end; ++it) noted += std::stod((*it)[1]);
    EXPECT_EQ(noted, dropped) << err;
    EXPECT_TRUE(got.starts_with("Proxy Rule 1: 127.0.0.1:")) << got.substr(0, 200);
    EXPECT_NE(got.find("GET (cache hit): "), std::string::npos);
}

// The reader closes its end: the process is not ended by SIGPIPE, serving
// goes on, and standard error says the log has stopped.
TEST_F(AccessLogTest, ReaderThatClosesItsEndEndsOnlyTheLog) {
    constexpr size_t kHits = 500;
    Pipe pipe;
    ASSERT_NO_FATAL_FAILURE(start(pipe.write));
    pipe.closeWrite();
    pipe.closeRead();

    EXPECT_EQ(hits(kHits), kHits);
    ASSERT_TRUE(proxy.process->waitForStderr("nothing more is logged until restart", kWait))
        << proxy.process->stderrText();
    EXPECT_EQ(hits(kHits), kHits);
    EXPECT_TRUE(proxy.process->alive());
    EXPECT_NE(proxy.process->stderrText().find(" log: write standard output: broken pipe; nothing more is logged "
                                               "until restart\n"),
              std::string::npos);
    // Every line after the first write failed is counted; with each request
    // written as one line or two, at least the second round's.
    EXPECT_GE(droppedMetric(), static_cast<double>(kHits));
}

}  // namespace
}  // namespace debcache
