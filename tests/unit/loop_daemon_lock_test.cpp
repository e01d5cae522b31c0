#include "loop/daemon_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/start_time.h"
#include "support/support.h"
#include "workspace/lock.h"

namespace velto::loop {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeBin;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::tests_dir;
using velto::testing::write_text;

// A pid no process can have (above any pid_max), so the real kill inside the stand-in launchctl
// reaches nobody; the stand-in `kill` decides whether it is alive.
constexpr std::uint32_t kDaemonPid = 2147483000;

// Stand-ins for kill, id and launchctl. A pid is alive while the file alive-<pid> exists; SIGTERM ends it
// when dies-on-term exists; SIGKILL always ends it; every signal sent is logged.
struct DaemonProcesses : ::testing::Test {
    TempDir home;
    FakeBin fakes;
    fs::path state = fakes.dir / "state";
    // Kept as a path because acquire_daemon_lock and running_daemon_pid take the kill program
    // directly rather than through StopHooks.
    std::string kill_program;
    std::vector<std::string> printed;
    // Counts calls to the sleep hook.
    int sleeps = 0;
    // Counts calls to the reap hook.
    int reaps = 0;
    // nullopt stands for ps being unable to tell a start time.
    std::optional<std::string> start_text = "Mon Jan  5 10:00:00 2026";
    // Only the sleep hook moves this forward, so a 30 s wait takes 120 hook calls and no real
    // time.
    std::chrono::steady_clock::time_point virtual_now{};

    void SetUp() override {
        fs::create_directories(state);
        // The state directory is baked into the script text. For a pid that is gone, -0 also costs
        // a real 0.1 s, outside the virtual clock.
        kill_program = fakes
                           .add("kill", fmt::format(R"(
state='{}'
case "$1" in
-0) [ -f "$state/alive-$2" ] && exit 0
    # Answer "gone" a moment late, as a real process's exit is seen only once it has happened.
    sleep 0.1; exit 1 ;;
-TERM) echo "TERM $2" >>"$state/signals"; [ -f "$state/kill-fails" ] && exit 1
    [ -f "$state/dies-on-term" ] && rm -f "$state/alive-$2"; exit 0 ;;
-KILL) echo "KILL $2" >>"$state/signals"; rm -f "$state/alive-$2"; exit 0 ;;
esac
exit 2
)",
                                                    state.string()))
                           .string();
        fakes.add("id", "echo 501\n");
    }

    // The stand-in launchctl: launchd runs `job_pid` (none: the job is not loaded).
    void launchd(std::optional<std::uint32_t> job_pid, int bootout_exit = 0,
                 const std::string& bootout_err = "") {
        // The wrapper exports the settings that the shared fakes/launchctl script reads, runs it
        // with the same arguments, and keeps its status for the exit.
        std::string exports = fmt::format("export FAKE_LAUNCHCTL_LOG='{}/launchctl'\n", state.string());
        // Without a job pid no pid is exported, which models a job that is not loaded.
        if (job_pid) exports += fmt::format("export FAKE_LAUNCHCTL_PID={}\n", *job_pid);
        exports += fmt::format("export FAKE_LAUNCHCTL_BOOTOUT_EXIT={}\n", bootout_exit);
        if (!bootout_err.empty())
            exports += fmt::format("export FAKE_LAUNCHCTL_BOOTOUT_ERR='{}'\n", bootout_err);
        // launchd stops its job when the job is booted out.
        fakes.add("launchctl",
                  fmt::format("{}'{}' \"$@\"; status=$?\n[ \"$1\" = bootout ] && rm -f '{}/alive-{}'\n"
                              "exit $status\n",
                              exports, (tests_dir() / "fakes/launchctl").string(), state.string(),
                              job_pid.value_or(0)));
    }

    void alive(std::uint32_t pid) { write_text(state / fmt::format("alive-{}", pid), ""); }
    // Empty when no signal has been sent.
    std::string signals() const { return fs::exists(state / "signals") ? read_text(state / "signals") : ""; }

    // The lambdas capture this, so later changes to start_text or virtual_now reach hooks that
    // were already built.
    StopHooks hooks() {
        StopHooks h;
        h.print = [this](std::string_view line) { printed.emplace_back(line); };
        h.kill_program = kill_program;
        h.id_program = (fakes.dir / "id").string();
        h.launchctl_program = (fakes.dir / "launchctl").string();
        h.clock = [this] { return virtual_now; };
        h.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            virtual_now += d;
        };
        // Every stand-in process started long before any lock was written.
        h.start_text = [this](std::uint32_t) { return start_text; };
        h.reap = [this](const fs::path&) { ++reaps; };
        return h;
    }

    // The lock path follows from home alone.
    fs::path lock() const { return daemon_lock_path(home.path()); }
};

