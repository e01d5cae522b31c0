/*
 * Tests settle_run_settings and the summary and review-hint texts printed after a run.
 * settle_run_settings turns the run command's arguments, the registered repository and
 * operator.toml into the settings of one run. The CommandsRunSettings fixture registers repository
 * r, whose checkout has a bare repository as origin, and collects every warning in a list. An
 * unknown repository is reported before any other error, and a refusal creates no lock, task or
 * run directory. The gate comes from --gate, then from the task, then from inference on the
 * checkout; push, sync and forge detection all need a remote.
 */
#include "commands/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::write_text;

// A home with one registered repository `r` whose checkout has a bare origin.
struct CommandsRunSettings : ::testing::Test {
    GitSandbox git;
    fs::path home = git.path("home");
    fs::path remote = git.make_bare("remote.git");
    fs::path checkout = git.make_checkout("r");
    workspace::Workspace ws;
    // One line per problem the settling reports through its warning callback.
    std::vector<std::string> warnings;

    CommandsRunSettings() {
        git.git(checkout, {"remote", "add", "origin", remote.string()});
        fs::create_directories(home / "runs");
        ws.home = home;
        // Registers r by its checkout path; operator.toml is absent until a test writes one.
        ws.registry.repos["r"] = workspace::RepoEntry{checkout.string()};
    }

    git::GitEnv git_env() const { return git::GitEnv{git.env, {}}; }

    Result<run::RunSettings> settle(cli::RunArgs args) {
        // Defaults to r, so cases can leave the repository unset.
        if (args.repo.empty()) args.repo = "r";
        return settle_run_settings(
            ws, args, [this](std::string_view line) { warnings.emplace_back(line); }, git_env());
    }

    cli::RunArgs prompt_args(std::string gate = "true") {
        cli::RunArgs args;
        args.prompt = "do it";
        args.gate = std::move(gate);
        return args;
    }

    void write_task(const std::string& file, const std::string& front, const std::string& body = "Body.\n") {
        // Puts the front matter between --- lines, followed by a blank line and the body.
        write_text(home / "tasks" / "r" / file, "---\n" + front + "---\n\n" + body);
    }

    void write_operator(const std::string& text) { write_text(home / "operator.toml", text); }
};

TEST_F(CommandsRunSettings, RefusesBadModesAndMissingInputBeforeAnythingIsWritten) {
    struct Case {
        std::string mode, prompt, task, gate, error;
    };
    // Mode names are case-sensitive. Prompt and incident runs need a non-blank prompt, and a task
    // id does not count as one. A task id is padded to four digits (7 looks for 0007) while 12345
    // stays as given. A blank gate with nothing to infer is refused.
    const std::vector<Case> cases = {
        {"Task", "x", "", "true", "unknown mode `Task`"},
        {"bogus", "x", "", "true", "unknown mode `bogus`"},
        {"prompt", "  \t ", "", "true", "a prompt run needs input: `velto run r \"...\"`"},
        {"prompt", "", "0001", "true", "a prompt run needs input: `velto run r \"...\"`"},
        {"incident", "", "", "true", "a incident run needs input: `velto run r \"...\"`"},
        {"task", "", "  ", "true", "a task run needs `--task <id>` (see `velto task list r`)"},
        {"task", "", "7", "true", "no task `0007` in r"},
        {"task", "", "12345", "true", "no task `12345` in r"},
        {"prompt", "x", "", "   ",
         "no gate could be inferred for r — a run without a gate is a single unchecked pass reported as "
         "`passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated)."},
    };
    for (const auto& c : cases) {
        cli::RunArgs args;
        args.mode = c.mode;
        args.prompt = c.prompt;
        args.task = c.task;
        args.gate = c.gate;
        auto settings = settle(args);
        ASSERT_FALSE(settings) << c.mode << " " << c.task;
        EXPECT_EQ(settings.error().render(), c.error);
    }
    // No refusal left anything behind: runs is still empty, and neither locks nor tasks exists.
    EXPECT_EQ(fs::directory_iterator(home / "runs"), fs::directory_iterator());
    EXPECT_FALSE(fs::exists(home / "locks"));
    EXPECT_FALSE(fs::exists(home / "tasks"));
}

