// Runs that stop before their gate passes: the ladder, the iteration cap, the budget, the turn time
// limit and the cancel flag. In each the assistant never makes the gate pass.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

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
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
    // The first failure is progress over nothing; two more without progress climb to opus, and two more
    // on the top rung end the run.
    EXPECT_EQ(turn_models(rec), (std::vector<std::string>{"sonnet", "sonnet", "sonnet", "opus", "opus"}));
    EXPECT_EQ(rec.escalations, 1u);
    EXPECT_EQ(rec.detail, "0 commits, 5 iterations, escalated 1×");
    auto log = file_or_empty(run_dir() / "log.txt");
    EXPECT_NE(log.find("no progress on sonnet — escalating to opus"), std::string::npos) << log;
    EXPECT_NE(log.find("no progress, and the ladder is out of rungs"), std::string::npos) << log;
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — exhausted · 0 commits · sonnet → opus\n", rec.id)))
        << r.out;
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
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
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
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
    EXPECT_EQ(rec.turns.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.cost_usd, 6.0);
    auto starts = claude_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(starts[0])["args"][13], "5.00");
    EXPECT_EQ(nlohmann::json::parse(starts[1])["args"][13], "2.00");
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("budget exhausted at $6.00"), std::string::npos);
    // Both turns' changes were swept into commits and the branch was pushed.
    EXPECT_EQ(rec.commits, 2u);
    EXPECT_TRUE(
        r.out.ends_with(fmt::format("\n{} — exhausted · 2 commits pushed velto · sonnet\n"
                                    "review it:  git -C {} switch velto\n",
                                    rec.id, checkout.string())))
        << r.out;
}

TEST_F(RunEndToEnd, AHungTurnIsKilledAtItsTimeLimit) {
    set_turns(R"([{"sleep_before": 60, "text": "never seen"}])");
    auto started = std::chrono::steady_clock::now();
    auto r = velto({"project", "fix it", "--gate", "sh test.sh", "--turn-timeout-secs", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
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
    EXPECT_EQ(rec.status, records::RunStatus::Cancelled);
    EXPECT_EQ(claude_starts().size(), 1u);
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("cancelled"), std::string::npos);
    EXPECT_TRUE(rec.pushed);
    EXPECT_EQ(git.git(checkout, {"show", "velto:notes.txt"}), "half done\n");
    EXPECT_TRUE(
        r.out.ends_with(fmt::format("\n{} — cancelled · 1 commits pushed velto · sonnet\n"
                                    "review it:  git -C {} switch velto\n",
                                    rec.id, checkout.string())))
        << r.out;
}

// The result events carry text that is not clean UTF-8 JSON: a surrogate escape without its pair and a
// byte that is not UTF-8. Each turn's cost still counts, the budget still stops the run, the run log warns
// once, and the transcript shows each turn's result.
TEST_F(RunEndToEnd, ResultTextThatIsNotCleanUtf8StillCountsTowardTheBudget) {
    set_turns(R"([{"edits": [{"path": "test.sh", "content": "echo 'error: first'; exit 1\n"}], "cost": 3.0,
                   "text": "cut \ud83d and \udcff then \ude00", "raw_bytes": true},
                  {"edits": [{"path": "test.sh", "content": "echo 'error: second'; exit 1\n"}], "cost": 3.0,
                   "text": "again \udcfe\ud83d", "raw_bytes": true}])");
    auto r = velto({"project", "fix it", "--gate", "sh test.sh", "--budget", "5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
    ASSERT_EQ(rec.turns.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.cost_usd, 6.0);
    EXPECT_DOUBLE_EQ(rec.turns[0].cost_usd, 3.0);
    EXPECT_DOUBLE_EQ(rec.usage.list_usd, 6.0);
    EXPECT_EQ(rec.final_text, "again \uFFFD\uFFFD");
    EXPECT_EQ(rec.commits, 2u);
    const std::string log = file_or_empty(run_dir() / "log.txt");
    EXPECT_NE(log.find("budget exhausted at $6.00"), std::string::npos) << log;
    EXPECT_NE(log.find("] · cut \uFFFD and \uFFFD then \uFFFD\n"), std::string::npos) << log;
    const std::string warning = "claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD";
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;  // once for the run
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_NE(r.out.find(" WARN velto_cli::record: " + warning + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(text::is_valid_utf8(file_or_empty(run_dir() / "transcript.jsonl")));

    auto shown = run_velto({"transcript", rec.id}, env());
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("── turn 1 · $3.0000\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("⇒ cut \uFFFD and \uFFFD then \uFFFD\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("── turn 2 · $3.0000\n"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("the run was killed"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("unfinished"), std::string::npos) << shown.out;

    auto usage = run_velto({"usage"}, env());
    ASSERT_EQ(usage.status, 0) << usage.out << usage.err;
    EXPECT_NE(usage.out.find("project: $6.00\n"), std::string::npos) << usage.out;
}

// A turn whose two models each cost nearly the largest number a record can hold: the run's list cost
// saturates there instead of becoming infinite, so its record stays readable and every report still finds
// the run.
TEST_F(RunEndToEnd, CostsTooLargeToAddUpSaturateAndTheRunStaysListed) {
    set_turns(R"([{"cost": 1e308, "model_usage": {"sonnet": {"outputTokens": 20, "costUSD": 1e308},
                                                  "haiku": {"outputTokens": 20, "costUSD": 1e308}}}])");
    auto r = velto({"project", "fix it", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();  // reads: no null where a number belongs
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.cost_usd, 1e308);
    EXPECT_EQ(rec.turns[0].usage.list_usd, std::numeric_limits<double>::max());
    EXPECT_EQ(rec.usage.list_usd, std::numeric_limits<double>::max());
    EXPECT_EQ(rec.usage.output_tokens, 40u);
    const std::string written = file_or_empty(run_dir() / "run.json");
    EXPECT_EQ(written.find("\"list_usd\": null"), std::string::npos) << written;
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("budget exhausted at $"), std::string::npos);

    auto runs = run_velto({"runs"}, env());
    ASSERT_EQ(runs.status, 0) << runs.out << runs.err;
    EXPECT_NE(runs.out.find(rec.id), std::string::npos) << runs.out;
    auto usage = run_velto({"usage"}, env());
    ASSERT_EQ(usage.status, 0) << usage.out << usage.err;
    EXPECT_NE(usage.out.find("project"), std::string::npos) << usage.out;
    EXPECT_EQ(usage.out.find("no usage recorded yet"), std::string::npos) << usage.out;
}

}  // namespace
}  // namespace velto::testing
