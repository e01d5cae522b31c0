#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "records/run_record.h"
#include "run/context.h"
#include "run/engine.h"
#include "run/ladder.h"
#include "run/prompts.h"
#include "support/checkout_home.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::run {
namespace {

namespace fs = std::filesystem;
using records::RunStatus;
using velto::testing::read_text;
using velto::testing::test_run_id;
using velto::testing::write_text;

const std::string kRunId = test_run_id(0xdd);
// A gate that fails with the same failure every time (only a number in it changes).
constexpr const char* kStuckGate = "echo \"error: test broke at line $$\"; exit 1";

// A checkout "app" with its bare remote, a home whose registry names it, a run context for it and the
// stand-in assistant driven by a scenario file whose every start is logged.
struct RunEngine : ::testing::Test, velto::testing::CheckoutHome {
    RunContext context;
    velto::testing::FakeBin bin;
    fs::path scenario;
    fs::path starts;

    void SetUp() override {
        scenario = sandbox.path("claude-scenario.json");
        starts = sandbox.path("claude-starts.jsonl");
        auto claude =
            bin.add("claude", "#!/bin/sh\nFAKE_CLAUDE_SCENARIO='" + scenario.string() + "' exec '" +
                                  (velto::testing::tests_dir() / "fakes" / "claude").string() + "' \"$@\"\n");

        context.settings = default_run_settings();
        context.settings.claude_bin = claude.string();
        context.settings.turn_timeout_secs = 30;
        context.settings.gate = "true";
        context.repo = "app";
        context.record.id = kRunId;
        context.record.branch = "velto";
        context.run_dir = ws.home / "runs" / kRunId;
        context.clone_dir = context.run_dir / "app";
        context.workspace = &ws;
        context.ladder = new_ladder(default_ladder_config(), "unknown", "");
        context.git_env.edits = sandbox.env;
        context.git_env.sleep = [](std::chrono::seconds) {};
        fs::create_directories(context.run_dir);
    }

    // The fixture's run under a directory of its own, the n-th of a table of cases.
    RunContext fresh_run(int n) {
        RunContext fresh = context;
        fresh.run_dir = ws.home / "runs" / fmt::format("{}{:02}", std::string(kRunId).substr(0, 14), n);
        fresh.clone_dir = fresh.run_dir / "app";
        fresh.record.id = fresh.run_dir.filename().string();
        fs::create_directories(fresh.run_dir);
        return fresh;
    }

    void play(const nlohmann::json& turns) {
        write_text(scenario, nlohmann::json{{"turns", turns}, {"log", starts.string()}}.dump());
    }

    // One entry per start of the assistant: its arguments and the prompt it read.
    std::vector<nlohmann::json> assistant_starts() const {
        std::vector<nlohmann::json> out;
        std::error_code ec;
        if (!fs::exists(starts, ec)) return out;
        for (const auto& line : text::split(read_text(starts), '\n'))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::string log_text() const {
        std::error_code ec;
        if (!fs::exists(context.run_dir / "log.txt", ec)) return "";
        return read_text(context.run_dir / "log.txt");
    }

    // The log's messages without their time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& line : text::split(log_text(), '\n'))
            if (line.size() > 11) out.push_back(line.substr(11));
        return out;
    }

    bool logged(const std::string& message) const {
        auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    // The position of the message in the log (the log's size when absent).
    std::size_t log_position(const std::string& message) const {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), message) - lines.begin());
    }

    bool branch_in_checkout() const {
        return sandbox.git_output(checkout, {"rev-parse", "--verify", "-q", "refs/heads/velto"})
            .status.success();
    }

    RunStatus run() {
        auto status = run_engine(context);
        EXPECT_TRUE(status) << (status ? "" : status.error().render());
        return status ? *status : RunStatus::Running;
    }
};

TEST_F(RunEngine, FixRunWhoseGatePassesSpendsNoTurn) {
    context.settings.mode = RunMode::Fix;
    play({nlohmann::json::object()});
    EXPECT_EQ(run(), RunStatus::Passed);
    EXPECT_TRUE(assistant_starts().empty());
    EXPECT_EQ(context.record.iteration, 0u);
    EXPECT_EQ(context.record.commits, 0u);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_FALSE(branch_in_checkout());
    EXPECT_TRUE(logged("gate already passes — nothing to fix, no turn spent")) << log_text();
    EXPECT_FALSE(logged(describe_ladder(context.ladder)));
}

