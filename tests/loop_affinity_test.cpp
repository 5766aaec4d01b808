// The thread contract of the event loops, checked where assertions are on
// (the sanitizer builds): state that belongs to one loop, used from another
// thread, stops the process at the call.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "proxy/cache/open_files.hpp"
#include "proxy/cache/wakeup.hpp"
#include "proxy/event_loops.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

struct PerLoop {
    explicit PerLoop(boost::asio::io_context&) {}
    int uses = 0;
};

#ifdef NDEBUG
TEST(LoopAffinity, CheckedWhereAssertionsAreOn) { GTEST_SKIP() << "assertions are off in this build"; }
#else
class LoopAffinityDeathTest : public ::testing::Test {
protected:
    // The checks fire on other threads than the test's.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoopAffinityDeathTest, EachEntryStopsACallFromAnotherThread) {
    boost::asio::io_context ioc{1};
    OpenFiles files(ioc, 4, 10s);
    EXPECT_DEATH(std::thread([&] { (void)files.open("/nonexistent"); }).join(), "off the thread it belongs to");
    EXPECT_DEATH((void)LoopLocal<PerLoop>(ioc), "off its event loop");

    boost::asio::io_context other{1};
    Wakeup w(ioc);
    boost::asio::co_spawn(other, w.wait(), boost::asio::detached);
    EXPECT_DEATH(other.run_for(1s), "off its event loop");
}

TEST(LoopAffinity, OnItsOwnLoopNothingStops) {
    boost::asio::io_context ioc{1};
    OpenFiles files(ioc, 4, 10s);
    int uses = 0;
    boost::asio::post(ioc, [&] {
        uses = ++LoopLocal<PerLoop>(ioc).uses;
        (void)files.open("/nonexistent");
    });
    Wakeup w(ioc);
    w.wake();
    boost::asio::co_spawn(ioc, w.wait(), boost::asio::detached);
    ioc.run_for(1s);
    EXPECT_EQ(uses, 1);
}
#endif

}  // namespace
}  // namespace debcache
