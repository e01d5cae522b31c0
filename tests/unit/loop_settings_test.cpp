/*
 * Tests loop_run_settings, which turns a repository name, an optional task, an override gate and a
 * run mode into the run::RunSettings a run is driven with, along with effort_budget_usd,
 * run_repo_triage and create_task. The LoopSettings fixture builds a workspace with one registered
 * checkout named app and hands every call a GitEnv that carries the sandbox's environment edits.
 * Cases change w.config between calls and read the settled fields, so each expectation depends on
 * the stanza as the preceding lines left it. The triage tests replace the run driver through
 * RunHooks and count or capture what it receives.
 */
#include "loop/loop_settings.h"

#include <gtest/gtest.h>

#include "loop_test_support.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/store.h"

namespace velto::loop {
namespace {

using velto::testing::LogCapture;
using velto::testing::LoopWorkspace;
namespace fs = std::filesystem;

// Fixture whose constructor registers the checkout app, so that by default every settle resolves
// against a real repository with one commit on main.
struct LoopSettings : ::testing::Test {
    LoopWorkspace w;
    git::GitEnv env;
    fs::path checkout;

    LoopSettings() {
        // Copying the sandbox's edits means git calls made while settling run with the same
        // environment as the sandbox that built the checkout.
        env.edits = w.git.env;
        checkout = w.add_repo("app");
    }

    // Builds task 0001 with the given kind, effort and gate. The defaults give a chore of unknown
    // effort with a blank gate, so a test that needs just some task can call task().
    tasks::Task task(std::string kind = "chore", std::string effort = "unknown", std::string gate = "") {
        auto t = tasks::new_task("0001", "A task", "");
        t.kind = std::move(kind);
        t.effort = std::move(effort);
        t.gate = std::move(gate);
        return t;
    }

