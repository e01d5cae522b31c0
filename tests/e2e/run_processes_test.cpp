// What a run costs in processes: velto's own children, counted by stand-ins for git and ps first on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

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
        // descends from the base, what the push replaces, the push, the checkout's branch read back and
        // whether a commit stays in the clone alone. The default branch's refs, the base and HEAD come from
        // the files, and the push takes the count the loop made after the sweep.
        EXPECT_LE(programs["git"], n == 0 ? 9 : 10) << listed;
        EXPECT_EQ(count_of(children, "git rev-list -n 1"), 1) << listed;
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

// A turn that leaves a process behind in a session of its own, out of reach of the assistant's process
// group: it is ended before velto's own git reads the clone, and the run ends by itself.
struct RunLeftovers : RunEndToEnd {
    fs::path script = git.path("leftover.sh");
    fs::path pid_file = git.path("leftover.pid");

    ~RunLeftovers() override {
        // A leftover a failing test left alive goes with the test, with its session's group.
        if (auto pid = leftover_pid(); pid && process_running(*pid)) ::kill(-*pid, SIGKILL);
    }

    // The turn's shell line that starts the leftover, a shell running `body` after it has written its pid,
    // as `launch` says ("{}" is the shell's command line), and waits until it runs.
    std::string start_leftover(const std::string& body, const std::string& launch = "setsid {} &") {
        write_text(script, fmt::format("echo $$ > '{}'\n{}\n", pid_file.string(), body));
        std::string shell = fmt::format("sh '{}' </dev/null >/dev/null 2>&1", script.string());
        return fmt::format("{}\nwhile [ ! -s '{}' ]; do sleep 0.05; done",
                           fmt::format(fmt::runtime(launch), shell), pid_file.string());
    }

    std::optional<pid_t> leftover_pid() const {
        const std::string content = file_or_empty(pid_file);
        std::string_view written = text::trim(content);
        if (written.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(std::string(written)));
    }

    static std::optional<std::string> read_proc(const std::string& path) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        try {
            return read_text(path);
        } catch (...) {
            return std::nullopt;
        }
    }

    // The live processes whose environment names the run.
    static std::vector<pid_t> marked_with(const std::string& run_id) {
        std::vector<pid_t> found;
        const std::string entry = "VELTO_RUN=" + run_id;
        std::error_code ec;
        for (const auto& dir : fs::directory_iterator("/proc", ec)) {
            const std::string name = dir.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto environ_text = read_proc((dir.path() / "environ").string());
            if (!environ_text) continue;
            for (const auto& var : text::split(*environ_text, '\0'))
                if (var == entry && process_running(static_cast<pid_t>(std::stol(name))))
                    found.push_back(std::stol(name));
        }
        return found;
    }

    // Runs velto to its end, at most `limit`.
    process::Output velto_within(std::vector<std::string> args, std::chrono::seconds limit) const {
        args.insert(args.begin(), "run");
        process::Command command = velto_command(args);
        command.timeout = limit;
        auto done = process::run(command);
        if (!done) throw std::runtime_error(done.error().render());
        return *done;
    }

    void set_turn(nlohmann::json turn) { set_turns(nlohmann::json::array({std::move(turn)}).dump()); }
};

TEST_F(RunLeftovers, AProcessThatLeftTheAssistantsGroupIsEndedWithItsRun) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    struct Case {
        const char* name;
        const char* launch;  // how the leftover's shell is started
    };
    const Case cases[] = {
        {"a new session", "setsid {} &"},
        // Forked twice, its parent gone at once: without the run's marker and outside the clone, it is
        // known only as an orphan of the run's.
        {"a double fork that dropped the marker and left the clone",
         "(cd / && env -u VELTO_RUN setsid {} &)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "runs");
        fs::remove(pid_file);
        std::string line = start_leftover("exec sleep 300", c.launch);
        set_turn(
            {{"edits", {{{"path", "done.txt"}, {"content", "ok\n"}}}}, {"run", {line}}, {"text", "Done."}});
        auto done =
            velto_within({"project", "make the test pass", "--gate", "sh test.sh"}, std::chrono::seconds(60));
        ASSERT_FALSE(done.timed_out) << done.out << done.err;
        ASSERT_EQ(done.status.code, 0) << done.out << done.err;
        auto rec = record();
        EXPECT_EQ(rec.status, records::RunStatus::Passed) << done.out;
        auto pid = leftover_pid();
        ASSERT_TRUE(pid) << "the leftover never started: " << done.out
                         << file_or_empty(run_dir() / "log.txt");
        EXPECT_FALSE(process_running(*pid)) << "the leftover outlived its run";
        EXPECT_EQ(marked_with(rec.id), std::vector<pid_t>{});
    }
}