TEST_F(RunEngine, FixRunStartsFromTheFailingGateAndStopsAtTheCap) {
    context.settings.mode = RunMode::Fix;
    context.settings.gate = "echo 'error: widget is broken'; exit 1";
    context.settings.max_iterations = 1;
    play({{{"text", "Tried."}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);

    auto calls = assistant_starts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["prompt"], failing_gate_prompt(context.settings.gate, "error: widget is broken"));
    EXPECT_EQ(calls[0]["args"][11], "sonnet");
    EXPECT_EQ(calls[0]["args"][13], "5.00");
    EXPECT_EQ(context.record.iteration, 1u);
    ASSERT_EQ(context.record.turns.size(), 1u);
    EXPECT_EQ(context.record.turns[0].gate, "fail");
    EXPECT_TRUE(context.record.turns[0].ok);
    EXPECT_EQ(context.record.final_text, "Tried.");

    auto lines = log_lines();
    EXPECT_LT(log_position("gate fails; starting from its output"), log_position("iteration 1 · sonnet"));
    EXPECT_TRUE(logged("velto: Tried.")) << log_text();
    // Nothing marks the cap: the last line is the gate's.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "gate: FAIL") << log_text();

    // The checkpoint holds the counters.
    auto saved = records::read_run_record(context.run_dir);
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(saved->iteration, 1u);
    EXPECT_EQ(saved->turns.size(), 1u);
    EXPECT_EQ(saved->model, "sonnet");
}

TEST_F(RunEngine, TaskRunWithACodeFailureAtTurnZeroStartsWithTheTaskPrompt) {
    tasks::Task task;
    task.id = "0007";
    task.title = "Make the widget";
    task.body = "It should exist.";
    context.settings.task = task;
    context.settings.mode = RunMode::Task;
    context.settings.gate = "test -f widget.txt || { echo 'error: no widget'; exit 1; }";
    play({{{"edits", {{{"path", "widget.txt"}, {"content", "widget\n"}}}}, {"text", "Made it."}}});
    EXPECT_EQ(run(), RunStatus::Passed);

    auto calls = assistant_starts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["prompt"], task_prompt(task, {}));
    // The model left its work uncommitted: the sweep committed it, and the branch went back.
    EXPECT_EQ(context.record.commits, 1u);
    EXPECT_TRUE(context.record.pushed);
    EXPECT_TRUE(branch_in_checkout());
    EXPECT_EQ(
        sandbox.git(context.clone_dir, {"log", "-1", "--format=%B"}),
        std::string("velto: iteration 1 (swept)\n\nRun ") + kRunId + ".\n\nVelto-Run: " + kRunId + "\n\n");
    EXPECT_TRUE(logged("gate: pass")) << log_text();
}

TEST_F(RunEngine, FirstPromptByMode) {
    // The repository's tasks: the settled ones are left out of the triage prompt.
    auto task_dir = ws.home / "tasks" / "app";
    write_text(task_dir / "0001-open-one.md",
               "---\nid: '0001'\ntitle: Open one\nstatus: open\n---\n\nBody.\n");
    write_text(task_dir / "0002-done-one.md",
               "---\nid: '0002'\ntitle: Done one\nstatus: done\n---\n\nBody.\n");

    struct Case {
        RunMode mode;
        std::string expected;  // empty: no turn at all
    };
    const std::vector<Case> cases = {
        {RunMode::Prompt, "Add a widget."},
        {RunMode::Incident, incident_prompt("Add a widget.")},
        {RunMode::Triage, triage_prompt("Add a widget.", {"Open one"})},
        {RunMode::Task, ""},  // a task run without a task
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(run_mode_name(c.mode)));
        RunContext fresh = fresh_run(n++);
        fs::remove(starts);
        fresh.settings.mode = c.mode;
        fresh.settings.prompt = "Add a widget.";
        play({{{"text", "ok"}}});
        auto status = run_engine(fresh);
        ASSERT_TRUE(status) << status.error().render();
        EXPECT_EQ(*status, RunStatus::Passed);
        auto calls = assistant_starts();
        if (c.expected.empty()) {
            EXPECT_TRUE(calls.empty());
            auto log = read_text(fresh.run_dir / "log.txt");
            EXPECT_NE(log.find("] nothing left to do\n"), std::string::npos) << log;
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["prompt"], c.expected);
        }
    }
    EXPECT_NE(triage_prompt("x", {"Open one"}), triage_prompt("x", {"Open one", "Done one"}));
}

TEST_F(RunEngine, CancelFlagStopsBeforeTheNextTurnAndPushesTheWork) {
    context.settings.gate = kStuckGate;
    // The first turn leaves work behind and, as another process would, asks for the run to be cancelled.
    play({{{"edits",
            {{{"path", "notes.txt"}, {"content", "notes\n"}}, {{"path", "../cancel"}, {"content", ""}}}}}});
    EXPECT_EQ(run(), RunStatus::Cancelled);
    EXPECT_EQ(assistant_starts().size(), 1u);
    EXPECT_EQ(context.record.turns.size(), 1u);
    EXPECT_EQ(context.record.commits, 1u);
    EXPECT_TRUE(context.record.pushed);
    EXPECT_TRUE(branch_in_checkout());
    EXPECT_LT(log_position("gate: FAIL"), log_position("cancelled")) << log_text();
}

TEST_F(RunEngine, CancelFlagBeforeTheFirstTurnStartsNoAssistant) {
    write_text(context.run_dir / "cancel", "");
    play({nlohmann::json::object()});
    EXPECT_EQ(run(), RunStatus::Cancelled);
    EXPECT_TRUE(assistant_starts().empty());
    EXPECT_TRUE(logged("cancelled"));
    EXPECT_FALSE(context.record.pushed);
    EXPECT_FALSE(branch_in_checkout());
}