    // Passes an empty fifth argument and fails the test on an error. In that case it returns
    // default RunSettings, so the caller's checks still run and report.
    run::RunSettings settle(std::optional<tasks::Task> t, std::string_view override_gate = "",
                            run::RunMode mode = run::RunMode::Task, std::string_view repo = "app") {
        auto settled = loop_run_settings(std::move(t), w.ws, w.config, repo, "", override_gate, mode, env);
        EXPECT_TRUE(settled) << settled.error().render();
        return settled ? std::move(*settled) : run::RunSettings{};
    }
};

// With no task, each mode fails before any gate is looked for. The error names what the mode lacks
// and the command that supplies it.
TEST_F(LoopSettings, ASettingsStepThatFailsIsReturnedAsItsError) {
    LogCapture log;
    struct Case {
        run::RunMode mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {run::RunMode::Task, "a task run needs `--task <id>` (see `velto task list app`)"},
        {run::RunMode::Prompt, "a prompt run needs input: `velto run app \"...\"`"},
    };
    for (const auto& c : cases) {
        // Both cases pass no task and only empty strings, so the mode alone picks the message.
        auto settled = loop_run_settings(std::nullopt, w.ws, w.config, "app", "", "", c.mode, env);
        ASSERT_FALSE(settled) << c.error;
        EXPECT_EQ(settled.error().render(), c.error);
    }
    // The caller reports the error; nothing was logged here, least of all a missing gate.
    EXPECT_EQ(log.text(), "");
}

// Gate precedence is the override, then the task's gate, then the stanza's, then one inferred from
// the checkout. Each is trimmed, and a blank one of spaces or tabs falls through: override " \t "
// is blank, so " task gate " wins and comes back as "task gate".
TEST_F(LoopSettings, GateComesFromTheFirstSourceThatIsNotBlank) {
    // The last case infers its gate from this committed manifest.
    w.git.commit_file(checkout, "Cargo.toml", "[package]\nname = \"app\"\n");
    struct Case {
        std::string override_gate, task_gate, stanza_gate, expected;
    };
    const std::vector<Case> cases = {
        {"  make it  ", " task gate ", "stanza gate", "make it"},
        {" \t ", " task gate ", "stanza gate", "task gate"},
        {"", "   ", " stanza gate ", "stanza gate"},
        {"", "", "  ", "cargo test --workspace"},  // inferred from the default branch
    };
    for (const auto& c : cases) {
        // Every case writes the stanza gate, so no case inherits the previous one's.
        w.config.repos["app"].gate = c.stanza_gate;
        EXPECT_EQ(settle(task("chore", "unknown", c.task_gate), c.override_gate).gate, c.expected)
            << "override '" << c.override_gate << "' task '" << c.task_gate << "'";
    }
    w.config.repos.erase("app");
    // With the stanza erased, a registered checkout still gets its gate inferred.
    EXPECT_EQ(settle(std::nullopt, "", run::RunMode::Triage).gate, "cargo test --workspace") << "no stanza";
    // A name missing from the registry settles without error but with an empty gate.
    EXPECT_EQ(settle(task(), "", run::RunMode::Task, "nowhere").gate, "") << "an unregistered repository";
    EXPECT_EQ(settle(std::nullopt, "", run::RunMode::Triage, "nowhere").task, std::nullopt);
}

// auto_merge is true when the stanza's merge is "auto", or when the task's kind equals an entry of
// merge_kinds exactly. The triage cases stay false even with "auto", and so does a repository with
// no stanza.
TEST_F(LoopSettings, AutoMergeFollowsTheStanzaButNeverForTriage) {
    struct Case {
        bool stanza;
        std::string merge;
        std::vector<std::string> kinds;
        std::optional<std::string> task_kind;
        run::RunMode mode;
        bool expected;
    };
    const std::vector<Case> cases = {
        {true, "auto", {}, "chore", run::RunMode::Task, true},
        {true, "auto", {}, std::nullopt, run::RunMode::Triage, false},
        {true, "auto", {"chore"}, std::nullopt, run::RunMode::Triage, false},
        {true, "manual", {"docs"}, "docs", run::RunMode::Task, true},
        {true, "manual", {"docs"}, "Docs", run::RunMode::Task, false},  // exact kinds only
        {true, "manual", {"docs"}, "bug", run::RunMode::Task, false},
        {false, "", {}, "docs", run::RunMode::Task, false},
    };
    for (const auto& c : cases) {
        // Each case starts with no stanza and only stanza cases recreate it. The gate "true" wins
        // over inference, so no case depends on the checkout.
        w.config.repos.erase("app");
        if (c.stanza) {
            w.config.repos["app"].merge = c.merge;
            w.config.repos["app"].merge_kinds = c.kinds;
            w.config.repos["app"].gate = "true";
        }
        std::optional<tasks::Task> t;
        if (c.task_kind) t = task(*c.task_kind);
        EXPECT_EQ(settle(t, "", c.mode).auto_merge, c.expected)
            << c.merge << " kind " << c.task_kind.value_or("(none)") << " mode "
            << run::run_mode_name(c.mode);
    }
}

// First settles with no stanza to see the defaults, then adds a stanza, a remote and pr to see
// each field follow its source.
TEST_F(LoopSettings, FillsEveryFieldFromConfigurationTaskAndRepository) {
    // turn_timeout_secs comes from the daemon settings even when no stanza exists.
    w.config.daemon.turn_timeout_secs = 77;
    w.config.repos.erase("app");
    // The effort " large " is trimmed before the budget is chosen, which gives the 30.0 checked
    // below.
    auto bare = settle(task("chore", " large "));
    EXPECT_EQ(bare.gate, "");
    EXPECT_TRUE(bare.siblings.empty());
    EXPECT_FALSE(bare.pr);
    // 1800 seconds is what a run gets when no stanza sets a gate timeout.
    EXPECT_EQ(bare.gate_timeout_secs, 1800u);
    EXPECT_TRUE(bare.sandbox);
    EXPECT_EQ(bare.model, "");
    EXPECT_EQ(bare.max_iterations, 12u);
    EXPECT_EQ(bare.turn_timeout_secs, 77u);
    EXPECT_EQ(bare.budget_usd, 30.0);
    EXPECT_EQ(bare.run_id, std::nullopt);
    // A plain settle leaves run_id and gate_slots empty; run_repo_triage fills them, as a later
    // test shows.
    EXPECT_EQ(bare.gate_slots, nullptr);
    EXPECT_EQ(bare.push_remote, std::nullopt) << "no remote";
    EXPECT_EQ(bare.host, std::nullopt) << "no remote, no forge";
    EXPECT_EQ(bare.mode, run::RunMode::Task);
    ASSERT_TRUE(bare.task);
    EXPECT_EQ(bare.task->id, "0001");

    // operator[] creates the stanza again, with default fields apart from those set below.
    auto& stanza = w.config.repos["app"];
    stanza.gate_timeout_secs = 5;
    stanza.siblings = {"~/halvorix/pellow"};
    stanza.pr = true;
    // With push off, origin is still read for sync_remote and to pick the host kind, but
    // push_remote stays empty.
    w.config.remote.push = false;
    w.git.git(checkout, {"remote", "add", "origin", "https://github.com/halvorix/app.git"});
    // The override gate "true" keeps triage off inference. With no task, the budget falls back to
    // 12.0.
    auto full = settle(std::nullopt, "true", run::RunMode::Triage);
    EXPECT_EQ(full.gate_timeout_secs, 5u) << "passed on without the gate runner's floor";
    EXPECT_EQ(full.siblings, std::vector<std::string>{"~/halvorix/pellow"});
    EXPECT_TRUE(full.pr);
    EXPECT_EQ(full.push_remote, std::nullopt) << "[remote].push is off";
    EXPECT_EQ(full.sync_remote, std::optional<std::string>("https://github.com/halvorix/app.git"));
    EXPECT_EQ(full.host, std::optional(git::ForgeKind::github));
    EXPECT_EQ(full.budget_usd, 12.0) << "no task";
    EXPECT_EQ(full.mode, run::RunMode::Triage);
}

// A task file edited by hand with its kind and effort in capitals is worked as the values they spell: the
// large budget and the kind's merge rule, not the defaults for a text that names nothing.
TEST_F(LoopSettings, AHandEditedTaskInCapitalsGetsItsEffortsBudgetAndKindsRule) {
    w.config.repos["app"].merge = "manual";
    w.config.repos["app"].merge_kinds = {"bug"};
    w.config.repos["app"].gate = "true";
    // The front matter spells kind and effort in capitals, and read_tasks lower-cases both. That
    // is why the stanza's "bug" kind and the large budget apply.
    w.write_task("app", "0002-big.md", "title: Big\nkind: Bug\neffort: LARGE\n");
    auto list = tasks::read_tasks(w.ws.home, "app");
    EXPECT_TRUE(list.problems.empty()) << list.problems.front();
    ASSERT_EQ(list.tasks.size(), 1u);
    const auto& read = list.tasks.front();
    EXPECT_EQ(read.effort, "large");
    EXPECT_EQ(read.kind, "bug");
    // The lower-cased "large" gives 30.0; an unlowered "LARGE" would fall to 12.0, as "Small" does
    // in EffortBudget.
    EXPECT_EQ(effort_budget_usd(read), 30.0);
    auto settled = settle(read);
    EXPECT_EQ(settled.budget_usd, 30.0);
    EXPECT_TRUE(settled.auto_merge) << "a bug is merged by the stanza's kinds";
}

// ladder.last_model is the model stored in the task's state record under its id, and a triage run
// without a task leaves it empty. ladder.start follows the configured model for the mode.
TEST_F(LoopSettings, LadderStartsNoLowerThanTheTasksLastModel) {
    EXPECT_EQ(settle(task()).ladder.last_model, "");
    // The next settle reads this saved state back, so the record's key must match the task id
    // 0001.
    auto state = tasks::load_task_state(w.ws.home, "app");
    state.tasks["0001"].last_model = "opus";
    ASSERT_TRUE(tasks::save_task_state(state));
    EXPECT_EQ(settle(task()).ladder.last_model, "opus");
    EXPECT_EQ(settle(std::nullopt, "", run::RunMode::Triage).ladder.last_model, "")
        << "a triage run has no memory";
    w.config.models.task = "haiku";
    EXPECT_EQ(settle(task()).ladder.start, "haiku") << "the configured ladder for the mode";
}

// After trimming, the budget is 5.0 for small, 12.0 for medium and 30.0 for large. Case counts, so
// "Small" gets the 12.0 also given for a blank effort and for no task.
TEST(EffortBudget, ByTrimmedEffort) {
    const std::vector<std::pair<std::optional<std::string>, double>> cases = {
        {"small", 5.0},  {" large ", 30.0}, {"medium", 12.0},
        {"Small", 12.0}, {"", 12.0},        {std::nullopt, 12.0},
    };
    for (const auto& [effort, budget] : cases) {
        std::optional<tasks::Task> t;
        if (effort) {
            // A default Task with only effort set keeps the other fields out of the budget.
            t = tasks::Task{};
            t->effort = *effort;
        }
        EXPECT_EQ(effort_budget_usd(t), budget) << effort.value_or("(no task)");
    }
}

// With no gate given or inferred, run_repo_triage returns success with no record, logs one warning
// and does not call the driver.
TEST_F(LoopSettings, TriageWithoutAGateIsRefusedWithoutARun) {
    LogCapture log;
    int drives = 0;
    RunHooks hooks;
    hooks.git_env = env;
    hooks.drive = [&](run::RunSettings, const workspace::Workspace&,
                      std::string_view) -> Result<records::RunRecord> {
        ++drives;
        return records::RunRecord{};
    };
    // Empty focus, empty gate and no gate slots; nothing in the fresh checkout yields a gate.
    auto refused = run_repo_triage(w.ws, w.config, "app", "", "", nullptr, hooks);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::nullopt);
    EXPECT_EQ(drives, 0);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(" WARN velto_cli::queue: ["));
    EXPECT_TRUE(lines[0].ends_with("] app: no gate could be inferred — refusing an ungated unattended run"));
    // LoopWorkspace creates the runs directory, so this checks that nothing was written into it.
    EXPECT_FALSE(fs::exists(w.ws.home / "runs") && !fs::is_empty(w.ws.home / "runs"));
}

