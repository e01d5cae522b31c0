#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "records/run_list.h"
#include "run/run_folder.h"
#include "run_fixture.h"

namespace velto::testing {
namespace {

const char* const kPassingTurn =
    R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Added done.txt."}])";

TEST_F(RunEndToEnd, APromptRunThatPassesLeavesItsBranchRecordsAndSummary) {
    set_turns(kPassingTurn);
    // VELTO_CLAUDE_BIN is not consulted by `run`: the default "claude" (the stand-in on PATH) runs.
    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh", "--push-remote"},
                   {{"VELTO_CLAUDE_BIN", "/nonexistent/claude"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("starting run against project (gate: sh test.sh)\n")) << r.out;

    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed);
    EXPECT_EQ(rec.mode, "prompt");
    EXPECT_EQ(rec.prompt, "make the test pass");
    EXPECT_EQ(rec.gate, "sh test.sh");
    EXPECT_EQ(rec.branch, "velto");
    EXPECT_EQ(rec.commits, 1u);
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_TRUE(rec.pushed);
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_TRUE(rec.ended_at);
    EXPECT_EQ(rec.detail, "1 commits, 1 iterations");
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.turns[0].gate, "pass");
    EXPECT_EQ(rec.turns[0].model, "sonnet");
    EXPECT_EQ(fs::path(run_dir()).filename().string(), rec.id);

    EXPECT_TRUE(
        r.out.ends_with(fmt::format("\n{0} — passed · 1 commits pushed velto · sonnet\n"
                                    "review it:  git -C {1} fetch origin velto && git -C {1} switch velto\n",
                                    rec.id, checkout.string())))
        << r.out;
    // The run's log lines are also shown while it runs.
    EXPECT_NE(r.out.find("gate: pass"), std::string::npos) << r.out;

    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("gate: pass"), std::string::npos);
    auto transcript = lines_of(run_dir() / "transcript.jsonl");
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(nlohmann::json::parse(transcript.back())["type"], "result");
    auto ledger = lines_of(home / "reports" / "project.jsonl");
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(ledger[0])["id"], rec.id);

    // The branch reached the checkout and the remote, with the run's trailer and no task trailer.
    std::string message = git.git(checkout, {"log", "-1", "--format=%B", "velto"});
    EXPECT_NE(message.find("Add done.txt"), std::string::npos) << message;
    EXPECT_NE(message.find("Velto-Run: " + rec.id), std::string::npos) << message;
    EXPECT_EQ(message.find("Velto-Task:"), std::string::npos) << message;
    EXPECT_EQ(git.rev(remote, "velto"), git.rev(checkout, "velto"));
    EXPECT_EQ(git.rev(checkout, "main"), git.rev(remote, "main"));  // the default branch is untouched
    EXPECT_EQ(git.git(checkout, {"show", "velto:done.txt"}), "ok\n");

    EXPECT_FALSE(fs::exists(home / "locks" / "project.lock"));
    EXPECT_NE(file_or_empty(osascript_log).find("velto: project passed"), std::string::npos);
    ASSERT_EQ(claude_starts().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(claude_starts()[0])["prompt"], "make the test pass");
}

// A repository named like one of velto's own files of the run folder (as they were named before they took
// a leading dot) runs as any other: its clone takes no file's place.
TEST_F(RunEndToEnd, ARepositoryNamedLikeVeltosOwnFilesOfTheRunFolderRuns) {
    for (const std::string name : {"lease", "base", "ledger.pending"}) {
        SCOPED_TRACE(name);
        set_turns(kPassingTurn);
        const fs::path own = git.clone(remote, name + "-checkout");
        register_repos({{name, own}});
        auto r = velto({name, "make the test pass", "--gate", "sh test.sh"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto listed = records::list_run_records(home / "runs", 1);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].repo, name);
        EXPECT_EQ(listed[0].status, records::RunStatus::Passed) << listed[0].detail;
        EXPECT_TRUE(listed[0].pushed);
        EXPECT_EQ(git.git(own, {"show", "velto:done.txt"}), "ok\n");
    }
}

