#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

    EXPECT_TRUE(r.out.ends_with(
        fmt::format("\n{} — passed · 1 commits pushed velto · sonnet\n"
                    "review it:  git -C <your checkout> fetch origin velto && git switch velto\n",
                    rec.id)))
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

TEST_F(RunEndToEnd, TheRunDriverRefusesAnUnknownRepositoryAndAHeldLock) {
    auto unknown = velto({"nope", "x", "--gate", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "starting run against nope (gate: true)\n");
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

}  // namespace
}  // namespace velto::testing
