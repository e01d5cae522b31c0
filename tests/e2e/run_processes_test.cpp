// What a run costs in processes: velto's own children, counted by stand-ins for git and ps first on PATH.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "run_fixture.h"

namespace velto::testing {
namespace {

// The program `name` on the test's own PATH.
std::string real_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : text::split(path ? path : "", ':'))
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return (fs::path(dir) / name).string();
    return name;
}

struct RunProcesses : RunEndToEnd {
    fs::path calls = git.path("calls.log");

    RunProcesses() {
        // Each logs its parent and what it was asked, then becomes the real program.
        for (const char* program : {"git", "ps", "kill"})
            fakes.add(program, fmt::format("#!/bin/sh\necho \"$PPID {} $*\" >> '{}'\nexec '{}' \"$@\"\n",
                                           program, calls.string(), real_program(program)));
    }

    // How many of the lines begin with `start` ("git rev-parse --git-dir"); each line is a program and
    // all its arguments, git's leading `-c <setting>` pairs left out.
    static int count_of(const std::vector<std::string>& children, std::string_view start) {
        int n = 0;
        for (std::string child : children) {
            while (child.starts_with("git -c ")) {
                auto end = child.find(' ', 7);
                child = "git" + (end == std::string::npos ? std::string() : child.substr(end));
            }
            n += child.starts_with(start) ? 1 : 0;
        }
        return n;
    }

    // The programs and subcommands that the process `parent` started, in order; the log is emptied.
    std::vector<std::string> children_of(std::uint32_t parent) {
        std::vector<std::string> out;
        std::string prefix = fmt::format("{} ", parent);
        for (const auto& line : lines_of(calls))
            if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        fs::remove(calls);
        return out;
    }
};

TEST_F(RunProcesses, ARunAsksGitLittleAndNeverStartsPsOrKill) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "start times come from ps without /proc";
    set_turns(
        R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Done."}])");
    // The second run also replaces the branch the first one pushed.
    for (int n = 0; n < 2; ++n) {
        fs::remove_all(home / "runs");
        auto r = velto({"project", "make the test pass", "--gate", "sh test.sh"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto rec = record();
        ASSERT_EQ(rec.status, records::RunStatus::Passed) << r.out;
        ASSERT_TRUE(rec.pushed);
        ASSERT_TRUE(rec.pid);
        auto children = children_of(*rec.pid);
        // The command's look at git itself, once before its first git command, is not the run's.
        EXPECT_EQ(count_of(children, "git --version"), 1);
        std::erase(children, "git --version");
        std::map<std::string, int> programs;
        for (const auto& child : children) programs[child.substr(0, child.find(' '))] += 1;
        std::string listed = text::join(children, "\n");
        // Start times come from /proc; no lock or record is tested for a live holder here.
        EXPECT_EQ(programs["ps"], 0) << listed;
        EXPECT_EQ(programs["kill"], 0) << listed;
        // One read of the checkout's configuration (for the settings, the checkout's check and the default
        // branch's settings alike), the clone, the run branch, the sweep's look, one count, whether the work
        // descends from the base, what the push replaces, the push and the checkout's branch read back.
        // The default branch's refs, the base and HEAD come from the files, and the push takes the count the
        // loop made after the sweep.
        EXPECT_LE(programs["git"], n == 0 ? 8 : 9) << listed;
        EXPECT_EQ(count_of(children, "git for-each-ref"), 0) << listed;
        EXPECT_EQ(count_of(children, "git config -z --show-scope"), 1) << listed;
        EXPECT_EQ(count_of(children, "git config --get"), 0) << listed;
        EXPECT_EQ(count_of(children, "git config --local"), 0) << listed;
        // What the push replaces is asked only once the checkout has a run branch to replace.
        EXPECT_EQ(count_of(children, "git rev-list --topo-order"), n == 0 ? 0 : 1) << listed;
        EXPECT_EQ(count_of(children, "git rev-parse HEAD"), 0) << listed;
        EXPECT_EQ(count_of(children, "git rev-list --count"), 1) << listed;
        EXPECT_EQ(count_of(children, "git rev-parse --git-dir"), 0) << listed;
        if (n == 1) {
            EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("pushing velto replaced 1 commit(s) there"),
                      std::string::npos);
        }
    }
}

// Work the assistant leaves uncommitted is the sweep's, and the count after the sweep's commit comes from
// the files.
TEST_F(RunProcesses, TheSweepsCommitIsCountedWithoutGit) {
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "text": "Done."}])");
    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    ASSERT_EQ(rec.status, records::RunStatus::Passed) << r.out;
    EXPECT_EQ(rec.commits, 1u);
    ASSERT_TRUE(rec.pid);
    auto children = children_of(*rec.pid);
    std::string listed = text::join(children, "\n");
    EXPECT_EQ(count_of(children, "git commit"), 1) << listed;
    EXPECT_EQ(count_of(children, "git rev-list --count"), 0) << listed;
    EXPECT_EQ(text::trim(git.git(checkout, {"log", "-1", "--format=%B", "velto"})),
              fmt::format("velto: iteration 1 (swept)\n\nRun {}.\n\nVelto-Run: {}", rec.id, rec.id));
}

// A loop pass looks at each checkout once as it chooses its repositories; the run it then starts does
// not ask again.
TEST_F(RunProcesses, ALoopRunDoesNotAskAgainForTheCheckoutThePassSaw) {
    set_turns(
        R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Done."}])");
    write_text(home / "operator.toml", "[repos.project]\nloop = true\ngate = \"sh test.sh\"\n");
    write_task("0001-finish.md", "title: Finish the project\n");
    auto r = run_velto({"loop", "--once", "--no-triage"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    ASSERT_EQ(rec.status, records::RunStatus::Passed) << r.out;
    ASSERT_TRUE(rec.pid);
    // Every git child of the pass, the run's included: the pass and its runs are one process.
    auto children = children_of(*rec.pid);
    std::string listed = text::join(children, "\n");
    // The command's own look that some repository loops, and the pass's as it chooses them.
    EXPECT_LE(count_of(children, "git rev-parse --git-dir"), 2) << listed;
    EXPECT_EQ(count_of(children, "git rev-list --count"), 1) << listed;
    EXPECT_EQ(count_of(children, "git clone"), 1) << listed;
    // The run's settings read the checkout's configuration once, and that read serves the default branch.
    EXPECT_EQ(count_of(children, "git config -z --show-scope"), 1) << listed;
    EXPECT_EQ(count_of(children, "git config --get"), 0) << listed;
    EXPECT_EQ(count_of(children, "git config --local"), 0) << listed;
    // The checkout has no run branch: its files say so, for the round's look whether one waits to be
    // merged and for the push alike.
    EXPECT_EQ(count_of(children, "git rev-parse --verify --quiet velto"), 0) << listed;
    EXPECT_EQ(count_of(children, "git rev-list --topo-order"), 0) << listed;
}

}  // namespace
}  // namespace velto::testing
