/*
 * Exercises a process-wide signal watch: start installs handlers for the given signals, wait_for
 * returns a caught signal or nullopt after the timeout, and stop restores the earlier actions.
 * Only one watch may be active at a time, so every test stops its watch before the next one
 * starts.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace velto::signals {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SignalsWatch : ::testing::Test {
    SignalWatch watch;
    void SetUp() override { ASSERT_TRUE(start(watch, {SIGINT, SIGTERM}).has_value()); }
    // Without this stop, the next test's start would fail, because only one watch may be active.
    void TearDown() override { stop(watch); }
};

TEST_F(SignalsWatch, RemembersASignalThatCameBeforeTheWait) {
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    // Signals raised before the wait are kept and returned in the order they were raised; a zero
    // wait never blocks.
    EXPECT_EQ(wait_for(watch, 0ms), SIGTERM);
    EXPECT_EQ(wait_for(watch, 0ms), SIGINT);
    EXPECT_EQ(wait_for(watch, 0ms), std::nullopt);
}

TEST_F(SignalsWatch, TimesOutWithoutASignal) {
    auto begin = Clock::now();
    EXPECT_EQ(wait_for(watch, 150ms), std::nullopt);
    // This checks that the wait runs its full timeout instead of returning early.
    EXPECT_GE(Clock::now() - begin, 150ms);
}

TEST_F(SignalsWatch, WakesWhenASignalArrivesDuringTheWait) {
    std::thread sender([] {
        // The delay lets the wait begin first. With a 20s timeout, finishing under 10s proves the
        // signal woke it.
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGINT);
    });
    auto begin = Clock::now();
    auto got = wait_for(watch, 20s);
    sender.join();
    EXPECT_EQ(got, SIGINT);
    EXPECT_LT(Clock::now() - begin, 10s);
}

TEST_F(SignalsWatch, OnlyOneWatchAtATime) {
    SignalWatch other;
    EXPECT_FALSE(start(other, {SIGUSR1}).has_value());
    // Starting the already active watch again also fails, and the failed watch stays inactive.
    EXPECT_FALSE(start(watch, {SIGUSR1}).has_value());
    EXPECT_FALSE(other.active());
}

TEST_F(SignalsWatch, ChildrenStartWithDefaultActionsAndNoMask) {
    // Caught signals are reset by exec, and nothing is blocked or ignored in the child.
    process::Command c;
    c.program = "sh";
    c.args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"};
    auto out = process::run(c);
    ASSERT_TRUE(out.has_value());
    // "SigBlk:\t" (8 characters), 16 zeros and a newline make 25 characters; grep prints SigBlk
    // before SigIgn.
    ASSERT_EQ(out->out.substr(0, 25), "SigBlk:\t0000000000000000\n");
    auto ignored_at = out->out.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos);
    // The +8 skips "SigIgn:\t"; stoull reads hex and stops at the newline.
    unsigned long long ignored = std::stoull(out->out.substr(ignored_at + 8), nullptr, 16);
    // Bit s-1 stands for signal s; for example, SIGINT (2) is bit 1.
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ((ignored >> (s - 1)) & 1, 0u) << s;
}

TEST(SignalsStop, RestoresThePreviousActions) {
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    SignalWatch watch;
    ASSERT_TRUE(start(watch, {SIGTERM}).has_value());
    struct sigaction during;
    ::sigaction(SIGTERM, nullptr, &during);
    // While the watch is active, its own handler replaces the previous one.
    EXPECT_NE(during.sa_handler, before.sa_handler);
    stop(watch);
    struct sigaction after;
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_FALSE(watch.active());
    EXPECT_EQ(wait_for(watch, 0ms), std::nullopt);
    // A new watch can start once the old one stopped.
    ASSERT_TRUE(start(watch, {SIGTERM}).has_value());
    ::raise(SIGTERM);
    EXPECT_EQ(wait_for(watch, 0ms), SIGTERM);
    stop(watch);
}

}  // namespace
}  // namespace velto::signals
