// Runs that stop before their gate passes: the ladder, the iteration cap, the budget, the turn time
// limit and the cancel flag. In each the assistant never makes the gate pass.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "run_fixture.h"

namespace velto::testing {
namespace {

std::vector<std::string> turn_models(const records::RunRecord& record) {
    std::vector<std::string> out;
    for (const auto& turn : record.turns) out.push_back(turn.model);
    return out;
}

TEST_F(RunEndToEnd, ARunWithoutProgressClimbsTheLadderThenStops) {
    auto r = velto({"project", "fix it", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, "exhausted");
    // The first failure is progress over nothing; two more without progress climb to opus, and two more
    // on the top rung end the run.
    EXPECT_EQ(turn_models(rec), (std::vector<std::string>{"sonnet", "sonnet", "sonnet", "opus", "opus"}));
    EXPECT_EQ(rec.escalations, 1u);
    EXPECT_EQ(rec.detail, "0 commits, 5 iterations, escalated 1×");
    auto log = file_or_empty(run_dir() / "log.txt");
    EXPECT_NE(log.find("no progress on sonnet — escalating to opus"), std::string::npos) << log;
    EXPECT_NE(log.find("no progress, and the ladder is out of rungs"), std::string::npos) << log;
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — exhausted · 0 commits · sonnet → opus\n", rec.id))) << r.out;
    // Each turn after the first is asked to fix the failing gate.
    auto starts = claude_starts();
    ASSERT_EQ(starts.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(starts[0])["prompt"], "fix it");
    EXPECT_TRUE(nlohmann::json::parse(starts[1])["prompt"].get<std::string>().starts_with(
        "The gate command `sh test.sh` is failing. Fix it. Output:\n\nerror: done.txt is missing"));
}

TEST_F(RunEndToEnd, TheIterationCapOfZeroRunsOneTurn) {
    auto r = velto({"project", "fix it", "--gate", "sh test.sh", "--max-iterations", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, "exhausted");
    EXPECT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(claude_starts().size(), 1u);
    EXPECT_EQ(rec.detail, "0 commits, 1 iterations");
}

TEST_F(RunEndToEnd, TheBudgetStopsTheRunAndLimitsEachTurn) {
    // Each turn makes some other progress (a different failure), so only the budget stops the run.
    set_turns(R"([{"edits": [{"path": "test.sh", "content": "echo 'error: first'; exit 1\n"}], "cost": 3.0},
                  {"edits": [{"path": "test.sh", "content": "echo 'error: second'; exit 1\n"}], "cost": 3.0}])");
    auto r = velto({"project", "fix it", "--gate", "sh test.sh", "--budget", "5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, "exhausted");
    EXPECT_EQ(rec.turns.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.cost_usd, 6.0);
    auto starts = claude_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(starts[0])["args"][13], "5.00");
    EXPECT_EQ(nlohmann::json::parse(starts[1])["args"][13], "2.00");
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("budget exhausted at $6.00"), std::string::npos);
    // Both turns' changes were swept into commits and the branch was pushed.
    EXPECT_EQ(rec.commits, 2u);
    EXPECT_TRUE(r.out.ends_with(fmt::format(
        "\n{} — exhausted · 2 commits pushed velto · sonnet\n"
        "review it:  git -C <your checkout> switch velto\n",
        rec.id)))
        << r.out;
}

TEST_F(RunEndToEnd, AHungTurnIsKilledAtItsTimeLimit) {
    set_turns(R"([{"sleep_before": 60, "text": "never seen"}])");
    auto started = std::chrono::steady_clock::now();
    auto r = velto({"project", "fix it", "--gate", "sh test.sh", "--turn-timeout-secs", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    auto rec = record();
    EXPECT_EQ(rec.status, "exhausted");
    ASSERT_EQ(rec.turns.size(), 1u);  // a timed-out turn ends the run
    EXPECT_FALSE(rec.turns[0].ok);
    EXPECT_EQ(rec.final_text, "");
    auto log = file_or_empty(run_dir() / "log.txt");
    auto killed = log.find("turn killed after 1s — a hung stream must not wedge the run");
    auto gate = log.find("gate: FAIL");
    auto stopped = log.find("turn killed due to timeout — a hung stream must not wedge the run");
    EXPECT_NE(killed, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(killed, gate) << log;
    EXPECT_LT(gate, stopped) << log;
}

TEST_F(RunEndToEnd, ACancelFlagStopsTheRunAtTheNextTurn) {
    // During the first turn someone asks the run to stop (the flag sits in the run directory, the parent
    // of the work clone).
    write_text(before_turn, "touch ../cancel\n");
    set_turns(R"([{"edits": [{"path": "notes.txt", "content": "half done\n"}], "commit": "Half of it"}])");
    auto r = velto({"project", "fix it", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, "cancelled");
    EXPECT_EQ(claude_starts().size(), 1u);
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("cancelled"), std::string::npos);
    EXPECT_TRUE(rec.pushed);
    EXPECT_EQ(git.git(checkout, {"show", "velto:notes.txt"}), "half done\n");
    EXPECT_TRUE(r.out.ends_with(fmt::format(
        "\n{} — cancelled · 1 commits pushed velto · sonnet\n"
        "review it:  git -C <your checkout> switch velto\n",
        rec.id)))
        << r.out;
}

}  // namespace
}  // namespace velto::testing
