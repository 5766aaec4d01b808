// A listener out of file descriptors. With connections idle between
// requests, the longest idle of them are closed so that a new client gets
// in at once; with none idle, accepting fails for a while, the server notes
// each pause on standard error and serves again once descriptors are free.

#include <gtest/gtest.h>

#include <poll.h>

#include <regex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// debcache in dir for up, under a descriptor limit low enough to run out
// with a few dozen clients: every event loop (one per core) holds three
// descriptors of its own.
Result<ListeningChild> startWithFewDescriptors(FakeUpstream& up, const TempDir& dir) {
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    const std::string limit = std::to_string(3 * std::min(loops, 64u) + 40);
    return SpawnOnFreePorts(1, [&](const std::vector<int>& ports) {
        return DebcacheProcess::Spawn({"--nofile=" + limit + ":" + limit, DebcacheBinary(), "-rule",
                                       "local=127.0.0.1:" + std::to_string(ports[0]) + ",remote=" + up.hostPort()},
                                      dir.path(), {}, "/usr/bin/prlimit");
    });
}

TEST(AcceptRetry, PausesWithANoteAndRecovers) {
    FakeUpstream up;
    up.serveFiles({{"/pool/a.deb", "package"}});
    TempDir dir;
    auto started = startWithFewDescriptors(up, dir);
    ASSERT_TRUE(started) << started.error().text;
    auto& proc = started->process;
    const int port = started->ports[0];

    // Connections beyond the limit wait in the backlog while the server
    // keeps failing to take them, pausing longer each time. Each begins a
    // head, so that none stays idle to be closed for a newcomer (one taken
    // before its bytes came is idle for that moment, and may be: a note of
    // its own).
    std::vector<RawClient> held;
    for (int i = 0; i < 200 && !proc->waitForStderr("retrying in 20ms", 20ms); ++i) {
        auto c = RawClient::Connect(port, 2s);
        if (!c || !c->send("GET /pool/a.deb HTTP/1.1\r\n")) break;
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(proc->waitForStderr("retrying in 20ms", 5s)) << proc->stderrText();

    const std::string err = proc->stderrText();
    const std::regex note(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:\d+: )"
                          R"(accept4: too many open files; retrying in (5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s))");
    const std::regex closedIdle(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:\d+: )"
                                R"(accept4: too many open files; closed \d+ idle connections?)");
    size_t lines = 0;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every note ends with a line feed";
        std::string line = err.substr(at, end - at);
        at = end + 1;
        if (std::regex_match(line, closedIdle)) continue;
        EXPECT_TRUE(std::regex_match(line, note)) << line;
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_NE(err.find("retrying in 5ms\n"), std::string::npos) << "the first pause is 5ms";

    // Descriptors free again: the waiting and new clients are served.
    held.clear();
    auto resp = HttpGet(port, "/pool/a.deb", {}, 5s);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "package");
    EXPECT_TRUE(proc->alive());
}

// Clients one after another, each with one request on a connection it keeps
// idle: once descriptors run out, every newcomer is still served, because
// the connections idle longest are closed for it, and only those.
TEST(AcceptRetry, OutOfDescriptorsTheLongestIdleMakeRoom) {
    FakeUpstream up;
    up.serveFiles({{"/pool/a.deb", "package"}});
    TempDir dir;
    auto started = startWithFewDescriptors(up, dir);
    ASSERT_TRUE(started) << started.error().text;
    auto* proc = &started->process;
    const int port = started->ports[0];

    // More clients than the limit leaves descriptors for.
    constexpr size_t kClients = 100;
    std::vector<RawClient> clients;
    for (size_t i = 0; i < kClients; ++i) {
        auto c = RawClient::Connect(port, 5s);
        ASSERT_TRUE(c) << "client " << i << ": " << c.error().text;
        ASSERT_TRUE(c->send("GET /pool/a.deb HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = c->readResponse(false, 5s);
        ASSERT_TRUE(r) << "client " << i << " was not served: " << r.error().text << "\n" << (*proc)->stderrText();
        EXPECT_EQ(r->status, 200) << "client " << i;
        clients.push_back(std::move(*c));
    }
    ASSERT_TRUE((*proc)->waitForStderr(" idle connection", 5s)) << (*proc)->stderrText();
    // Closed when an accept fails for want of a descriptor, or before, when
    // the one it took was among the last.
    const std::regex note(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: (Accept error: accept tcp 127\.0\.0\.1:\d+: )"
                          R"(accept4: too many open files|descriptors run short \(limit \d+\)); closed \d+ idle )"
                          R"(connections?\n)");
    EXPECT_TRUE(std::regex_search((*proc)->stderrText(), note)) << (*proc)->stderrText();

    // Those closed are the first ones, the longest idle: closed ones form a
    // prefix of the clients, and the latest are all open. A connection is
    // idle from just before its answer's last bytes went out, so before its
    // client could serve the next one, even when its loop gets back to
    // reading late (a loaded machine); the prefix may end a place early.
    std::this_thread::sleep_for(200ms);
    std::vector<pollfd> polls;
    for (auto& c : clients) polls.push_back({c.fd(), POLLIN | POLLRDHUP, 0});
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0);
    size_t closed = 0;
    while (closed < polls.size() && polls[closed].revents != 0) ++closed;
    for (size_t i = closed + 2; i < polls.size(); ++i)
        EXPECT_EQ(polls[i].revents, 0) << "client " << i << " closed";
    EXPECT_GT(closed, 0u);
    EXPECT_LT(closed, kClients - 10);
    EXPECT_TRUE((*proc)->alive());
}

}  // namespace
}  // namespace debcache
