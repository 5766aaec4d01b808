// A listener out of file descriptors: accepting fails for a while, the
// server notes each pause on standard error and serves again once
// descriptors are free.

#include <gtest/gtest.h>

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

TEST(AcceptRetry, PausesWithANoteAndRecovers) {
    FakeUpstream up;
    up.serveFiles({{"/pool/a.deb", "package"}});
    TempDir dir;
    // A descriptor limit low enough to run out with a few dozen clients:
    // every event loop (one per core) holds three descriptors of its own.
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    const std::string limit = std::to_string(3 * std::min(loops, 64u) + 40);
    auto started = SpawnOnFreePorts(1, [&](const std::vector<int>& ports) {
        return DebcacheProcess::Spawn({"--nofile=" + limit + ":" + limit, DebcacheBinary(), "-rule",
                                       "local=127.0.0.1:" + std::to_string(ports[0]) + ",remote=" + up.hostPort()},
                                      dir.path(), {}, "/usr/bin/prlimit");
    });
    ASSERT_TRUE(started) << started.error().text;
    auto& proc = started->process;
    const int port = started->ports[0];

    // Connections beyond the limit wait in the backlog while the server
    // keeps failing to take them, pausing longer each time.
    std::vector<RawClient> held;
    for (int i = 0; i < 200 && !proc->waitForStderr("retrying in 20ms", 20ms); ++i) {
        auto c = RawClient::Connect(port, 2s);
        if (!c) break;
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(proc->waitForStderr("retrying in 20ms", 5s)) << proc->stderrText();

    const std::string err = proc->stderrText();
    const std::regex note(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:\d+: )"
                          R"(accept4: too many open files; retrying in (5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s))");
    size_t lines = 0;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every note ends with a line feed";
        std::string line = err.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(line, note)) << line;
        ++lines;
        at = end + 1;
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

}  // namespace
}  // namespace debcache
