// The keeper: a child that asks for one runs under velto's own program in its keeper mode, and nothing the
// child starts outlives it, whatever marker, group, session or directory it takes.

#include "base/keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "support/support.h"

namespace velto::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Keeper : ::testing::Test {
    TempDir dir;
    std::vector<pid_t> started;

    void SetUp() override {
        if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "needs /proc";
        process::set_keeper_program(VELTO_BIN);
        ASSERT_TRUE(process::keepers_available());
    }

    void TearDown() override {
        process::set_keeper_program("");
        // What a failing test left alive goes with it.
        for (pid_t pid : started)
            if (process_running(pid)) ::kill(pid, SIGKILL);
    }

    // A shell line that starts `sleep 300` as `launch` says ("{}" is the sleeper's shell), and waits
    // until it has written its pid to `pid_file`.
    std::string leftover_line(const fs::path& pid_file, const std::string& launch) const {
        fs::path script = dir / (pid_file.filename().string() + ".sh");
        write_text(script, fmt::format("echo $$ > '{}'\nexec sleep 300\n", pid_file.string()));
        std::string shell = fmt::format("sh '{}' </dev/null >/dev/null 2>&1", script.string());
        return fmt::format("{}\nwhile [ ! -s '{}' ]; do sleep 0.02; done",
                           fmt::format(fmt::runtime(launch), shell), pid_file.string());
    }

    process::Command shell(const std::string& line) const {
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", line};
        command.cwd = dir.path();
        command.env = {{"VELTO_RUN", test_run_id(1)}};
        command.own_process_group = true;
        command.keeper = true;
        return command;
    }

    pid_t written(const fs::path& pid_file) {
        auto pid = wait_for_written_pid(pid_file, 5);
        if (!pid) return 0;
        started.push_back(*pid);
        return *pid;
    }
};

// Every way out of a process group or a marked set stays inside the keeper: when the child ends, all of it
// is gone, and the child's own exit status is the one reported.
TEST_F(Keeper, NothingTheChildStartedOutlivesIt) {
    struct Case {
        const char* name;
        std::string launch;
    };
    const Case cases[] = {
        {"a new session, the marker kept", "setsid {} &"},
        {"a new session, the marker set to another value", "VELTO_RUN=" + test_run_id(2) + " setsid {} &"},
        {"a new session, the marker emptied", "VELTO_RUN= setsid {} &"},
        {"the marker removed after a double fork", "(env -u VELTO_RUN setsid {} &)"},
        {"a double fork after cd /", "(cd / && VELTO_RUN=other setsid {} &)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path pid_file = dir / fmt::format("leftover-{}.pid", n++);
        auto done = process::run(shell(leftover_line(pid_file, c.launch) + "\nexit 3"));
        ASSERT_TRUE(done) << done.error().render();
        EXPECT_EQ(done->status.code, 3);
        EXPECT_EQ(done->keeper.kept, process::Kept::Whole);
        pid_t pid = written(pid_file);
        ASSERT_NE(pid, 0) << "the leftover never started";
        EXPECT_FALSE(process_running(pid)) << "the leftover outlived its keeper";
    }
}

// The child's status comes back as the runner reports it without a keeper: an exit code, or the signal
// that ended it. The pid handed to `on_started` is the child's own, not the keeper's.
TEST_F(Keeper, TheChildsOwnStatusAndPidComeBack) {
    pid_t reported = 0;
    process::Command command =
        shell(fmt::format("echo $$ > '{}'; kill -TERM $$", (dir / "self.pid").string()));
    command.on_started = [&reported](pid_t pid) { reported = pid; };
    auto done = process::run(command);
    ASSERT_TRUE(done) << done.error().render();
    EXPECT_EQ(done->status.signal, SIGTERM);
    EXPECT_FALSE(done->status.code);
    EXPECT_EQ(done->keeper.kept, process::Kept::Whole);
    auto own = wait_for_written_pid(dir / "self.pid", 5);
    ASSERT_TRUE(own);
    EXPECT_EQ(reported, *own);

    auto spoken = process::run(shell("echo out; echo err >&2; exit 0"));
    ASSERT_TRUE(spoken);
    EXPECT_TRUE(spoken->status.success());
    EXPECT_EQ(spoken->out, "out\n");
    EXPECT_EQ(spoken->err, "err\n");
}

// A program that cannot be started fails the start as it does without a keeper, with the system's words.
TEST_F(Keeper, AProgramThatCannotStartIsTheStartsError) {
    for (const char* program : {"/nonexistent/velto-keeper-test", "velto-keeper-test-not-on-path"}) {
        SCOPED_TRACE(program);
        process::Command command = shell("");
        command.program = program;
        command.args = {};
        auto done = process::run(command);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().render(), "No such file or directory");
    }
}

// At the deadline the keeper ends its child and everything under it, and still says it ended whole.
TEST_F(Keeper, TheDeadlineEndsEverythingUnderTheKeeper) {
    fs::path pid_file = dir / "leftover.pid";
    process::Command command = shell(leftover_line(pid_file, "VELTO_RUN= setsid {} &") + "\nexec sleep 300");
    command.timeout = std::chrono::milliseconds(500);
    auto begun = Clock::now();
    auto done = process::run(command);
    ASSERT_TRUE(done) << done.error().render();
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(60));
    EXPECT_TRUE(done->timed_out);
    EXPECT_EQ(done->status.signal, SIGKILL);
    EXPECT_EQ(done->keeper.kept, process::Kept::Whole);
    pid_t pid = written(pid_file);
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(process_running(pid));
}

// A child that kills its keeper: the keeper ends without saying it ended everything, so what it held
// counts as possibly alive.
TEST_F(Keeper, AKeeperThatWasKilledIsLost) {
    fs::path pid_file = dir / "leftover.pid";
    auto done = process::run(shell(leftover_line(pid_file, "setsid {} &") + "\nkill -KILL $PPID\nexit 0"));
    ASSERT_TRUE(done) << done.error().render();
    EXPECT_EQ(done->keeper.kept, process::Kept::Lost);
    EXPECT_NE(written(pid_file), 0);
}

}  // namespace
}  // namespace velto::testing