// The lock holds lock_content for this pid, its start text and its start mark. The mark can be
// absent, hence the if. The file is gone once held is destroyed.
TEST_F(DaemonProcesses, TheLockNamesThisProcessAndGoesWithIt) {
    {
        auto held = acquire_daemon_lock(home.path(), kill_program);
        ASSERT_TRUE(held) << held.error().render();
        // The pid, its start text and its start mark, as run records name their driver.
        auto started = workspace::process_start_text(static_cast<std::uint32_t>(::getpid()));
        ASSERT_TRUE(started);
        auto mark = process::start_mark(static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(read_text(lock()),
                  workspace::lock_content(static_cast<std::uint32_t>(::getpid()), started, mark));
        if (mark) {
            EXPECT_NE(read_text(lock()).find(*mark), std::string::npos);
        }
        // A second daemon in this same process is refused too, though our own pid never counts as alive.
        auto again = acquire_daemon_lock(home.path(), kill_program);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().render(), fmt::format("a daemon is already running (pid {})", ::getpid()));
    }
    EXPECT_FALSE(fs::exists(lock()));
}

// Only content naming the live 4242 refuses, and then the file is left as it was. A dead pid, a
// non-number, 0, a value beyond the pid range, and our own pid with no lock held here are all
// overwritten with our pid on the first line.
TEST_F(DaemonProcesses, AStaleLockIsTakenOverAndALiveOneRefuses) {
    alive(4242);
    struct Case {
        std::string content;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"4242\n", false},                        // a live process, daemon or not
        {"4243\n", true},                         // a process that has exited
        {"garbage", true},                        // not a number
        {"0\n", true},                            // never a live holder
        {"4294967295\n", true},                   // above the pid range
        {fmt::format("{}\n", ::getpid()), true},  // our own pid
    };
    for (const auto& c : cases) {
        // held is destroyed at the end of each pass, which releases the lock before the next case
        // writes the file.
        write_text(lock(), c.content);
        auto held = acquire_daemon_lock(home.path(), kill_program);
        EXPECT_EQ(held.has_value(), c.taken) << c.content;
        if (held) {
            EXPECT_TRUE(read_text(lock()).starts_with(fmt::format("{}\n", ::getpid())));
        } else {
            EXPECT_EQ(held.error().render(), "a daemon is already running (pid 4242)");
            EXPECT_EQ(read_text(lock()), c.content);
        }
    }
}

// Spaces around the number are tolerated. A dead pid, a word before the number and an empty file
// all read as no live daemon.
TEST_F(DaemonProcesses, RunningDaemonPid) {
    alive(4242);
    EXPECT_FALSE(running_daemon_pid(home.path(), kill_program).alive);  // no file
    write_text(lock(), " 4242 \n");
    auto running = running_daemon_pid(home.path(), kill_program);
    EXPECT_TRUE(running.alive);
    EXPECT_EQ(running.pid, 4242u);
    for (std::string content : {"4243\n", "pid 4242\n", ""}) {
        write_text(lock(), content);
        EXPECT_FALSE(running_daemon_pid(home.path(), kill_program).alive) << content;
    }
}

// With no lock, stop only reports. A lock naming a dead pid is removed and its path is named.
// Neither case sends a signal.
TEST_F(DaemonProcesses, StopWithoutALiveDaemon) {
    launchd(std::nullopt);
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    EXPECT_EQ(printed, std::vector<std::string>{"no daemon running\n"});

    printed.clear();
    write_text(lock(), "4243\n");
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    EXPECT_EQ(printed, std::vector<std::string>{
                           fmt::format("no daemon running (removed the stale {})\n", lock().string())});
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_EQ(signals(), "");
}

