// The reactor glue between libcurl and the event loop, driven the way
// libcurl 7.88 drives it, with real sockets: descriptor numbers are reused
// by the kernel at once, and readiness must reach libcurl for whatever
// socket holds a number now.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "proxy/upstream/curl_handles.hpp"
#include "proxy/upstream/curl_reactor.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

struct Recorder : CurlReactor::Events {
    std::vector<std::pair<curl_socket_t, int>> acts;
    std::vector<std::pair<CURL*, std::string>> failures;
    void act(curl_socket_t s, int events) override { acts.emplace_back(s, events); }
    void unwatchable(CURL* easy, std::string text) override { failures.emplace_back(easy, std::move(text)); }
    void closing(curl_socket_t) override {}

    bool sawReadable(curl_socket_t s) const {
        for (auto& [fd, ev] : acts)
            if (fd == s && (ev & CURL_CSELECT_IN)) return true;
        return false;
    }
};

// A connected pair of sockets owned by the test; the first end is what
// libcurl would hold.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair() { closeBoth(); }
    void closeBoth() {
        for (int& f : fd)
            if (f >= 0) ::close(std::exchange(f, -1));
    }
    int mine() const { return fd[0]; }
    void send() const { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
};

class CurlReactorTest : public ::testing::Test {
protected:
    boost::asio::io_context ioc{1};
    MultiHandle multi{curl_multi_init()};
    Recorder events;
    CurlReactor reactor{ioc, multi.get(), events};
    // Only an identity to the reactor; never handed to libcurl here.
    CURL* const easy = reinterpret_cast<CURL*>(&events);

    // Runs the loop until s was reported readable, for at most two seconds.
    bool readableSoon(curl_socket_t s) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!events.sawReadable(s) && std::chrono::steady_clock::now() < deadline) {
            ioc.restart();
            ioc.run_for(20ms);
        }
        return events.sawReadable(s);
    }
};

// How libcurl leaves a socket it watched, and how it names the socket that
// gets the number next.
struct Reuse {
    const char* name;
    bool remove;        // CURL_POLL_REMOVE before the close
    bool opened;        // the new socket comes through the open callback
    bool staleSocketp;  // libcurl's entry outlived the socket and hands the old watch back
    bool otherEasy;     // the new socket belongs to another transfer
    bool callsBack;     // libcurl calls the socket callback for the new socket
};

TEST_F(CurlReactorTest, ReadinessReachesTheSocketThatReusesANumber) {
    int other = 0;
    CURL* const otherEasy = reinterpret_cast<CURL*>(&other);
    const Reuse cases[] = {
        // The threaded resolver's socketpair: REMOVE, a plain close, then the
        // connection's socket gets the number.
        {"removed, then a new connection", true, true, false, false, true},
        // A connection attempt that lost the happy-eyeballs race: a plain
        // close with no REMOVE, then the next attempt gets the number.
        {"closed without remove, then a new connection", false, true, false, false, true},
        {"closed without remove, the entry outlived it", false, true, true, false, true},
        // libcurl wants the same of the number as before and says nothing.
        {"closed without remove, the entry outlived it, no call", false, true, true, false, false},
        // The number comes back to a socket libcurl did not open itself.
        {"closed without remove, a socketpair of libcurl's own", false, false, false, true, true},
        {"closed without remove, another transfer's socketpair, stale entry", false, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.acts.clear();
        auto old = std::make_unique<Pair>();
        const int n = old->mine();
        void* socketp = reactor.onSocket(easy, n, CURL_POLL_IN, nullptr);
        ASSERT_NE(socketp, nullptr);
        if (c.remove) {
            EXPECT_EQ(reactor.onSocket(easy, n, CURL_POLL_REMOVE, socketp), nullptr);
        }
        old.reset();

        Pair next;
        ASSERT_EQ(next.mine(), n) << "the kernel gave the new socket another number";
        if (c.opened) reactor.opened(n);
        if (c.callsBack) reactor.onSocket(c.otherEasy ? otherEasy : easy, n, CURL_POLL_IN, c.staleSocketp ? socketp : nullptr);
        next.send();
        EXPECT_TRUE(readableSoon(n));
        reactor.onSocket(easy, n, CURL_POLL_REMOVE, nullptr);
        EXPECT_EQ(reactor.watching(), 0u);
    }
}

TEST_F(CurlReactorTest, APausedSocketIsWatchedAgainOnResume) {
    // A paused transfer's socket gets REMOVE while it stays open; data that
    // arrives meanwhile must be seen once libcurl asks again.
    Pair p;
    void* socketp = reactor.onSocket(easy, p.mine(), CURL_POLL_IN, nullptr);
    reactor.onSocket(easy, p.mine(), CURL_POLL_REMOVE, socketp);
    p.send();
    ioc.restart();
    ioc.run_for(50ms);
    EXPECT_FALSE(events.sawReadable(p.mine())) << "reported while libcurl did not want it";
    reactor.onSocket(easy, p.mine(), CURL_POLL_IN, nullptr);
    EXPECT_TRUE(readableSoon(p.mine()));
}

TEST_F(CurlReactorTest, ADirectionGainedLaterSeesReadinessThatCameBefore) {
    // Edges that arrived while only writing was waited for are not lost
    // when libcurl then asks for reading too.
    Pair p;
    void* socketp = reactor.onSocket(easy, p.mine(), CURL_POLL_OUT, nullptr);
    ioc.restart();
    ioc.run_for(50ms);
    reactor.onSocket(easy, p.mine(), CURL_POLL_NONE, socketp);
    p.send();
    ioc.restart();
    ioc.run_for(50ms);
    ASSERT_FALSE(events.sawReadable(p.mine()));
    EXPECT_EQ(reactor.onSocket(easy, p.mine(), CURL_POLL_IN, socketp), socketp);
    EXPECT_TRUE(readableSoon(p.mine()));
}

TEST_F(CurlReactorTest, ASocketThatCannotBeWatchedFailsItsTransfer) {
    int gone = -1;
    {
        Pair p;
        gone = p.mine();
    }
    EXPECT_EQ(reactor.onSocket(easy, gone, CURL_POLL_IN, nullptr), nullptr);
    ASSERT_EQ(events.failures.size(), 1u);
    EXPECT_EQ(events.failures[0].first, easy);
    EXPECT_EQ(events.failures[0].second, "watch socket: bad file descriptor");
    EXPECT_EQ(reactor.watching(), 0u);
}

TEST_F(CurlReactorTest, ClosingThroughTheReactorEndsTheWatch) {
    Pair p;
    reactor.onSocket(easy, p.mine(), CURL_POLL_IN | CURL_POLL_OUT, nullptr);
    reactor.closing(p.mine());
    EXPECT_EQ(reactor.watching(), 0u);
    // The descriptor is the owner's to close: still open here.
    p.send();
    char c;
    EXPECT_EQ(::read(p.fd[1], &c, 1), -1);
    EXPECT_EQ(::write(p.mine(), "y", 1), 1);
}

}  // namespace
}  // namespace debcache