TEST_F(CommandsRunSettings, AnUnknownRepositoryIsSaidBeforeAnythingElse) {
    // Registered, but its checkout is gone: as unknown to a run as a name never registered.
    ws.registry.repos["gone"] = workspace::RepoEntry{git.path("gone").string()};
    // Every mode and gate pair, valid or not, gives the unknown-repository error, both for a name
    // never registered and for one whose checkout is gone.
    for (const std::string repo : {"nosuch", "gone"}) {
        for (const auto& [mode, gate] :
             {std::pair{"prompt", ""}, {"prompt", "true"}, {"bogus", ""}, {"task", "true"}, {"fix", ""}}) {
            cli::RunArgs args;
            args.repo = repo;
            args.mode = mode;
            args.prompt = "hello";
            args.gate = gate;
            auto settings = settle(args);
            ASSERT_FALSE(settings) << repo << " " << mode;
            EXPECT_EQ(settings.error().render(),
                      fmt::format("no such repository `{0}` — add it with `velto add {0}`", repo));
        }
    }
}

// fix and scout need no prompt, and scout maps to Triage; --task is ignored outside task runs, so
// the fix settings carry no task.
TEST_F(CommandsRunSettings, ModesThatNeedNoInputAndTheOlderTriageName) {
    cli::RunArgs args;
    args.gate = "true";
    args.task = "0042";  // ignored outside task runs
    args.mode = "fix";
    auto fix = settle(args);
    ASSERT_TRUE(fix) << fix.error().render();
    EXPECT_EQ(fix->mode, run::RunMode::Fix);
    EXPECT_FALSE(fix->task);

    args.mode = "scout";
    auto triage = settle(args);
    ASSERT_TRUE(triage) << triage.error().render();
    EXPECT_EQ(triage->mode, run::RunMode::Triage);
}

TEST_F(CommandsRunSettings, FindsTheTaskByNormalizedIdAndReportsProblemLines) {
    write_task("0007-fix-login.md", "id: '0007'\ntitle: Fix login\ngate: '  make check  '\n");
    write_text(home / "tasks" / "r" / "0008-broken.md", "no front matter here\n");
    cli::RunArgs args;
    args.mode = "task";
    // " 7 " is trimmed and padded to 0007. The file without front matter does not fail the
    // settling; it gives one warning naming the file.
    args.task = " 7 ";
    auto settings = settle(args);
    ASSERT_TRUE(settings) << settings.error().render();
    ASSERT_TRUE(settings->task);
    EXPECT_EQ(settings->task->id, "0007");
    EXPECT_EQ(settings->task->title, "Fix login");
    EXPECT_EQ(settings->gate, "make check");  // the task's gate, trimmed
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("0008-broken.md"), std::string::npos) << warnings[0];
}

// A non-blank --gate wins untouched, spaces and all; a blank one falls back to the task's gate; a
// task without a gate falls back to inference from the committed package.json.
TEST_F(CommandsRunSettings, GateComesFromTheFlagThenTheTaskThenTheDefaultBranch) {
    write_task("0001-a.md", "id: '0001'\ntitle: A\ngate: task-gate\n");
    write_task("0002-b.md", "id: '0002'\ntitle: B\n");
    git.commit_file(checkout, "package.json", "{}\n");

    cli::RunArgs args;
    args.mode = "task";
    args.task = "1";
    args.gate = "  sh test.sh  ";
    auto flag = settle(args);
    ASSERT_TRUE(flag) << flag.error().render();
    EXPECT_EQ(flag->gate, "  sh test.sh  ");  // untrimmed

    args.gate = "   ";
    auto from_task = settle(args);
    ASSERT_TRUE(from_task) << from_task.error().render();
    EXPECT_EQ(from_task->gate, "task-gate");

    args.task = "2";
    auto inferred = settle(args);
    ASSERT_TRUE(inferred) << inferred.error().render();
    EXPECT_EQ(inferred->gate, "npm test");
}