TEST_F(RunEndToEnd, ARunThatFailsStillExitsZeroAndOffersNoReview) {
    auto r =
        velto({"project", "anything", "--gate", "true", "--claude-bin", git.path("no-such-claude").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Failed);
    EXPECT_NE(rec.detail.find("no-such-claude"), std::string::npos) << rec.detail;
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — failed · 0 commits · sonnet\n", rec.id))) << r.out;
    EXPECT_EQ(r.out.find("review it:"), std::string::npos);
    EXPECT_EQ(lines_of(home / "reports" / "project.jsonl").size(), 1u);
    EXPECT_FALSE(fs::exists(home / "locks" / "project.lock"));
}

TEST_F(RunEndToEnd, RefusalsBeforeTheRunWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"project", "x", "--mode", "Task", "--gate", "true"}, "error: unknown mode `Task`\n"},
        {{"project", "--gate", "true"}, "error: a prompt run needs input: `velto run project \"...\"`\n"},
        {{"project", " ", "--mode", "incident", "--gate", "true"},
         "error: a incident run needs input: `velto run project \"...\"`\n"},
        {{"project", "--mode", "task", "--gate", "true"},
         "error: a task run needs `--task <id>` (see `velto task list project`)\n"},
        {{"project", "--mode", "task", "--task", "9", "--gate", "true"},
         "error: no task `0009` in project\n"},
        {{"project", "x"},
         "error: no gate could be inferred for project — a run without a gate is a single unchecked pass "
         "reported as `passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated).\n"},
        // An unknown repository is said before its mode, input, task or gate.
        {{"nosuch", "hello"}, "error: no such repository `nosuch` — add it with `velto add nosuch`\n"},
        {{"nosuch", "--mode", "Task"},
         "error: no such repository `nosuch` — add it with `velto add nosuch`\n"},
        {{"nosuch", "--mode", "task", "--task", "9", "--gate", "true"},
         "error: no such repository `nosuch` — add it with `velto add nosuch`\n"},
    };
    for (const auto& c : cases) {
        auto r = velto(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(run_dirs().empty());
    EXPECT_FALSE(fs::exists(home / "locks" / "project.lock"));  // locks/ also holds the registry's edit lock
    EXPECT_FALSE(fs::exists(home / "reports"));
    EXPECT_FALSE(fs::exists(claude_log));
    EXPECT_EQ(git.git(checkout, {"branch", "--list", "velto"}), "");
}

// A registered checkout that git cannot start a run from is said before anything else (its mode, task,
// gate, the start of the run), and nothing is written.
TEST_F(RunEndToEnd, ACheckoutThatIsNoRepositoryOrHasNoCommitIsSaidFirstAndNothingIsWritten) {
    auto empty = git.make_checkout("empty", false);
    register_repos({{"project", checkout}, {"empty", empty}});
    write_task("0001-finish.md", "title: Finish the project\n");
    struct Case {
        std::string what;
        std::string repo;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a plain folder in the checkout's place", "project",
         fmt::format("error: {} is not a git repository\n", checkout.string())},
        {"a repository without a commit", "empty",
         fmt::format(
             "error: {} has no commits yet — a run starts from its default branch: commit to it first\n",
             empty.string())},
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {"x"},
        {"x", "--gate", "true"},
        {"x", "--mode", "Task", "--gate", "true"},
        {"--mode", "task", "--task", "1"},
        {"--mode", "task", "--task", "9", "--gate", "true"},
    };
    fs::remove_all(checkout);
    fs::create_directories(checkout);
    write_text(checkout / "notes.txt", "no longer a repository\n");
    fs::create_directories(home / "runs");
    const auto task_before = task_file("0001");
    for (const auto& c : cases)
        for (auto args : option_sets) {
            SCOPED_TRACE(c.what + ": " + text::join(args, " "));
            args.insert(args.begin(), c.repo);
            auto r = velto(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
        }
    EXPECT_TRUE(run_dirs().empty());
    EXPECT_FALSE(fs::exists(home / "locks" / "project.lock"));
    EXPECT_FALSE(fs::exists(home / "locks" / "empty.lock"));
    EXPECT_FALSE(fs::exists(home / "reports"));
    EXPECT_FALSE(fs::exists(claude_log));
    EXPECT_EQ(task_file("0001"), task_before);
    EXPECT_EQ(git.git(empty, {"for-each-ref"}), "");
}

// A repository without a commit whose files leave that to git (its .git is a file) is found out as the run
// branches, and the run's failure says so.
TEST_F(RunEndToEnd, ARunOfARepositoryWithoutACommitFailsSayingSo) {
    auto empty = git.path("separate");
    git.git(git.path(""),
            {"init", "-q", "--separate-git-dir", git.path("separate.git").string(), empty.string()});
    register_repos({{"empty", empty}});
    auto r = velto({"empty", "x", "--gate", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Failed);
    EXPECT_EQ(rec.detail,
              fmt::format("{} has no commits yet — a run starts from its default branch: commit to it first",
                          empty.string()));
    EXPECT_FALSE(fs::exists(claude_log));
}

TEST_F(RunEndToEnd, TheRunDriverRefusesAnUnknownRepositoryAndAHeldLock) {
    auto unknown = velto({"nope", "x", "--gate", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "error: no such repository `nope` — add it with `velto add nope`\n");

    // A live process (this test) holds the repository's run lock: a second run is refused.
    write_text(home / "locks" / "project.lock", fmt::format("{}\n", getpid()));
    auto locked = velto({"project", "x", "--gate", "true"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, "starting run against project (gate: true)\n");
    EXPECT_EQ(locked.err,
              fmt::format("error: a run for `project` is already in progress (pid {})\n", getpid()));
    EXPECT_EQ(read_text(home / "locks" / "project.lock"), fmt::format("{}\n", getpid()));
    EXPECT_TRUE(run_dirs().empty());
    EXPECT_FALSE(fs::exists(claude_log));
}

TEST_F(RunEndToEnd, ClampsReachTheAssistant) {
    // --budget 0 becomes one cent: the first turn may spend it, and the next loop head stops the run.
    // --max-iterations 500 would allow 100 turns; the budget stops the run first.
    set_turns(R"([{"text": "", "cost": 0.01}])");
    auto r = velto({"project", "go", "--gate", "sh test.sh", "--budget", "0", "--max-iterations", "500"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto starts = claude_starts();
    ASSERT_EQ(starts.size(), 1u);
    auto args = nlohmann::json::parse(starts[0])["args"];
    EXPECT_EQ(args[12], "--max-budget-usd");
    EXPECT_EQ(args[13], "0.01");
    EXPECT_EQ(args[11], "sonnet");
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("budget exhausted at $0.01"), std::string::npos);
    EXPECT_EQ(record().status, records::RunStatus::Exhausted);
}

// Every directory velto made under the home is 0700 and every file 0600 (the guard script 0700, its owner
// runs it), under the default mask; the work clone, which git made, is reachable through the run's
// directory alone. One line per entry that is not so.
std::string open_entries(const fs::path& home, const std::string& clone_name) {
    std::string out;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        auto relative = fs::relative(path, home);
        if (it->is_directory() && path.filename() == clone_name && relative.begin()->string() == "runs") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        unsigned mode = st.st_mode & 07777;
        unsigned wanted = S_ISDIR(st.st_mode) || path.filename() == run::kGuardScriptName ? 0700u : 0600u;
        if (mode != wanted) out += fmt::format("{} {:o}\n", relative.string(), mode);
    }
    return out;
}

TEST_F(RunEndToEnd, WhatARunLeavesInTheHomeIsPrivateUnderAnOpenMask) {
    mode_t old_mask = ::umask(022);
    set_turns(kPassingTurn);
    auto filed = run_velto({"task", "new", "project", "Make the test pass"});
    auto init = run_velto({"daemon", "--init"});
    auto config = run_velto({"config", "project", "--gate", "sh test.sh"});
    auto r = velto({"project", "--mode", "task", "--task", "0001", "--gate", "sh test.sh"});
    ::umask(old_mask);
    ASSERT_EQ(filed.status, 0) << filed.err;
    ASSERT_EQ(init.status, 0) << init.err;
    ASSERT_EQ(config.status, 0) << config.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(record().status, records::RunStatus::Passed) << r.out;
    EXPECT_TRUE(fs::exists(run_dir() / run::kGuardScriptName));
    EXPECT_TRUE(fs::exists(home / "reports" / "project.jsonl"));
    EXPECT_TRUE(fs::exists(home / "operator.toml"));
    // repos.toml was written by the test, not by velto.
    fs::permissions(home / "repos.toml", fs::perms(0600), fs::perm_options::replace);
    EXPECT_EQ(open_entries(home, "project"), "");
}

}  // namespace
}  // namespace velto::testing