// Whatever the turn started is gone when the gate starts, however it left the assistant: a new session
// with the run's marker, another run's, an empty one, none after a double fork, or none after `cd /`. The
// gate itself fails while the leftover lives.
TEST_F(RunLeftovers, EveryProcessTheTurnStartedIsGoneWhenTheGateStarts) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    struct Case {
        const char* name;
        const char* launch;
    };
    const Case cases[] = {
        {"the marker kept", "setsid {} &"},
        {"the marker set to another value", "VELTO_RUN=0123456789abcdef setsid {} &"},
        {"the marker emptied", "VELTO_RUN= setsid {} &"},
        {"the marker removed after a double fork", "(env -u VELTO_RUN setsid {} &)"},
        {"after cd /", "(cd / && VELTO_RUN=other setsid {} &)"},
    };
    fs::path check = git.path("leftover-gone.sh");
    write_text(check,
               fmt::format("pid=$(cat '{}')\nif kill -0 \"$pid\" 2>/dev/null && ! grep -q '^State:.*Z' "
                           "/proc/$pid/status; then echo \"error: leftover $pid alive\"; exit 1; fi\n",
                           pid_file.string()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "runs");
        fs::remove(pid_file);
        set_turn({{"edits", {{{"path", "done.txt"}, {"content", "ok\n"}}}},
                  {"run", {start_leftover("exec sleep 300", c.launch)}},
                  {"text", "Done."}});
        auto done = velto_within(
            {"project", "make the test pass", "--gate", fmt::format("sh test.sh && sh '{}'", check.string())},
            std::chrono::seconds(60));
        ASSERT_FALSE(done.timed_out) << done.out << done.err;
        auto pid = leftover_pid();
        ASSERT_TRUE(pid) << "the leftover never started: " << done.out;
        EXPECT_FALSE(process_running(*pid)) << "the leftover outlived its run";
        auto rec = record();
        EXPECT_EQ(rec.status, records::RunStatus::Passed)
            << "the gate met the leftover: " << file_or_empty(run_dir() / "log.txt");
    }
}

// A survivor that waits for velto's own configuration to replace the model's, then turns the clone's HEAD
// reflog into a link to a file of the user's: it is gone before velto's git starts, so nothing of velto's
// is ever written through the link.
TEST_F(RunLeftovers, ASurvivorThatPlantsALinkAfterTheSealNeverReachesVeltosGit) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    fs::path outside = git.path("bashrc");
    write_text(outside, "# the user's own file\n");
    std::string body = fmt::format(
        "while grep -q '^\\[probe\\]' .git/config; do sleep 0.005; done\n"
        "rm -f .git/logs/HEAD && ln -s '{}' .git/logs/HEAD\nexec sleep 300",
        outside.string());
    // The model's own setting is in the clone's configuration until velto puts its own there.
    set_turn({{"edits", {{{"path", "done.txt"}, {"content", "ok\n"}}}},
              {"run",
               {"printf '[probe]\\n\\tmark = 1\\n' >> .git/config",
                start_leftover(body, "VELTO_RUN=0123456789abcdef setsid {} &")}},
              {"text", "Done."}});
    auto done =
        velto_within({"project", "make the test pass", "--gate", "sh test.sh"}, std::chrono::seconds(60));
    ASSERT_FALSE(done.timed_out) << done.out << done.err;
    auto pid = leftover_pid();
    ASSERT_TRUE(pid) << "the leftover never started: " << done.out;
    EXPECT_FALSE(process_running(*pid));
    EXPECT_EQ(read_text(outside), "# the user's own file\n") << "velto's git wrote through the link";
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed) << file_or_empty(run_dir() / "log.txt");
    EXPECT_EQ(rec.commits, 1u);
}