// A daemon of another user (pid 1 stands for it, seen by a user who does not own it) is running: the stop
// says whose it is and signals nothing; its lock stays.
TEST_F(DaemonProcesses, StopRefusesADaemonOfAnotherUser) {
    // Uses pid 1 and its real start text, so the identity check passes.
    auto started = workspace::process_start_text(1);
    ASSERT_TRUE(started);
    write_text(lock(), workspace::lock_content(1, started));
    // Opens home and the lock to every user, so the other user can reach and read them.
    for (const fs::path& path : {home.path(), lock()})
        fs::permissions(path, fs::perms::all, fs::perm_options::add);
    StopHooks h = hooks();
    h.kill_program = "kill";
    // Clears the start_text hook and points id and launchctl at paths that do not exist.
    h.start_text = {};
    h.id_program = (home.path() / "no-such-id").string();
    h.launchctl_program = (home.path() / "no-such-launchctl").string();

    auto said = velto::testing::as_another_user_than_pid_1([&] {
        auto stopped = stop_daemon(home.path(), true, h);
        std::string out = stopped ? "stopped\n" : stopped.error().render() + "\n";
        for (const auto& line : printed) out += line;
        return out;
    });
    // The helper yields nothing when there is no other user to run as.
    if (!said) GTEST_SKIP() << "no other user to be had";
    EXPECT_EQ(*said, "the daemon (pid 1) belongs to another user — velto cannot stop it; ask its owner\n");
    EXPECT_EQ(read_text(lock()), workspace::lock_content(1, started));
}

// With dies-on-term the first TERM ends the process, so the liveness check already sees it gone
// and the sleep hook is never called.
TEST_F(DaemonProcesses, StopAsksByTermAndWaitsForTheExit) {
    launchd(std::nullopt);
    alive(kDaemonPid);
    write_text(state / "dies-on-term", "");
    write_text(lock(), fmt::format("{}\n", kDaemonPid));
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    EXPECT_EQ(printed,
              (std::vector<std::string>{fmt::format("asked the daemon (pid {}) to stop\n", kDaemonPid),
                                        "daemon stopped\n"}));
    EXPECT_EQ(signals(), fmt::format("TERM {}\n", kDaemonPid));
    EXPECT_EQ(sleeps, 0);
}

// Without dies-on-term the process ignores TERM. Stop polls every 250 ms of virtual time for 30 s,
// then explains and leaves the lock. The forced stop sends TERM again and then KILL, which removes
// the alive file; the lock is removed and reap runs once.
TEST_F(DaemonProcesses, ADaemonBusyWithItsTickIsExplainedOrKilled) {
    launchd(std::nullopt);
    alive(kDaemonPid);
    write_text(lock(), fmt::format("{}\n", kDaemonPid));
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    EXPECT_EQ(
        printed,
        (std::vector<std::string>{
            fmt::format("asked the daemon (pid {}) to stop\n", kDaemonPid),
            "waiting for the tick in flight to finish…\n",
            fmt::format("pid {} is still up after 30s: a tick (an inline run, most likely) has to finish "
                        "first.\nIt exits on its own when that lands — or `velto daemon --stop --force` to "
                        "kill it now.\n",
                        kDaemonPid)}));
    EXPECT_EQ(sleeps, 120);  // every 250 ms for 30 s
    EXPECT_TRUE(fs::exists(lock()));

    printed.clear();
    ASSERT_TRUE(stop_daemon(home.path(), true, hooks()));
    EXPECT_EQ(printed.back(), fmt::format("killed the daemon (pid {}) — anything the run in flight had not "
                                          "committed is lost\n",
                                          kDaemonPid));
    EXPECT_EQ(signals(), fmt::format("TERM {0}\nTERM {0}\nKILL {0}\n", kDaemonPid));
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_EQ(reaps, 1);  // the runs it was driving are failed at once
}

