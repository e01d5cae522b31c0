// The processes a run leaves behind, found by its marker, by descent and as orphans velto adopted, and
// ended without touching another run's.

#include "run/run_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/descendants.h"
#include "base/process.h"
#include "base/text.h"
#include "run/context.h"
#include "support/support.h"

namespace velto::testing {
namespace {

// The state letter of a process, none when it does not exist.
std::optional<char> state_of(pid_t pid) {
    std::error_code ec;
    fs::path stat = fmt::format("/proc/{}/stat", pid);
    if (!fs::exists(stat, ec)) return std::nullopt;
    std::string text;
    try {
        text = read_text(stat);
    } catch (...) {
        return std::nullopt;
    }
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// This process's children that have ended and wait to be reaped.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        const std::string name = dir.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        try {
            text = read_text(dir.path() / "stat");
        } catch (...) {
            continue;
        }
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        auto fields = text::split(text.substr(close + 2), ' ');
        if (fields.size() > 1 && fields[0] == "Z" && std::stol(fields[1]) == ::getpid())
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The test process adopts the orphans of what it starts, as velto does for its runs.
struct RunProcessSets : ::testing::Test {
    TempDir dir;
    std::vector<pid_t> started;

    void SetUp() override {
        if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
        ASSERT_TRUE(process::become_child_subreaper());
    }

    void TearDown() override {
        for (pid_t pid : started)
            if (process_running(pid)) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        process::reap_adopted_orphans();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }

    // Starts `sleep 300` in a session of its own, its parent gone at once: with the run's marker when
    // one is given, working in `cwd`. `shape` is the shell line around it ("{}" is the sleeping command).
    pid_t leftover(std::optional<std::string> run, const fs::path& cwd,
                   const std::string& shape = "exec sleep 300") {
        fs::path pid_file = dir / fmt::format("leftover-{}.pid", started.size());
        write_text(dir / "leftover.sh", fmt::format("echo $$ > '{}'\n{}\n", pid_file.string(), shape));
        process::Command command;
        command.program = "/bin/sh";
        command.args = {
            "-c", fmt::format("setsid sh '{}' </dev/null >/dev/null 2>&1 &", (dir / "leftover.sh").string())};
        command.cwd = cwd;
        command.env = {{"VELTO_RUN", run}};
        auto done = process::run(command);
        EXPECT_TRUE(done && done->status.success());
        auto pid = wait_for_written_pid(pid_file);
        EXPECT_TRUE(pid) << "the leftover never wrote its pid";
        if (!pid) return 0;
        started.push_back(*pid);
        return *pid;
    }

    run::RunContext run_in(const std::string& id) {
        run::RunContext context;
        context.record.id = id;
        context.run_dir = dir / id;
        fs::create_directories(context.run_dir);
        return context;
    }
};

// Two runs driven at once, as a loop pass drives them: ending one run's processes ends what is its own
// (marked, descended from its own, orphans working in its directory) and leaves the other's and whatever
// cannot be told apart; once the other run is the only one driven, its unmarked orphans are its own.
TEST_F(RunProcessSets, EndingOneRunsProcessesLeavesTheOtherRunsAlive) {
    auto first = run_in(test_run_id(1));
    auto second = run_in(test_run_id(2));
    std::optional<run::DrivenRun> first_driven(std::in_place, first.record.id);
    run::DrivenRun second_driven(second.record.id);

    struct Leftover {
        const char* name;
        pid_t pid;
        bool first_ends_it;
    };
    const Leftover leftovers[] = {
        {"the first run's, marked", leftover(first.record.id, first.run_dir), true},
        {"the second run's, marked", leftover(second.record.id, second.run_dir), false},
        {"unmarked, in the first run's directory", leftover(std::nullopt, first.run_dir), true},
        {"unmarked, in the second run's directory", leftover(std::nullopt, second.run_dir), false},
        {"unmarked, elsewhere", leftover(std::nullopt, "/"), false},
        {"the first run's, marked, that left the clone", leftover(first.record.id, "/"), true},
    };
    // A marked process whose child dropped the marker: the child descends from the run's.
    pid_t parent = leftover(
        first.record.id, first.run_dir,
        fmt::format("env -u VELTO_RUN sleep 300 & echo $! > '{}'; wait", (dir / "child.pid").string()));
    auto written = wait_for_written_pid(dir / "child.pid");
    ASSERT_TRUE(written) << "the leftover's child never wrote its pid";
    pid_t child = *written;
    started.push_back(child);
    for (const auto& l : leftovers) ASSERT_TRUE(process_running(l.pid)) << l.name;
    ASSERT_TRUE(process_running(child));

    EXPECT_TRUE(run::end_run_processes(first));
    for (const auto& l : leftovers) EXPECT_EQ(process_running(l.pid), !l.first_ends_it) << l.name;
    EXPECT_FALSE(process_running(parent));
    EXPECT_FALSE(process_running(child)) << "a descendant that dropped the marker";
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{}) << "the adopted orphans it ended are reaped";
    EXPECT_NE(read_text(first.run_dir / "log.txt").find("ended 5 process(es)"), std::string::npos);

