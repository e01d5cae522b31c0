/*
 * Tests `run_daemon`, `init_operator_file` and `tick_wait`. The `Daemon` fixture gives the daemon
 * a temporary home holding an empty operator.toml, plus hooks that record each wait and pass
 * instead of sleeping or working. The wait hook first runs the matching `between` action, so a
 * test can rewrite the config mid-run. It then returns the next entry of `wakes`: a signal number
 * ends the daemon, nullopt starts another tick. Once `wakes` runs out, every wait returns SIGTERM,
 * so each run ends. Two tests clear the wait hook to use the real signal watch with real signals,
 * and the `DaemonInit` and `DaemonWait` tests need no fixture.
 */
#include "commands/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "loop/daemon_lock.h"
#include "loop_test_support.h"
#include "support/support.h"
#include "workspace/layout.h"
#include "workspace/starter.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

using Logged = velto::testing::LogCapture;

// A daemon over a throwaway home whose waits, passes and chores are recorded instead of done.
struct Daemon : ::testing::Test {
    TempDir dir;
    workspace::Workspace ws;
    Logged logged;
    // Every wait the daemon asked for, in call order.
    std::vector<milliseconds> waits;
    std::vector<std::optional<int>> wakes;       // what each wait gives, in order; then SIGTERM
    std::vector<std::function<void()>> between;  // run during the matching wait
    // Counts calls to the pass hook; stays 0 when the loop is off.
    int passes = 0;
    std::vector<std::uint64_t> pass_intervals;  // the configured interval each pass saw

    void SetUp() override {
        ws.home = dir / "home";
        fs::create_directories(ws.home / "runs");
        // An empty config is accepted, so each test only writes the settings it needs.
        write_config("");
    }

    void write_config(const std::string& text) { write_text(workspace::operator_path(ws.home), text); }

    DaemonHooks hooks() {
        DaemonHooks h;
        // n is this wait's index. For example, the second wait (n = 1) runs between[1] if present,
        // then returns wakes[1], or SIGTERM when wakes has only one entry.
        h.wait = [this](signals::SignalWatch&, milliseconds wait) -> std::optional<int> {
            std::size_t n = waits.size();
            waits.push_back(wait);
            if (n < between.size() && between[n]) between[n]();
            return n < wakes.size() ? wakes[n] : std::optional<int>(SIGTERM);
        };
        h.pass = [this](const workspace::Workspace&, const workspace::Operator& config,
                        const std::function<bool()>&) {
            ++passes;
            pass_intervals.push_back(config.daemon.interval_secs);
        };
        // The chores are stubbed: triage starts no run, there are no escalations, and
        // notifications are dropped.
        h.chores.triage = [](const workspace::Workspace&, const workspace::Operator&,
                             std::string_view) -> Result<std::optional<records::RunRecord>> {
            return std::nullopt;
        };
        h.chores.escalations = [](const fs::path&) {
            return std::vector<std::pair<std::string, std::string>>{};
        };
        h.chores.notify = [](std::string_view, std::string_view) {};
        return h;
    }
};

TEST_F(Daemon, OnceIsOneTickWithoutAStopAndWithoutTheLockAfterwards) {
    write_config("[loop]\nenabled = true\n[repos.app]\nloop = true\n[repos.web]\n");
    // The `true` argument asks for a single tick: one pass, no wait, no stop message, and the lock
    // is removed afterwards.
    ASSERT_TRUE(run_daemon(ws, true, hooks()));
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(waits.empty());
    // Both [repos.app] and [repos.web] are counted, though only app sets loop; with no interval
    // configured, the log shows 600s.
    EXPECT_TRUE(logged.has("INFO velto_cli::daemon: daemon up: tick every 600s, 2 repo(s), loop on"));
    EXPECT_FALSE(logged.has("daemon stopping"));
    EXPECT_FALSE(fs::exists(loop::daemon_lock_path(ws.home)));
    // The chores ran: their stamps are on disk.
    EXPECT_TRUE(fs::exists(ws.home / "daemon-state.json"));
}