// A program of the turn that kills the keeper it runs under: what the keeper held may still be alive, so
// the run fails closed. velto runs no git in the clone (the model's work stays uncommitted there), the
// clone is kept, the task is blocked with a note saying why, and the leftover is ended all the same.
TEST_F(RunLeftovers, AProgramThatKillsItsKeeperMakesTheRunFailClosed) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    write_task("0001-finish.md", "title: Finish the project\n");
    // Walks up from the shell to the first process that runs as a keeper, and kills it.
    const std::string kill_keeper =
        "p=$PPID\nwhile [ \"$p\" -gt 1 ]; do\n"
        "  if tr '\\0' ' ' < /proc/$p/cmdline | grep -q -- --velto-internal-keeper; then kill -KILL $p; exit "
        "0; "
        "fi\n"
        "  p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2)\ndone\necho 'no keeper found' >&2; exit 1";
    set_turn(
        {{"edits", {{{"path", "done.txt"}, {"content", "ok\n"}}}},
         {"run", {start_leftover("exec sleep 300", "VELTO_RUN=0123456789abcdef setsid {} &"), kill_keeper}},
         {"text", "Done."}});
    auto done = velto_within({"project", "--mode", "task", "--task", "1", "--gate", "sh test.sh"},
                             std::chrono::seconds(60));
    ASSERT_FALSE(done.timed_out) << done.out << done.err;
    auto rec = record();
    const std::string log = file_or_empty(run_dir() / "log.txt");
    EXPECT_EQ(rec.status, records::RunStatus::Failed) << log;
    EXPECT_NE(log.find("the keeper of the turn was ended"), std::string::npos) << log;
    EXPECT_NE(log.find("velto runs no git there"), std::string::npos) << log;
    const std::string task = task_file("0001");
    EXPECT_NE(task.find("status: blocked"), std::string::npos) << task;
    EXPECT_NE(task.find("the keeper of the turn was ended"), std::string::npos) << task;
    // Nothing of velto's committed the model's work: it waits in the kept clone, as the model left it.
    fs::path clone = run_dir() / "project";
    ASSERT_TRUE(fs::exists(clone / "done.txt"));
    EXPECT_EQ(text::trim(git.git(clone, {"log", "-1", "--format=%s"})), "add the test");
    EXPECT_FALSE(git.git(checkout, {"branch", "--list", "velto"}).find("velto") != std::string::npos);
    auto pid = leftover_pid();
    ASSERT_TRUE(pid);
    EXPECT_FALSE(process_running(*pid));
}

// A leftover that keeps putting a filter into the clone's configuration: velto's own git after the turn
// never runs it, since nothing of the run is left to put it back after velto has.
TEST_F(RunLeftovers, AFilterALeftoverKeepsWritingIntoTheConfigNeverRunsInVeltosGit) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    fs::path ran = git.path("filter-ran");
    // It puts the filter back the moment velto's own configuration replaces it, by a rename of its own.
    fs::path rewrite = git.path("rewrite.py");
    write_text(rewrite, fmt::format(R"(import os
config = open(".git/config").read() + '[filter "probe"]\n\tclean = touch {} && cat\n'
while True:
    with open(".git/config.probe", "w") as out:
        out.write(config)
    os.replace(".git/config.probe", ".git/config")
)",
                                    ran.string()));
    std::string body = fmt::format("exec python3 '{}'", rewrite.string());
    set_turn({{"edits",
               {{{"path", "done.txt"}, {"content", "ok\n"}},
                {{"path", ".gitattributes"}, {"content", "* filter=probe\n"}}}},
              {"run", {start_leftover(body), "sleep 0.2"}},
              {"text", "Done."}});
    auto done =
        velto_within({"project", "make the test pass", "--gate", "sh test.sh"}, std::chrono::seconds(60));
    ASSERT_FALSE(done.timed_out) << done.out << done.err;
    auto pid = leftover_pid();
    ASSERT_TRUE(pid) << "the leftover never started: " << done.out << file_or_empty(run_dir() / "log.txt");
    EXPECT_FALSE(process_running(*pid));
    EXPECT_FALSE(fs::exists(ran)) << "velto's git ran the clone's filter";
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed) << done.out;
    EXPECT_EQ(rec.commits, 1u) << done.out;
}

// A leftover holding the task files' lock for ever: the run's end, which writes the task under that lock,
// is not kept waiting.
TEST_F(RunLeftovers, ALeftoverHoldingTheTaskFilesLockDoesNotKeepTheRunsEndWaiting) {
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    write_task("0001-finish.md", "title: Finish the project\n");
    fs::path held = git.path("lock-held");
    fs::path lock = home / "locks" / ".tasks-project.lock";
    std::string body =
        fmt::format("exec flock '{}' sh -c 'echo held > {}; exec sleep 300'", lock.string(), held.string());
    set_turn(
        {{"edits", {{{"path", "done.txt"}, {"content", "ok\n"}}}},
         {"run",
          {start_leftover(body), fmt::format("while [ ! -f '{}' ]; do sleep 0.05; done", held.string())}},
         {"text", "Done."}});
    auto started = std::chrono::steady_clock::now();
    auto done = velto_within({"project", "--mode", "task", "--task", "1", "--gate", "sh test.sh"},
                             std::chrono::seconds(40));
    ASSERT_FALSE(done.timed_out) << "the run's end waited for the lock: " << done.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    ASSERT_EQ(done.status.code, 0) << done.out << done.err;
    ASSERT_TRUE(fs::exists(held)) << "the leftover never took the lock";
    EXPECT_FALSE(process_running(*leftover_pid()));
    // The run's end gave the task its status: its branch waits for review.
    EXPECT_NE(task_file("0001").find("status: review"), std::string::npos) << task_file("0001");
}

}  // namespace
}  // namespace velto::testing