// The driver receives the focus as prompt, the trimmed override gate, the given slots and a fresh
// run id, and the returned record carries that id. A fake notifier records the text built from the
// passed record.
TEST_F(LoopSettings, TriageDrivesOneRunWithItsIdSlotsAndFocus) {
    LogCapture log;
    fs::path notes = w.git.path("osascript.log");
    velto::testing::FakeBin bin;
    RunHooks hooks;
    hooks.git_env = env;
    // The fake program appends its second argument to notes, so the test can read what the
    // notification was given.
    hooks.notify_program =
        bin.add("osascript", "printf '%s\\n' \"$2\" >>'" + notes.string() + "'\n").string();
    std::optional<run::RunSettings> seen;
    hooks.drive = [&](run::RunSettings settings, const workspace::Workspace&,
                      std::string_view repo) -> Result<records::RunRecord> {
        auto record = records::new_run_record(settings.run_id.value_or(""), repo, "triage", settings.prompt,
                                              settings.gate, "haiku");
        record.status = records::RunStatus::Passed;
        seen = std::move(settings);
        return record;
    };
    auto slots = run::make_gate_slots(2);
    // " sh test.sh " reaches the driver trimmed to "sh test.sh".
    auto made = run_repo_triage(w.ws, w.config, "app", "the parser", " sh test.sh ", slots, hooks);
    ASSERT_TRUE(made && *made);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->mode, run::RunMode::Triage);
    EXPECT_EQ(seen->prompt, "the parser");
    EXPECT_EQ(seen->gate, "sh test.sh");
    EXPECT_EQ(seen->gate_slots, slots);
    ASSERT_TRUE(seen->run_id);
    EXPECT_TRUE(run::is_run_id(*seen->run_id));
    EXPECT_EQ((*made)->id, *seen->run_id);
    // The start line is logged once, tagged with the run id the driver saw.
    EXPECT_EQ(log.count(" INFO velto_cli::queue: [" + *seen->run_id + "] app: triage"), 1u);
    EXPECT_EQ(velto::testing::read_text(notes),
              "display notification \"0 commits · $0.00 \" with title \"velto: app passed\"\n");

    // A copy of the hooks with a failing driver shows that the driver's error is passed back
    // unchanged.
    auto failing = hooks;
    failing.drive = [](run::RunSettings, const workspace::Workspace&,
                       std::string_view) -> Result<records::RunRecord> {
        return fail("a run for `app` is already in progress (pid 42)");
    };
    auto error = run_repo_triage(w.ws, w.config, "app", "", "true", nullptr, failing);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().render(), "a run for `app` is already in progress (pid 42)");
}

// create_task writes a task as <id>-<title>.md under tasks/<repo> with the next free id, and
// rewrites the passed task's id. Here 0001 is taken, so second becomes 0002.
TEST_F(LoopSettings, CreateTaskFilesUnderTheNextFreeId) {
    auto first = tasks::new_task("", "First", "body");
    auto path = create_task(w.ws, "app", first);
    ASSERT_TRUE(path) << path.error().render();
    // The title "First" becomes the file name part "first".
    EXPECT_EQ(*path, (w.ws.home / "tasks" / "app" / "0001-first.md").string());
    auto second = tasks::new_task("0001", "Second", "");
    ASSERT_TRUE(create_task(w.ws, "app", second));
    EXPECT_EQ(second.id, "0002");
    auto bad = tasks::new_task("", "Bad", "");
    // "../escape" would lead out of the tasks directory, and the refusal's message starts with
    // "filing task ".
    auto refused = create_task(w.ws, "../escape", bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().render().starts_with("filing task ")) << refused.error().render();
}

}  // namespace
}  // namespace velto::loop