TEST_F(CommandsRunSettings, ClampsIterationsAndBudget) {
    struct Case {
        std::uint32_t iterations;
        double budget;
        std::uint32_t want_iterations;
        double want_budget;
    };
    // Iterations are clamped to 1..100 and the budget to 0.01..100: 0 becomes 1, 500 becomes 100,
    // −3.0 becomes 0.01, and 100.5 becomes 100.
    for (const auto& c : std::vector<Case>{{0, 0.0, 1, 0.01},
                                           {500, 250.0, 100, 100.0},
                                           {12, 5.0, 12, 5.0},
                                           {100, -3.0, 100, 0.01},
                                           {101, 100.5, 100, 100.0}}) {
        auto args = prompt_args();
        args.max_iterations = c.iterations;
        args.budget = c.budget;
        auto settings = settle(args);
        ASSERT_TRUE(settings) << settings.error().render();
        EXPECT_EQ(settings->max_iterations, c.want_iterations) << c.iterations;
        EXPECT_DOUBLE_EQ(settings->budget_usd, c.want_budget) << c.budget;
    }
}

// With no operator.toml, prompt and model keep their spaces, the gate timeout defaults to 1800 s,
// and the ladder is the default one. Because a remote exists, a forge kind is set, here other.
TEST_F(CommandsRunSettings, WithoutConfigurationOnlyTheFlagsCount) {
    auto args = prompt_args();
    args.prompt = "  keep my spaces ";
    args.model = " opus ";
    args.turn_timeout_secs = 7;
    args.sandbox = true;
    args.claude_bin = "claude";
    auto plain = settle(args);
    ASSERT_TRUE(plain) << plain.error().render();
    EXPECT_EQ(plain->prompt, "  keep my spaces ");
    EXPECT_EQ(plain->model, " opus ");
    EXPECT_EQ(plain->claude_bin, "claude");
    EXPECT_EQ(plain->turn_timeout_secs, 7u);
    EXPECT_EQ(plain->gate_timeout_secs, 1800u);
    EXPECT_TRUE(plain->sandbox);
    EXPECT_FALSE(plain->pr);
    EXPECT_FALSE(plain->auto_merge);
    EXPECT_FALSE(plain->gate_slots);
    EXPECT_FALSE(plain->run_id);
    EXPECT_FALSE(plain->push_remote);
    EXPECT_FALSE(plain->sync_remote);  // no configuration: no sync
    ASSERT_TRUE(plain->host);
    EXPECT_EQ(*plain->host, git::ForgeKind::other);
    EXPECT_EQ(plain->ladder.rungs, run::default_ladder_config().rungs);
    EXPECT_TRUE(plain->siblings.empty());

    // --pr alone pushes to the remote as --push-remote does.
    args.pr = true;
    auto with_pr = settle(args);
    ASSERT_TRUE(with_pr);
    EXPECT_TRUE(with_pr->pr);
    EXPECT_EQ(with_pr->push_remote, remote.string());

    args.pr = false;
    args.push_remote = true;
    // --sibling entries pass through as given, with ~ unexpanded.
    args.siblings = {"~/lib"};
    auto pushing = settle(args);
    ASSERT_TRUE(pushing);
    EXPECT_FALSE(pushing->pr);
    EXPECT_EQ(pushing->push_remote, remote.string());
    EXPECT_EQ(pushing->siblings, std::vector<std::string>{"~/lib"});
}

// With origin removed, --pr stays set, but nothing is pushed or synced and no forge kind is set.
TEST_F(CommandsRunSettings, WithoutARemoteThereIsNoPushNoSyncAndNoForge) {
    git.git(checkout, {"remote", "remove", "origin"});
    write_operator("[repos.r]\npr = true\n");
    auto args = prompt_args();
    args.pr = true;
    args.push_remote = true;
    auto settings = settle(args);
    ASSERT_TRUE(settings) << settings.error().render();
    EXPECT_TRUE(settings->pr);
    EXPECT_FALSE(settings->push_remote);
    EXPECT_FALSE(settings->sync_remote);
    EXPECT_FALSE(settings->host);
}