    // The first run is over: what nobody else could have left is the second run's.
    first_driven.reset();
    EXPECT_TRUE(run::end_run_processes(second));
    for (const auto& l : leftovers) EXPECT_FALSE(process_running(l.pid)) << l.name;
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

// A run whose driver is gone: its marked processes and their descendants end, and nothing unmarked.
TEST_F(RunProcessSets, ADeadRunsMarkedProcessesEndAndNothingElse) {
    auto dead = run_in(test_run_id(3));
    pid_t marked = leftover(dead.record.id, dead.run_dir);
    pid_t unmarked = leftover(std::nullopt, dead.run_dir);
    pid_t other = leftover(test_run_id(4), dead.run_dir);
    auto ended = run::end_dead_run_processes(dead.record.id);
    EXPECT_TRUE(ended.available);
    EXPECT_EQ(ended.ended, 1u);
    EXPECT_TRUE(ended.left.empty());
    EXPECT_FALSE(process_running(marked));
    EXPECT_TRUE(process_running(unmarked));
    EXPECT_TRUE(process_running(other));
}

// Reaping adopted orphans never takes a child the runner started and waits for: its exit status is still
// the runner's to read.
TEST_F(RunProcessSets, ReapingAdoptedOrphansLeavesTheRunnersChildren) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "exit 3"};
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto child = process::spawn(command);
    ASSERT_TRUE(child);
    pid_t orphan = leftover(std::nullopt, dir.path(), "exit 0");
    for (int i = 0; i < 300 && (!process::child_exited(*child) || process_running(orphan)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_of(orphan), 'Z');

    EXPECT_GE(process::reap_adopted_orphans(), 1u);
    EXPECT_EQ(state_of(orphan), std::nullopt);
    EXPECT_EQ(process::wait_child(*child).code, 3);
}

// The run's clone is quiet (its check may stand between velto's own git calls) only once nothing of the run
// can be left: its last keeper ended whole and nothing started since; while another run is driven, an
// unmarked orphan could be either run's and is left alone, and a program that does not adopt orphans cannot
// find those that left the run.
TEST_F(RunProcessSets, TheCloneIsQuietOnlyWhenNothingOfTheRunCanBeLeft) {
    auto run = run_in(test_run_id(5));
    std::optional<run::DrivenRun> driven(std::in_place, run.record.id);
    std::optional<run::DrivenRun> other(std::in_place, "6666666666666666");
    run.kept_whole = process::children_started();
    EXPECT_TRUE(run::end_run_processes(run));
    EXPECT_EQ(run.clone_quiet->since.load(), run::CloneQuiet::kNever) << "another run is driven";

    other.reset();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    EXPECT_TRUE(run::end_run_processes(run));
    EXPECT_EQ(run.clone_quiet->since.load(), run::CloneQuiet::kNever) << "orphans are not adopted";

    ASSERT_TRUE(process::become_child_subreaper());
    run.kept_whole.reset();
    EXPECT_TRUE(run::end_run_processes(run));
    EXPECT_EQ(run.clone_quiet->since.load(), run::CloneQuiet::kNever) << "no keeper ended whole";

    run.kept_whole = process::children_started() - 1;
    EXPECT_TRUE(run::end_run_processes(run));
    EXPECT_EQ(run.clone_quiet->since.load(), run::CloneQuiet::kNever) << "something started after the keeper";

    run.kept_whole = process::children_started();
    EXPECT_TRUE(run::end_run_processes(run));
    EXPECT_EQ(run.clone_quiet->since.load(), process::children_started());
}

// A look at the processes that runs out of descriptors says it could not tell, never that nothing is there.
TEST_F(RunProcessSets, ALookThatRunsOutOfDescriptorsCannotTell) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(probe) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        held.push_back(fd);
    auto ended = process::end_marked_set({"VELTO_RUN", test_run_id(12), {}, true});
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(ended.unknown);
    EXPECT_TRUE(ended.left.empty());
}

// A keeper that could not end everything, or was ended itself, closes the clone to velto's git with the
// reason; so does a look at the processes that failed. The first reason stays.
TEST_F(RunProcessSets, WhatMayStillBeAliveClosesTheClone) {
    auto run = run_in(test_run_id(7));
    run::note_keeper_end(run, {process::Kept::Whole, 0, 1}, "the turn");
    EXPECT_FALSE(run::run_alive(run));
    EXPECT_EQ(run.kept_whole, std::optional<std::uint64_t>(1));
    run::note_keeper_end(run, {process::Kept::Lost, 0, 2}, "the gate");
    EXPECT_FALSE(run.kept_whole);
    ASSERT_TRUE(run::run_alive(run));
    EXPECT_EQ(*run::run_alive(run),
              "the keeper of the gate was ended before it could end what the gate started");
    run::note_keeper_end(run, {process::Kept::Left, 2, 3}, "the turn");
    EXPECT_EQ(*run::run_alive(run),
              "the keeper of the gate was ended before it could end what the gate started");

    auto other = run_in(test_run_id(8));
    run::note_keeper_end(other, {process::Kept::Left, 2, 3}, "the turn");
    EXPECT_EQ(*run::run_alive(other), "2 process(es) that the turn started were still alive after SIGKILL");

    auto looked = run_in(test_run_id(9));
    looked.settings.end_processes = [](const process::MarkedSet&) {
        return process::EndedSet{
            true, 0, {}, std::string("the processes could not be looked at in /proc: x")};
    };
    EXPECT_FALSE(run::end_run_processes(looked));
    ASSERT_TRUE(run::run_alive(looked));
    EXPECT_EQ(*run::run_alive(looked),
              "velto could not tell whether any is alive: the processes could not be looked at in /proc: x");
    EXPECT_EQ(looked.clone_quiet->since.load(), run::CloneQuiet::kNever);
}

}  // namespace
}  // namespace velto::testing