TEST_F(Daemon, TicksUntilASignalWaitingAtLeastAMinute) {
    write_config("[daemon]\ninterval_secs = 30\n");
    // Two nullopt wakes tick again and SIGINT stops, giving three waits, each raised from 30 s to
    // the 60 s floor.
    wakes = {std::nullopt, std::nullopt, SIGINT};
    ASSERT_TRUE(run_daemon(ws, false, hooks()));
    EXPECT_EQ(waits, std::vector<milliseconds>(3, milliseconds(60'000)));
    EXPECT_TRUE(logged.has("daemon up: tick every 30s, 0 repo(s), loop off"));
    EXPECT_TRUE(logged.has("INFO velto_cli::daemon: daemon stopping (SIGINT)"));
    EXPECT_EQ(passes, 0);  // the loop is off: ticks only sweep, strip and do the chores
    EXPECT_FALSE(fs::exists(loop::daemon_lock_path(ws.home)));

    wakes = {SIGTERM};
    waits.clear();
    // Above the floor the interval is used as is: 900 s gives a 900 000 ms wait.
    write_config("[daemon]\ninterval_secs = 900\n");
    ASSERT_TRUE(run_daemon(ws, false, hooks()));
    EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(900'000)});
    EXPECT_TRUE(logged.has("daemon stopping (SIGTERM)"));
}

TEST_F(Daemon, ReloadsTheConfigurationBetweenTicksKeepingTheLastGoodOne) {
    write_config("[daemon]\ninterval_secs = 100\n[loop]\nenabled = true\n");
    // Trace: pass 1 sees 100 and waits 100 s, then between[0] writes 200. Pass 2 sees 200 and
    // waits 200 s, then between[1] deletes the file, so the reload fails and pass 3 keeps 200.
    // between[2] writes 300, and pass 4 sees 300; its 300 s wait is past the end of wakes, so it
    // returns SIGTERM.
    wakes = {std::nullopt, std::nullopt, std::nullopt};
    between = {
        [this] { write_config("[daemon]\ninterval_secs = 200\n[loop]\nenabled = true\n"); },
        [this] { fs::remove(workspace::operator_path(ws.home)); },
        [this] { write_config("[daemon]\ninterval_secs = 300\n[loop]\nenabled = true\n"); },
    };
    ASSERT_TRUE(run_daemon(ws, false, hooks()));
    EXPECT_EQ(pass_intervals, (std::vector<std::uint64_t>{100, 200, 200, 300}));
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(100'000), milliseconds(200'000),
                                                milliseconds(200'000), milliseconds(300'000)}));
    // The warning names the missing path and says the running config is kept.
    EXPECT_TRUE(
        logged.has(fmt::format("WARN velto_cli::daemon: operator.toml reload failed, keeping the running "
                               "config: no operator config at {}",
                               workspace::operator_path(ws.home).string())))
        << logged.text();
}

TEST_F(Daemon, StartFailuresLeaveNoLockBehind) {
    // A missing config fails before the lock is taken and before "daemon up" is logged.
    fs::remove(workspace::operator_path(ws.home));
    auto missing = run_daemon(ws, true, hooks());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().render().find("no operator config at"), std::string::npos);
    EXPECT_FALSE(fs::exists(loop::daemon_lock_path(ws.home)));
    EXPECT_FALSE(logged.has("daemon up"));

    // Another live daemon: refused, its lock untouched.
    write_config("");
    // The parent is a live process other than this one, so the lock names a running daemon.
    pid_t parent = ::getppid();
    write_text(loop::daemon_lock_path(ws.home), fmt::format("{}\n", parent));
    auto refused = run_daemon(ws, true, hooks());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), fmt::format("a daemon is already running (pid {})", parent));
    EXPECT_EQ(read_text(loop::daemon_lock_path(ws.home)), fmt::format("{}\n", parent));
    EXPECT_EQ(passes, 0);
}

TEST_F(Daemon, ASignalDuringATickEndsTheWaitThatFollows) {
    write_config("[loop]\nenabled = true\n");
    DaemonHooks h = hooks();
    // An empty hook makes run_daemon use its own wait.
    h.wait = {};  // the real wait, on the real signal watch
    bool finished_tick = false;
    // The 30 s bound below is under the 60 s minimum wait, so a daemon that waited despite the
    // pending SIGTERM would fail it.
    h.pass = [&](const workspace::Workspace&, const workspace::Operator&, const std::function<bool()>&) {
        ::kill(::getpid(), SIGTERM);
        // The tick goes on after the signal, to its end.
        std::this_thread::sleep_for(milliseconds(50));
        finished_tick = true;
    };
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_daemon(ws, false, h));
    EXPECT_TRUE(finished_tick);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(logged.has("daemon stopping (SIGTERM)"));

    // The handlers are gone with the daemon: the signal's own action is back.
    struct sigaction now_action {};
    ::sigaction(SIGTERM, nullptr, &now_action);
    // After run_daemon returns, SIGTERM's action is SIG_DFL again.
    EXPECT_EQ(now_action.sa_handler, SIG_DFL);
}

