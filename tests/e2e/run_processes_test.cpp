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
            fakes.add(program, fmt::format("#!/bin/sh\necho \"$PPID {} $1\" >> '{}'\nexec '{}' \"$@\"\n",
                                           program, calls.string(), real_program(program)));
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
        std::map<std::string, int> programs;
        for (const auto& child : children) programs[child.substr(0, child.find(' '))] += 1;
        std::string listed = text::join(children, "\n");
        // Start times come from /proc; no lock or record is tested for a live holder here.
        EXPECT_EQ(programs["ps"], 0) << listed;
        EXPECT_EQ(programs["kill"], 0) << listed;
        // The settings, the clone, its branch and base, the sweep's look, the counts and the push.
        EXPECT_LE(programs["git"], 12) << listed;
        if (n == 1) {
            EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("pushing velto replaced 1 commit(s) there"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velto::testing