// The stanza turns on pr, supplies siblings, a one-rung ladder from its model and the forge kind.
// Its gate key is not read, so an empty --gate leads to inference from the committed Cargo.toml.
TEST_F(CommandsRunSettings, TheStanzaGivesPrSiblingsLadderForgeAndSync) {
    write_operator(
        "[repos.r]\npr = true\nsiblings = [\"~/shared\"]\nmodel = \"opus\"\nhost = \"gitlab\"\n"
        "gate = \"never used\"\n");
    auto args = prompt_args("");
    git.commit_file(checkout, "Cargo.toml", "[package]\n");
    auto settings = settle(args);
    ASSERT_TRUE(settings) << settings.error().render();
    EXPECT_EQ(settings->gate, "cargo test --workspace");  // the stanza's gate is not consulted
    EXPECT_TRUE(settings->pr);
    EXPECT_EQ(settings->push_remote, remote.string());
    EXPECT_EQ(settings->sync_remote, remote.string());  // [remote].sync defaults to on
    EXPECT_EQ(settings->siblings, std::vector<std::string>{"~/shared"});
    EXPECT_EQ(settings->ladder.rungs, std::vector<std::string>{"opus"});
    ASSERT_TRUE(settings->host);
    EXPECT_EQ(*settings->host, git::ForgeKind::gitlab);

    // --sibling replaces the stanza's list.
    args.gate = "true";
    args.siblings = {"a", "b"};
    auto flagged = settle(args);
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->siblings, (std::vector<std::string>{"a", "b"}));

    // With only [remote] sync = false, there is no r stanza any more: no sync, no pr, and so no
    // push.
    write_operator("[remote]\nsync = false\n");
    auto no_sync = settle(args);
    ASSERT_TRUE(no_sync);
    EXPECT_FALSE(no_sync->sync_remote);
    EXPECT_FALSE(no_sync->pr);
    EXPECT_FALSE(no_sync->push_remote);
}

// One unknown key makes the whole file ignored without a warning, so the stanza's pr does not
// apply.
TEST_F(CommandsRunSettings, AnInvalidConfigurationIsIgnored) {
    write_operator("[repos.r]\npr = true\nnot_a_key = 1\n");
    auto settings = settle(prompt_args());
    ASSERT_TRUE(settings) << settings.error().render();
    EXPECT_FALSE(settings->pr);
    EXPECT_FALSE(settings->sync_remote);
    EXPECT_EQ(settings->ladder.rungs, run::default_ladder_config().rungs);
    EXPECT_TRUE(warnings.empty());
}

// The summary joins the id, the status, the commit count and the pushed branch with the models of
// the turns in first-use order, repeats dropped: three turns on two models show as those two
// joined by an arrow.
TEST(CommandsRunSummary, SummaryAndReviewHint) {
    records::RunRecord record;
    record.id = "0123456789abcdef";
    record.status = records::RunStatus::Passed;
    record.branch = "velto";
    record.commits = 2;
    record.model = "opus";
    for (const char* model : {"sonnet", "sonnet", "opus"}) {
        records::Turn turn;
        turn.n = static_cast<std::uint32_t>(record.turns.size() + 1);
        turn.model = model;
        record.turns.push_back(turn);
    }
    record.pushed = true;
    EXPECT_EQ(run_summary_text(record),
              "\n0123456789abcdef — passed · 2 commits pushed velto · sonnet → opus\n");
    // The hint names the checkout, quoted for the shell: a path with a space or a quote pastes as it is.
    const fs::path checkout = "/home/ann/Mes projets/l'app";
    const std::string quoted = "'/home/ann/Mes projets/l'\\''app'";
    // Pushed into the checkout only: origin does not have the branch, so the hint switches to it there.
    EXPECT_EQ(review_hint_text(record, checkout),
              fmt::format("review it:  git -C {} switch velto\n", quoted));
    // Once origin also has the branch, the hint fetches before switching.
    record.remote_pushed = true;
    EXPECT_EQ(review_hint_text(record, checkout),
              fmt::format("review it:  git -C {0} fetch origin velto && git -C {0} switch velto\n", quoted));
    // A plain path needs no quotes and gets none.
    EXPECT_EQ(review_hint_text(record, "/Users/ann/src/app"),
              "review it:  git -C /Users/ann/src/app fetch origin velto && git -C /Users/ann/src/app switch "
              "velto\n");

    record.pr_url = "https://github.com/o/r/pull/3";
    // A pull request link replaces the git commands.
    EXPECT_EQ(review_hint_text(record, checkout), "review it:  https://github.com/o/r/pull/3\n");

    record.pr_url.reset();
    record.pushed = false;
    record.remote_pushed = false;
    record.status = records::RunStatus::Failed;
    record.commits = 0;
    record.turns.clear();
    // A failed run with no commits and no turns shows the record's model, no pushed branch, and
    // gets no hint.
    EXPECT_EQ(run_summary_text(record), "\n0123456789abcdef — failed · 0 commits · opus\n");
    EXPECT_EQ(review_hint_text(record, checkout), "");
}

}  // namespace
}  // namespace velto::commands