// A signal that comes during a tick starts nothing new: the pass is told at once (so it admits no further
// repository and starts no further round), the daily chores (which may start a paid triage) are left out,
// and the daemon ends after the tick without waiting for the next.
TEST_F(Daemon, ASignalDuringATickStartsNoNewRunAndEndsAfterIt) {
    write_config("[loop]\nenabled = true\n[repos.app]\nloop = true\n");
    DaemonHooks h = hooks();
    h.wait = {};  // the real signal watch
    // Each answer of stop_requested, in the order asked.
    std::vector<bool> asked;
    h.pass = [&](const workspace::Workspace&, const workspace::Operator&,
                 const std::function<bool()>& stop_requested) {
        asked.push_back(stop_requested());
        ::pthread_kill(::pthread_self(), SIGTERM);  // delivered to this thread before the call returns
        asked.push_back(stop_requested());
        asked.push_back(stop_requested());  // the request is kept, not used up
    };
    int chores_asked = 0;
    h.chores.escalations = [&](const fs::path&) {
        ++chores_asked;
        return std::vector<std::pair<std::string, std::string>>{};
    };
    ASSERT_TRUE(run_daemon(ws, false, h));
    // False before the signal, true right after it, and still true on a later call.
    EXPECT_EQ(asked, (std::vector<bool>{false, true, true}));
    // The escalations stub counts chore runs, so zero shows the chores were skipped once the
    // signal came.
    EXPECT_EQ(chores_asked, 0);
    EXPECT_TRUE(logged.has("INFO velto_cli::daemon: daemon stopping (SIGTERM)")) << logged.text();
    EXPECT_FALSE(fs::exists(loop::daemon_lock_path(ws.home)));

    // Without a signal the same tick does its chores.
    h.pass = [&](const workspace::Workspace&, const workspace::Operator&,
                 const std::function<bool()>& stop_requested) { asked.push_back(stop_requested()); };
    asked.clear();
    // A single tick with no signal runs the chores exactly once.
    ASSERT_TRUE(run_daemon(ws, true, h));
    EXPECT_EQ(asked, std::vector<bool>{false});
    EXPECT_EQ(chores_asked, 1);
}

TEST(DaemonInit, WritesTheStarterOnceAndNeverOverwrites) {
    TempDir home;
    // The first call writes the starter text and returns a message naming the path.
    auto written = init_operator_file(home.path());
    ASSERT_TRUE(written) << written.error().render();
    fs::path path = workspace::operator_path(home.path());
    EXPECT_EQ(*written, fmt::format("wrote {} — edit it, then `velto daemon`\n", path.string()));
    EXPECT_EQ(read_text(path), workspace::starter_operator_text());

    // With the file already there, the call is refused and the file's text is left as it was.
    write_text(path, "[loop]\nenabled = true\n");
    auto again = init_operator_file(home.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), fmt::format("{} already exists — edit it instead", path.string()));
    EXPECT_EQ(read_text(path), "[loop]\nenabled = true\n");
}

TEST(DaemonInit, ALinkToAMissingFileSaysWhatIsWrongAndWritesNothing) {
    TempDir home;
    fs::path path = workspace::operator_path(home.path());
    fs::path target = home / "dotfiles" / "operator.toml";
    // A link whose target does not exist: it is refused, the link is kept, and the target's
    // directory is not created.
    fs::create_symlink(target, path);
    auto refused = init_operator_file(home.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().render(),
        fmt::format("{} is a link to {}, which does not exist — create that file, or remove the link and "
                    "run `velto daemon --init` again",
                    path.string(), target.string()));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(home / "dotfiles"));
}

TEST(DaemonInit, AStarterThatCannotBeWrittenIsNamedAndNotLeft) {
    TempDir home;
    Result<std::string> written;
    {
        // The block limits the FileSizeLimit to this one call. "File too large" is the system's
        // text for EFBIG, and no partial file may remain.
        velto::testing::FileSizeLimit full(0);
        written = init_operator_file(home.path());
    }
    fs::path path = workspace::operator_path(home.path());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().render(), fmt::format("writing {}: File too large", path.string()));
    EXPECT_FALSE(fs::exists(path));
}

TEST(DaemonWait, NeverUnderAMinute) {
    // 0 and 59 are raised to 60 s, while 61 is kept.
    EXPECT_EQ(tick_wait(0), std::chrono::seconds(60));
    EXPECT_EQ(tick_wait(59), std::chrono::seconds(60));
    EXPECT_EQ(tick_wait(61), std::chrono::seconds(61));
    // A huge interval still makes a wait that the millisecond clock can hold.
    auto longest = std::chrono::duration_cast<milliseconds>(tick_wait(~0ull));
    EXPECT_GT(longest.count(), 0);
}

}  // namespace
}  // namespace velto::commands