// A lock with a recorded start is signalled only when ps reports the same start now. A lock
// holding only a pid is signalled when the process started before the lock could have been
// written. When no signal is sent, the lock counts as stale and is removed.
TEST_F(DaemonProcesses, OnlyTheProcessThatWroteTheLockIsSignalled) {
    launchd(std::nullopt);
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> started;  // what ps says of the pid now
        bool signalled;
    };
    const std::string recorded = "Mon Jan  5 10:00:00 2026";
    const std::vector<Case> cases = {
        {"the recorded start", fmt::format("{}\n{}\n", kDaemonPid, recorded), recorded, true},
        {"another start: the pid was reused", fmt::format("{}\n{}\n", kDaemonPid, recorded),
         "Tue Jan  6 09:00:00 2026", false},
        {"a start ps cannot tell", fmt::format("{}\n{}\n", kDaemonPid, recorded), std::nullopt, false},
        {"an older lock, written after the process started", fmt::format("{}\n", kDaemonPid), recorded, true},
        {"an older lock, written before the process started", fmt::format("{}\n", kDaemonPid),
         "Mon Jan  5 10:00:00 2099", false},
        {"an older lock and a start ps cannot tell", fmt::format("{}\n", kDaemonPid), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state / "signals");
        alive(kDaemonPid);
        write_text(state / "dies-on-term", "");
        write_text(lock(), c.content);
        start_text = c.started;
        printed.clear();
        ASSERT_TRUE(stop_daemon(home.path(), true, hooks()));
        EXPECT_EQ(signals(), c.signalled ? fmt::format("TERM {}\n", kDaemonPid) : "");
        if (!c.signalled) {
            EXPECT_EQ(printed, std::vector<std::string>{fmt::format(
                                   "no daemon running (removed the stale {})\n", lock().string())});
            EXPECT_FALSE(fs::exists(lock()));
        }
    }
}

TEST_F(DaemonProcesses, ALaunchdJobIsBootedOutInsteadOfSignalled) {
    launchd(kDaemonPid);
    alive(kDaemonPid);
    write_text(lock(), fmt::format("{}\n", kDaemonPid));
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), fmt::format("unloading gui/501/com.halvorix.velto (pid {})\n", kDaemonPid));
    EXPECT_EQ(printed.back(), "daemon stopped\n");
    EXPECT_EQ(signals(), "");
    EXPECT_EQ(read_text(state / "launchctl"),
              "print gui/501/com.halvorix.velto\nbootout gui/501/com.halvorix.velto\n");
}

// Bootout exits 5, yet the wrapper still ends the job. Real sleep and the default clock are used
// here. The error comes only after the process is gone and carries launchctl's own message.
TEST_F(DaemonProcesses, AFailedBootoutIsReportedOnceTheDaemonHasStopped) {
    launchd(kDaemonPid, 5, "Boot-out failed: 5: Input/output error");
    alive(kDaemonPid);
    write_text(lock(), fmt::format("{}\n", kDaemonPid));
    StopHooks h = hooks();
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.clock = {};
    auto stopped = stop_daemon(home.path(), false, h);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(),
              "the daemon stopped but launchctl bootout failed: Boot-out failed: 5: Input/output error");
}

TEST_F(DaemonProcesses, AJobOfAnotherPidOrAFailingKill) {
    // launchd runs some other process: the daemon in the lock was started by hand and gets SIGTERM.
    launchd(4300);
    alive(kDaemonPid);
    write_text(state / "dies-on-term", "");
    write_text(lock(), fmt::format("{}\n", kDaemonPid));
    ASSERT_TRUE(stop_daemon(home.path(), false, hooks()));
    EXPECT_EQ(signals(), fmt::format("TERM {}\n", kDaemonPid));

    alive(kDaemonPid);
    write_text(state / "kill-fails", "");
    printed.clear();
    auto failed = stop_daemon(home.path(), false, hooks());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), fmt::format("kill -TERM {} failed", kDaemonPid));
    EXPECT_TRUE(printed.empty());
}

// The first line whose name is exactly pid and whose value after '=' is a number wins. CRLF
// endings are accepted, a non-numeric value is passed over, and "pid 12" without '=' gives
// nothing.
TEST(LaunchdPrint, JobPidLine) {
    struct Case {
        std::string output;
        std::optional<std::uint32_t> pid;
    };
    const std::vector<Case> cases = {
        {"gui/501/x = {\n\tstate = running\n\tpid = 812\n}\n", 812},
        {"a = 1\r\n  pid = 77\r\n", 77},
        {"\tpid = none\n\tpid = 9\n", 9},      // the first line that parses
        {"\tparent pid = 4\n", std::nullopt},  // the name must be exactly pid
        {"\tstate = waiting\n", std::nullopt},
        {"pid 12\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(launchd_job_pid(c.output), c.pid) << c.output;
}

}  // namespace
}  // namespace velto::loop