TEST_F(RunEngine, BudgetStopsTheRunAtTheLoopHead) {
    context.settings.budget_usd = 5.0;
    // Each turn changes the failure, so the ladder never ends the run.
    context.settings.gate = "echo \"error: $(cat state.txt)\"; exit 1";
    play({{{"edits", {{{"path", "state.txt"}, {"content", "alpha"}}}}, {"cost", 2.5}},
          {{"edits", {{{"path", "state.txt"}, {"content", "beta"}}}}, {"cost", 2.5}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    auto calls = assistant_starts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"][13], "5.00");
    EXPECT_EQ(calls[1]["args"][13], "2.50");
    EXPECT_DOUBLE_EQ(context.record.cost_usd, 5.0);
    EXPECT_TRUE(logged("budget exhausted at $5.00")) << log_text();
    EXPECT_EQ(context.ladder.escalations, 0u);
}

// Turn costs too large to add up: the run's cost and list cost saturate at the largest finite value, which
// still reaches the budget, and every checkpoint of the record reads back.
TEST_F(RunEngine, CostsSaturateAndStillReachTheBudget) {
    context.settings.budget_usd = std::numeric_limits<double>::max();
    context.settings.gate = "echo \"error: $(cat state.txt)\"; exit 1";
    const nlohmann::json usage = {{"sonnet", {{"outputTokens", 20}, {"costUSD", 1e308}}}};
    play(
        {{{"edits", {{{"path", "state.txt"}, {"content", "alpha"}}}},
          {"cost", 1e308},
          {"model_usage", usage}},
         {{"edits", {{{"path", "state.txt"}, {"content", "beta"}}}}, {"cost", 1e308}, {"model_usage", usage}},
         {{"edits", {{{"path", "state.txt"}, {"content", "gamma"}}}},
          {"cost", 1e308},
          {"model_usage", usage}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    EXPECT_EQ(assistant_starts().size(), 2u);
    EXPECT_EQ(context.record.cost_usd, std::numeric_limits<double>::max());
    EXPECT_EQ(context.record.usage.list_usd, std::numeric_limits<double>::max());
    auto saved = records::read_run_record(context.run_dir);
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(saved->cost_usd, std::numeric_limits<double>::max());
    ASSERT_EQ(saved->turns.size(), 2u);
    EXPECT_EQ(saved->turns[1].cost_usd, 1e308);
}

TEST_F(RunEngine, SweepLeavesALockfileAloneButNotRealWork) {
    sandbox.commit_file(checkout, "Cargo.lock", "version = 3\n", "Add the lockfile");
    struct Case {
        std::string name;
        nlohmann::json edits;
        std::uint32_t commits;
    };
    const std::vector<Case> cases = {
        {"lockfile only", {{{"path", "Cargo.lock"}, {"content", "version = 4\n"}}}, 0},
        {"lockfile and notes",
         {{{"path", "Cargo.lock"}, {"content", "version = 4\n"}},
          {{"path", "notes.txt"}, {"content", "n\n"}}},
         1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunContext fresh = fresh_run(n++);
        fs::remove(scenario.string() + ".count");
        play({{{"edits", c.edits}}});
        auto status = run_engine(fresh);
        ASSERT_TRUE(status) << status.error().render();
        EXPECT_EQ(*status, RunStatus::Passed);
        EXPECT_EQ(fresh.record.commits, c.commits);
        auto log = read_text(fresh.run_dir / "log.txt");
        bool left_alone = log.find(
                              "] nothing swept: the only change is a lockfile the gate refreshed, not the "
                              "model's work\n") != std::string::npos;
        EXPECT_EQ(left_alone, c.commits == 0) << log;
        auto porcelain = sandbox.git(fresh.clone_dir, {"status", "--porcelain"});
        if (c.commits == 0) {
            EXPECT_EQ(porcelain, " M Cargo.lock\n");
        } else {
            EXPECT_EQ(porcelain, "");
            EXPECT_EQ(sandbox.git(fresh.clone_dir, {"show", "--name-only", "--format=", "HEAD"}),
                      "Cargo.lock\nnotes.txt\n");
        }
    }
}

TEST_F(RunEngine, ASweepWhoseGitFailsFailsTheRun) {
    struct Case {
        std::string name;
        std::string git_file;  // what the model's turn leaves in the clone's git directory
        std::string content;
        std::string logged;  // the start of the sweep's line
    };
    const std::vector<Case> cases = {
        {"status cannot read the index", ".git/index", "garbage", "sweep: git status failed: "},
        {"add cannot take the index lock", ".git/index.lock", "", "sweep: git add failed: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunContext fresh = fresh_run(n++);
        fs::remove(scenario.string() + ".count");
        play({{{"edits",
                {{{"path", "notes.txt"}, {"content", "the model's work\n"}},
                 {{"path", c.git_file}, {"content", c.content}}}}}});
        auto status = run_engine(fresh);
        ASSERT_TRUE(status) << status.error().render();
        EXPECT_EQ(*status, RunStatus::Failed);
        EXPECT_EQ(fresh.record.commits, 0u);
        auto log = read_text(fresh.run_dir / "log.txt");
        EXPECT_NE(log.find("] " + c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("] the model's work could not be committed — stopping, the run failed; what is "
                           "uncommitted stays in " +
                           fresh.clone_dir.string() + "\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs::exists(fresh.clone_dir / "notes.txt"));
    }
}

// What the model's turn can leave in its clone's .git, written there the way an allowed command or a program
// of its own would leave it. None of it changes velto's own git after the turn: no program of the model's
// runs (the marker stays absent), no file outside the clone is committed, and the checkout's `velto` (and
// the push remote's) holds exactly the run's work, which the record counts and calls pushed. In the
// placeholders, MARK is a program that touches the marker (and passes its input on, as a filter must), HOOKS
// a directory whose every hook is MARK, HOME_DIR a directory outside the clone holding a secret, CHECKOUT
// the checkout's path, REMOTE the push remote's and OTHER another repository.
TEST_F(RunEngine, WhatTheModelWritesIntoTheClonesGitDecidesNothing) {
    const fs::path marker = sandbox.path("marker");
    const fs::path mark = sandbox.path("mark.sh");
    write_text(mark, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\nexit 0\n");
    fs::permissions(mark, fs::perms(0755));
    const fs::path hooks = sandbox.path("hooks");
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "reference-transaction",
                             "post-checkout", "fsmonitor-watchman"}) {
        fs::create_directories(hooks);
        fs::copy_file(mark, hooks / hook);
    }
    const fs::path home_dir = sandbox.path("somebody");
    write_text(home_dir / ".ssh" / "id_rsa", "secret\n");
    write_text(sandbox.path("included.conf"), "[core]\n\tfsmonitor = " + mark.string() + "\n");

    struct Case {
        std::string planting;
        std::vector<std::string> run;  // shell commands the turn leaves behind, in the clone
        bool remote = false;           // the run also pushes to REMOTE
    };
    const std::string hook_copy = "cp MARK .git/hooks/";
    const std::vector<Case> cases = {
        {"core.worktree elsewhere", {"git config core.worktree HOME_DIR"}},
        {"url.insteadOf on the checkout's path", {"git config url.OTHER.insteadOf CHECKOUT"}},
        {"url.pushInsteadOf on the checkout's path", {"git config url.OTHER.pushInsteadOf CHECKOUT"}},
        {"url.insteadOf on the remote's URL", {"git config url.OTHER.insteadOf REMOTE"}, true},
        {"url.pushInsteadOf on the remote's URL", {"git config url.OTHER.pushInsteadOf REMOTE"}, true},
        {"a pre-push hook", {hook_copy + "pre-push"}, true},
        {"a pre-commit hook", {hook_copy + "pre-commit"}},
        {"a post-commit hook", {hook_copy + "post-commit"}},
        {"a reference-transaction hook", {hook_copy + "reference-transaction"}},
        {"core.hooksPath in config.worktree",
         {"printf '[core]\\n\\thooksPath = HOOKS\\n' > .git/config.worktree",
          "git config extensions.worktreeConfig true"}},
        {"a clean filter", {"echo '* filter=x' > .gitattributes", "git config filter.x.clean MARK"}},
        {"core.fsmonitor", {"git config core.fsmonitor MARK"}},
        {"an include file", {"git config include.path INCLUDED"}},
        {"push.pushOption", {"git config push.pushOption surprise"}},
        {"push.gpgSign", {"git config push.gpgSign true"}, true},
        {"commit.gpgSign", {"git config commit.gpgSign true"}},
        {"HEAD on another branch", {"git checkout -q -b side", "git add -A", "git commit -q -m 'on side'"}},
        {"HEAD detached", {"git checkout -q --detach", "git add -A", "git commit -q -m detached"}},
    };
    const fs::path seed = sandbox.make_checkout("seed");
    const std::string base_files = sandbox.git(checkout, {"ls-tree", "-r", "--name-only", "main"});
    // One case at a time: a case that stops early stops only itself.
    auto check = [&](const Case& c, int n) {
        const fs::path other = sandbox.make_bare(fmt::format("other-{}.git", n));
        sandbox.git(seed, {"push", "-q", other.string(), "main"});
        RunContext fresh = fresh_run(40 + n);
        if (c.remote) fresh.settings.push_remote = remote.string();
        std::vector<std::string> commands;
        for (std::string command : c.run) {
            for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
                     {"MARK", mark.string()},
                     {"HOOKS", hooks.string()},
                     {"HOME_DIR", home_dir.string()},
                     {"CHECKOUT", checkout.string()},
                     {"REMOTE", remote.string()},
                     {"OTHER", other.string()},
                     {"INCLUDED", sandbox.path("included.conf").string()}})
                for (auto at = command.find(name); at != std::string::npos; at = command.find(name))
                    command.replace(at, name.size(), value);
            commands.push_back(command);
        }
        play({{{"edits", {{{"path", "work.txt"}, {"content", "work\n"}}}}, {"run", commands}}});

        auto status = run_engine(fresh);
        ASSERT_TRUE(status) << status.error().render();
        const std::string log = read_text(fresh.run_dir / "log.txt");
        EXPECT_EQ(*status, RunStatus::Passed) << log;
        EXPECT_FALSE(fs::exists(marker)) << log;
        fs::remove(marker);

        // The checkout's velto is the run's work alone: the base's files and work.txt, on commits the record
        // counts, the run's trailer on each.
        ASSERT_TRUE(fresh.record.pushed) << log;
        auto files =
            text::split(sandbox.git_output(checkout, {"ls-tree", "-r", "--name-only", "velto"}).out, '\n');
        std::vector<std::string> expected = text::split(base_files, '\n');
        expected.push_back("work.txt");
        if (c.planting == "a clean filter") expected.push_back(".gitattributes");
        std::sort(files.begin(), files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected) << log;
        EXPECT_EQ(sandbox.git_output(checkout, {"show", "velto:work.txt"}).out, "work\n");
        EXPECT_EQ(text::trim(sandbox.git_output(checkout, {"rev-list", "--count", "main..velto"}).out),
                  std::to_string(fresh.record.commits));
        EXPECT_EQ(fresh.record.commits, 1u);
        EXPECT_NE(sandbox.git_output(checkout, {"log", "-1", "--format=%B", "velto"})
                      .out.find("Velto-Run: " + fresh.record.id),
                  std::string::npos);
        EXPECT_FALSE(
            sandbox.git_output(other, {"rev-parse", "--verify", "-q", "refs/heads/velto"}).status.success());
        if (c.remote) {
            EXPECT_TRUE(fresh.record.remote_pushed) << log;
            EXPECT_EQ(sandbox.git_output(remote, {"rev-parse", "refs/heads/velto"}).out,
                      sandbox.git_output(checkout, {"rev-parse", "refs/heads/velto"}).out);
        }
        if (c.planting.starts_with("HEAD on")) {
            EXPECT_NE(log.find("] the model left its work on branch `side`, not on velto: velto takes it ("),
                      std::string::npos)
                << log;
        }
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].planting);
        fs::remove(marker);
        check(cases[n], static_cast<int>(n));
        // The next case starts from the same checkout and remote.
        for (const fs::path& repo : {checkout, remote})
            sandbox.git_output(repo, {"update-ref", "-d", "refs/heads/velto"});
    }
}

// velto's settings hold for velto's own git only: what the model set in its clone's config and exclude (an
// upstream, an identity, a submodule's URL) is in place again when its next turn starts, while velto's sweep
// still commits as the run's committer.
TEST_F(RunEngine, WhatTheModelSetInItsClonesConfigIsThereForItsNextTurn) {
    const fs::path seen = sandbox.path("seen.txt");
    context.settings.gate = "test -f done.txt";
    play({{{"edits", {{{"path", "work.txt"}, {"content", "work\n"}}}},
           {"run",
            {"git config user.email model@example.invalid", "git config branch.velto.remote origin",
             "git config branch.velto.merge refs/heads/main",
             "git config submodule.lib.url https://example.invalid/lib.git",
             "echo model-ignores-this >> .git/info/exclude"}}},
          {{"edits", {{{"path", "done.txt"}, {"content", "done\n"}}}},
           {"run",
            {"git config --get user.email > '" + seen.string() + "'",
             "git config --get submodule.lib.url >> '" + seen.string() + "'",
             "git rev-parse --abbrev-ref 'velto@{upstream}' >> '" + seen.string() + "'",
             "tail -n 1 .git/info/exclude >> '" + seen.string() + "'"}}}});
    auto status = run_engine(context);
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(*status, RunStatus::Passed) << log_text();
    EXPECT_EQ(context.record.iteration, 2u);
    EXPECT_EQ(read_text(seen),
              "model@example.invalid\nhttps://example.invalid/lib.git\norigin/main\nmodel-ignores-this\n");
    EXPECT_EQ(sandbox.git(checkout, {"log", "--format=%ae", "main..velto"}),
              "velto@localhost\nvelto@localhost\n");
}

// A HEAD that does not descend from the run's base has diverged from the run branch: nothing is pushed,
// the log says where the work is, and the record keeps its commits unpushed (so the task is not closed and
// the clone is kept).
TEST_F(RunEngine, WorkThatDoesNotDescendFromTheBaseIsNotPushed) {
    play({{{"edits", {{{"path", "work.txt"}, {"content", "work\n"}}}},
           {"run", {"git checkout -q --orphan lone", "git add -A", "git commit -q -m alone"}}}});
    auto status = run();
    EXPECT_EQ(status, RunStatus::Passed);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_GT(context.record.commits, 0u);
    EXPECT_FALSE(branch_in_checkout());
    EXPECT_NE(log_text().find("] the clone's HEAD ("), std::string::npos) << log_text();
    EXPECT_NE(log_text().find(") have diverged — nothing was pushed; both stay in " +
                              context.clone_dir.string() + "\n"),
              std::string::npos)
        << log_text();
    EXPECT_NE(context.work_kept.find(context.clone_dir.string()), std::string::npos) << context.work_kept;
}

// A clone whose config or exclude velto could not set aside and put back around its git (a directory, a file
// past what a read takes) fails its check after the turn: velto runs no git there, and the run ends blocked,
// naming the entry, with nothing pushed.
TEST_F(RunEngine, AConfigVeltoCannotPutBackFailsTheClonesCheck) {
    struct Case {
        std::string planting;
        std::string run;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"a directory at config", "rm .git/config && mkdir .git/config", ".git/config is a directory"},
        {"a config past the bound", "truncate -s 16777217 .git/config",
         ".git/config is larger than 16777216 bytes"},
        {"a directory at info/exclude", "rm .git/info/exclude && mkdir .git/info/exclude",
         ".git/info/exclude is a directory"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.planting);
        RunContext fresh = fresh_run(60 + static_cast<int>(n));
        play({{{"edits", {{{"path", "work.txt"}, {"content", "work\n"}}}}, {"run", {c.run}}}});
        auto status = run_engine(fresh);
        const std::string log = read_text(fresh.run_dir / "log.txt");
        ASSERT_FALSE(status) << log;
        const std::string clone = fresh.clone_dir.string();
        EXPECT_EQ(status.error().render(), "velto runs no git in " + clone + ": " + clone + "/" + c.found);
        EXPECT_EQ(fresh.record.verdict, "blocked");
        EXPECT_FALSE(fresh.record.pushed);
        EXPECT_NE(log.find("the clone failed its check: " + clone + "/" + c.found), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(fresh.clone_dir / "work.txt"));
    }
}

TEST_F(RunEngine, ContextPressureCountsFromTheThreshold) {
    context.settings.gate = kStuckGate;
    context.settings.max_iterations = 2;
    auto usage = [](std::uint64_t input) {
        return nlohmann::json{{"sonnet",
                               {{"inputTokens", input},
                                {"outputTokens", 10},
                                {"cacheReadInputTokens", 50000},
                                {"cacheCreationInputTokens", 10000},
                                {"costUSD", 0.5}}}};
    };
    play({{{"model_usage", usage(100000)}}, {{"model_usage", usage(99999)}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    ASSERT_EQ(context.record.turns.size(), 2u);
    EXPECT_TRUE(context.record.turns[0].context_pressure);
    EXPECT_FALSE(context.record.turns[1].context_pressure);
    EXPECT_EQ(context.record.context_pressure_turns, 1u);
    EXPECT_TRUE(logged("turn 1 used 160000 prompt tokens — within 80% of the 200000 context window"))
        << log_text();
    EXPECT_FALSE(logged("turn 2 used 159999 prompt tokens — within 80% of the 200000 context window"));
    EXPECT_EQ(context.record.usage.input_tokens, 199999u);
    EXPECT_EQ(context.record.usage.cache_read_tokens, 100000u);
    EXPECT_EQ(context.record.usage.output_tokens, 20u);
    EXPECT_DOUBLE_EQ(context.record.usage.list_usd, 1.0);
}

TEST_F(RunEngine, WontfixVerdictStopsTheRun) {
    struct Case {
        std::string gate;
        RunStatus status;
    };
    const std::vector<Case> cases = {{kStuckGate, RunStatus::Exhausted}, {"true", RunStatus::Passed}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        RunContext fresh = fresh_run(n++);
        fresh.settings.gate = c.gate;
        play({{{"text", "WONTFIX: the widget is obsolete"}}});
        auto status = run_engine(fresh);
        ASSERT_TRUE(status) << status.error().render();
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(fresh.record.verdict, "wontfix");
        EXPECT_EQ(fresh.record.turns.size(), 1u);
        EXPECT_EQ(fresh.record.final_text, "WONTFIX: the widget is obsolete");
        auto log = read_text(fresh.run_dir / "log.txt");
        bool reported = log.find("] the model reported wontfix — stopping\n") != std::string::npos;
        EXPECT_EQ(reported, c.status == RunStatus::Exhausted) << log;
    }
}

TEST_F(RunEngine, GateFailingOnTheEnvironment) {
    const std::string gate =
        "echo 'compiling'; echo '  error: failed to load manifest for workspace member `x`'; exit 1";
    const std::string matched = "error: failed to load manifest for workspace member `x`";
    context.settings.gate = gate;
    play({{{"text", "Looked around."}}});

    // A task run finds it at turn 0 and spends no turn.
    RunContext task_run = context;
    tasks::Task task;
    task.id = "0003";
    task.title = "Fix the build";
    task_run.settings.task = task;
    task_run.settings.mode = RunMode::Task;
    auto status = run_engine(task_run);
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(*status, RunStatus::Misconfigured);
    EXPECT_TRUE(assistant_starts().empty());
    EXPECT_EQ(task_run.record.iteration, 0u);
    EXPECT_FALSE(task_run.last_gate_passed.has_value());
    EXPECT_EQ(
        task_run.record.final_text,
        "misconfigured: the gate `" + gate +
            "` fails on what looks like the environment, not the code — no model turn was spent proving it "
            "twice. Run `velto doctor` and check the matched line:\n\n" +
            matched + "\n\nFull gate output:\n\ncompiling\n  " + matched);
    EXPECT_TRUE(logged("gate fails on the environment at turn 0 — " + matched +
                       " — ending misconfigured, no turn spent"))
        << log_text();

    // A prompt run finds it after its first turn and stops blocked rather than climbing.
    RunContext prompt_run = context;
    prompt_run.run_dir = ws.home / "runs" / test_run_id(1);
    prompt_run.clone_dir = prompt_run.run_dir / "app";
    prompt_run.record.id = test_run_id(1);
    fs::create_directories(prompt_run.run_dir);
    prompt_run.settings.mode = RunMode::Prompt;
    prompt_run.settings.prompt = "Build it.";
    status = run_engine(prompt_run);
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(*status, RunStatus::Exhausted);
    EXPECT_EQ(assistant_starts().size(), 1u);
    EXPECT_EQ(prompt_run.record.verdict, "blocked");
    EXPECT_EQ(
        prompt_run.record.final_text,
        "BLOCKED: the gate `" + gate +
            "` fails on what looks like the environment, not the code — no further turns were spent climbing "
            "the ladder for this. Matched: " +
            matched + "\n\nFull gate output:\n\ncompiling\n  " + matched);
    auto log = read_text(prompt_run.run_dir / "log.txt");
    EXPECT_NE(
        log.find("] gate fails on the environment — " + matched + " — stopping rather than escalating\n"),
        std::string::npos)
        << log;
}

TEST_F(RunEngine, TransientApiFailureFailsTheRunWithoutTheLadder) {
    context.settings.gate = kStuckGate;
    play({{{"stderr", "warming up\nRequest failed: API Error: 529 Overloaded\n"},
           {"exit", 1},
           {"no_result", true}}});
    EXPECT_EQ(run(), RunStatus::Failed);
    EXPECT_TRUE(context.api_failed);
    EXPECT_EQ(assistant_starts().size(), 1u);
    ASSERT_EQ(context.record.turns.size(), 1u);
    EXPECT_FALSE(context.record.turns[0].ok);
    EXPECT_EQ(context.ladder.failures, 0u);
    EXPECT_TRUE(logged("claude stderr: warming up | Request failed: API Error: 529 Overloaded"))
        << log_text();
    EXPECT_LT(log_position("gate: FAIL"), log_position("claude exited non-zero"));
    EXPECT_TRUE(
        logged("turn failed due to transient API/network error — the turn never happened, so it does not "
               "climb the ladder; stopping the run to avoid cascading failures"));
}

TEST_F(RunEngine, NonZeroExitWithoutATransientFailureGoesOn) {
    context.settings.gate = kStuckGate;
    context.settings.max_iterations = 2;
    // The turn called a tool: the gate judges it, whatever the assistant's exit status.
    play({{{"tool_calls", {{{"name", "Read"}, {"input", {{"file_path", "README.md"}}}}}},
           {"stderr", "something odd\n"},
           {"exit", 3}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    EXPECT_EQ(assistant_starts().size(), 2u);
    EXPECT_FALSE(context.api_failed);
    EXPECT_TRUE(logged("claude stderr: something odd")) << log_text();
    EXPECT_TRUE(logged("claude exited non-zero"));
}

// A Python FileNotFoundError on standard error is no network failure: the turn made tool calls, so the
// gate judges it and the run goes on.
TEST_F(RunEngine, AFileNotFoundErrorIsNoTransientFailure) {
    context.settings.gate = kStuckGate;
    context.settings.max_iterations = 2;
    play({{{"tool_calls", {{{"name", "Bash"}, {"input", {{"command", "python3 load.py"}}}}}},
           {"stderr",
            "Traceback (most recent call last):\nFileNotFoundError: [Errno 2] No such file or "
            "directory: 'data.csv'\n"},
           {"exit", 1}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    EXPECT_FALSE(context.api_failed);
    EXPECT_EQ(assistant_starts().size(), 2u);
    EXPECT_EQ(log_text().find("transient API/network error"), std::string::npos) << log_text();
}

// An assistant that ends unsuccessfully by itself without a single tool call (a bad login, say) did
// nothing: the run stops failed with what it said, even though the gate passes (it passed before the
// turn too), and the ladder is not asked. One that called a tool before failing is judged by the gate.
TEST_F(RunEngine, AFailedTurnWithoutAToolCallStopsTheRunFailed) {
    const std::string said = "Invalid API key · Please run /login";
    struct Case {
        std::string name;
        nlohmann::json turn;
        std::string logged;  // the stop line; empty: the run is judged by the gate
    };
    const std::string stop =
        "claude ended with exit status 1 without a single tool call — the turn did no work, so it does not "
        "climb the ladder; stopping the run: ";
    const std::vector<Case> cases = {
        {"its final text", {{"text", said}, {"exit", 1}}, stop + said},
        {"a bare line on standard output",
         {{"stdout", said + "\n"}, {"no_result", true}, {"exit", 1}},
         stop + said},
        {"standard error", {{"stderr", said + "\n"}, {"no_result", true}, {"exit", 1}}, stop + said},
        {"nothing", {{"no_result", true}, {"exit", 1}}, stop + "it said nothing"},
        {"a transient failure",
         {{"stderr", "API Error: 529 Overloaded\n"}, {"no_result", true}, {"exit", 1}},
         "turn failed due to transient API/network error — the turn never happened, so it does not climb "
         "the ladder; stopping the run to avoid cascading failures"},
        {"a tool call first",
         {{"tool_calls", {{{"name", "Read"}, {"input", {{"file_path", "README.md"}}}}}},
          {"text", said},
          {"exit", 1}},
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunContext turn_run = fresh_run(++n);
        turn_run.settings.gate = "true";
        fs::remove(scenario.string() + ".count");
        play(nlohmann::json::array({c.turn}));
        auto status = run_engine(turn_run);
        ASSERT_TRUE(status) << status.error().render();
        auto log = read_text(turn_run.run_dir / "log.txt");
        ASSERT_EQ(turn_run.record.turns.size(), 1u);
        EXPECT_FALSE(turn_run.record.turns[0].ok);
        EXPECT_EQ(turn_run.ladder.failures, 0u);
        if (c.logged.empty()) {
            EXPECT_EQ(*status, RunStatus::Passed) << log;
            EXPECT_FALSE(turn_run.api_failed);
            continue;
        }
        EXPECT_EQ(*status, RunStatus::Failed) << log;
        EXPECT_TRUE(turn_run.api_failed);
        EXPECT_NE(log.find("] claude exited non-zero\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] " + c.logged + "\n"), std::string::npos) << log;
    }
}

TEST_F(RunEngine, TimedOutTurnIsKilledAndTheRunEnds) {
    context.settings.gate = kStuckGate;
    context.settings.turn_timeout_secs = 1;
    play({{{"sleep_before", 60}}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), RunStatus::Exhausted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // (On a loaded machine the stand-in may not even have read its prompt within the second.)
    ASSERT_EQ(context.record.turns.size(), 1u);
    EXPECT_FALSE(context.record.turns[0].ok);

    auto killed = log_position("turn killed after 1s — a hung stream must not wedge the run");
    auto gate = log_position("gate: FAIL");
    auto exited = log_position("claude exited non-zero");
    auto timeout = log_position("turn killed due to timeout — a hung stream must not wedge the run");
    EXPECT_LT(killed, gate) << log_text();
    EXPECT_LT(gate, exited) << log_text();
    EXPECT_LT(exited, timeout) << log_text();
    EXPECT_LT(timeout, log_lines().size()) << log_text();
    // The assistant is gone.
    ASSERT_TRUE(context.record.claude_pid.has_value());
    EXPECT_NE(::kill(static_cast<pid_t>(*context.record.claude_pid), 0), 0);

    // A timed-out turn whose gate passes still ends passed.
    RunContext passing = context;
    passing.run_dir = ws.home / "runs" / test_run_id(1);
    passing.clone_dir = passing.run_dir / "app";
    passing.record.id = test_run_id(1);
    passing.record.turns.clear();
    passing.record.iteration = 0;
    passing.last_gate_passed.reset();
    fs::create_directories(passing.run_dir);
    passing.settings.gate = "true";
    auto status = run_engine(passing);
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(*status, RunStatus::Passed);
    auto log = read_text(passing.run_dir / "log.txt");
    EXPECT_NE(log.find("] turn killed after 1s — a hung stream must not wedge the run\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("turn killed due to timeout"), std::string::npos) << log;
}

TEST_F(RunEngine, AProcessLeftHoldingStandardErrorDoesNotHoldTheRun) {
    // The assistant leaves a process behind that keeps its standard error open.
    auto claude =
        bin.add("claude-leaves-child",
                "#!/bin/sh\ncat >/dev/null\nsleep 60 >/dev/null </dev/null &\necho 'it went wrong' >&2\n"
                "echo '{\"type\":\"result\",\"result\":\"\",\"total_cost_usd\":0.1}'\nexit 4\n");
    context.settings.claude_bin = claude.string();
    context.settings.max_iterations = 1;
    context.settings.gate = kStuckGate;
    auto started = std::chrono::steady_clock::now();
    // It failed without a tool call: the run stops failed, with what it said.
    EXPECT_EQ(run(), RunStatus::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(logged("claude stderr: it went wrong")) << log_text();
    EXPECT_DOUBLE_EQ(context.record.cost_usd, 0.1);
}

TEST_F(RunEngine, ClimbsTheLadderAfterTurnsWithoutProgress) {
    context.settings.gate = kStuckGate;
    play({{{"text", ""}}});
    EXPECT_EQ(run(), RunStatus::Exhausted);
    // Turn 1 changes the failure (from none); turns 2 and 3 do not, so the ladder climbs; two more at
    // the top and it is out of rungs.
    std::vector<std::string> models;
    for (const auto& call : assistant_starts()) models.push_back(call["args"][11]);
    EXPECT_EQ(models, (std::vector<std::string>{"sonnet", "sonnet", "sonnet", "opus", "opus"}));
    EXPECT_EQ(context.ladder.escalations, 1u);
    EXPECT_EQ(context.record.model, "opus");
    EXPECT_TRUE(logged("model sonnet (ladder haiku → sonnet → opus, patience 2)")) << log_text();
    EXPECT_LT(log_position("iteration 3 · sonnet"),
              log_position("no progress on sonnet — escalating to opus"));
    EXPECT_LT(log_position("no progress on sonnet — escalating to opus"), log_position("iteration 4 · opus"));
    EXPECT_TRUE(
        logged("no progress, and the ladder is out of rungs — stopping rather than spending the iteration "
               "cap on a loop"));
}

TEST_F(RunEngine, FailingCheckpointIsLoggedAndTheRunGoesOn) {
    fs::create_directories(context.run_dir / "run.json" / "blocker");
    play({nlohmann::json::object()});
    EXPECT_EQ(run(), RunStatus::Passed);
    EXPECT_NE(log_text().find("] checkpoint not saved: renaming "), std::string::npos) << log_text();
}

// The error names the program and where it is chosen: `--claude-bin` for `run`, VELTO_CLAUDE_BIN for
// the loop and the daemon.
TEST_F(RunEngine, MissingAssistantEndsTheEngineWithAnErrorNamingTheRemedy) {
    context.settings.claude_bin = sandbox.path("no-such-claude").string();
    for (bool given : {false, true}) {
        context.settings.claude_bin_given = given;
        context.record.iteration = 0;
        fs::remove_all(context.clone_dir);  // the clone of the case before
        auto status = run_engine(context);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chain.front(), "spawning " + context.settings.claude_bin);
        EXPECT_EQ(
            status.error().render(),
            fmt::format("spawning {}: No such file or directory — the assistant could not be started; "
                        "install Claude Code so that `claude` is on PATH, or {}",
                        context.settings.claude_bin,
                        given ? "give its path with `--claude-bin`" : "set VELTO_CLAUDE_BIN to its path"));
        EXPECT_EQ(context.record.iteration, 1u);
        EXPECT_TRUE(context.record.turns.empty());
        EXPECT_FALSE(context.record.claude_pid);
        EXPECT_FALSE(branch_in_checkout());
    }
}

TEST(RunEngineStderr, KeepsTheNewestLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        std::string text;
        for (int i = 1; i <= 250; ++i) text += fmt::format("line {}\r\n", i);
        text += "last without a line feed";
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto lines = read_claude_stderr(fds[0]);
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "line 52");
    EXPECT_EQ(lines[198], "line 250");
    EXPECT_EQ(lines.back(), "last without a line feed");
}

TEST(RunEngineStderr, StopsAtALineThatIsNotUtf8OrWhenToldToGiveUp) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text = "one\ntwo\n\xff\xfe broken\nthree\n";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    EXPECT_EQ(read_claude_stderr(fds[0]), (std::vector<std::string>{"one", "two"}));
    ::close(fds[0]);

    // A writer that never closes the stream: the reader gives up when asked.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "held\n", 5), 5);
    std::atomic<bool> give_up{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        give_up = true;
    });
    EXPECT_EQ(read_claude_stderr(fds[0], &give_up), (std::vector<std::string>{"held"}));
    stopper.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RunEngineTasks, UnsettledTitlesKeepTheirOrder) {
    std::vector<tasks::Task> list;
    for (auto [title, status] : std::vector<std::pair<const char*, const char*>>{{"a", "open"},
                                                                                 {"b", "done"},
                                                                                 {"c", "doing"},
                                                                                 {"d", "wontfix"},
                                                                                 {"e", "review"},
                                                                                 {"f", "blocked"}}) {
        tasks::Task task;
        task.title = title;
        task.status = tasks::parse_task_status(status).value();
        list.push_back(task);
    }
    EXPECT_EQ(unsettled_task_titles(list), (std::vector<std::string>{"a", "c", "e", "f"}));
    EXPECT_TRUE(unsettled_task_titles({}).empty());
}

}  // namespace
}  // namespace velto::run
