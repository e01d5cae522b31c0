/*
 * Tests one loop round: first reconciling a repository's task list with its run records and
 * branches, then working the next free task. The `Round` fixture registers a checkout "app" gated
 * by "true" and swaps the run driver for a lambda that stores each `RunSettings` in `driven` and
 * returns a passed record, so no real run happens. Reconcile tests call `reconcile_tasks` directly
 * and compare its transition lines. Round tests call `work_next_task`, which logs reconcile lines
 * under the run's label before picking. They then read task files back from the home, the task
 * state's memory and the captured log.
 */
#include "loop/round.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.h"
#include "loop_test_support.h"
#include "records/run_record.h"
#include "run/settings.h"
#include "run/work_clone.h"
#include "support/hand_edits.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::loop {
namespace {

using velto::testing::LogCapture;
using velto::testing::LoopWorkspace;
namespace fs = std::filesystem;

// A registered checkout "app" whose stanza names a gate, a run driver that only records what it was given,
// and the log captured.
struct Round : ::testing::Test {
    // Members initialise in declaration order, so `w` must stay above `checkout`, which is built
    // by `w.add_repo`.
    LoopWorkspace w;
    LogCapture log;
    fs::path checkout = w.add_repo("app");
    RunHooks hooks;
    std::vector<run::RunSettings> driven;

    Round() {
        // Every round is gated unless a test clears this, as `NoGateNoRunAndTheTaskIsLeftAlone`
        // does.
        w.config.repos["app"].gate = "true";
        hooks.git_env.edits = w.git.env;
        hooks.notify_program = "true";
        // The record's id falls back to "?" when the settings carry no run id. Its status is
        // Passed, which is what task memory shows after a round. `record.task` is set only when
        // the settings name a task.
        hooks.drive = [this](run::RunSettings settings, const workspace::Workspace&,
                             std::string_view repo) -> Result<records::RunRecord> {
            auto record = records::new_run_record(settings.run_id.value_or("?"), repo, "task", "",
                                                  settings.gate, "sonnet");
            record.status = records::RunStatus::Passed;
            if (settings.task) record.task = settings.task->id;
            // The settings are moved only after `run_id`, `gate` and `task` have been read from
            // them; moving first would read a moved-from object.
            driven.push_back(std::move(settings));
            return record;
        };
    }

    void task(const std::string& id, const std::string& front, const std::string& body = "Do it.\n") {
        // `front` is appended after the title line, so a non-empty `front` must end in a newline.
        // The file is named "<id>-t.md".
        w.write_task("app", id + "-t.md", "title: task " + id + "\n" + front, body);
    }

    tasks::Task read(const std::string& id) {
        // Re-reads every task from disk on each call, so it sees what reconcile or the round
        // wrote. It throws for an absent id so that the test fails.
        for (auto& t : tasks::read_tasks(w.ws.home, "app").tasks)
            if (t.id == id) return t;
        throw std::runtime_error("no task " + id);
    }

    Result<std::optional<records::RunRecord>> round() {
        // A fresh single gate slot for each round.
        return work_next_task(w.ws, w.config, "app", run::make_gate_slots(1), hooks);
    }

    // The log lines after the "[id] app: " label.
    std::vector<std::string> labelled() {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            // Lines without the "] app: " label are dropped.
            auto at = line.find("] app: ");
            // Keeps what precedes the first '[' and what follows the label; 7 is the length of "]
            // app: ". "X [r1] app: skipped 0001" becomes "X skipped 0001".
            if (at != std::string::npos) out.push_back(line.substr(0, line.find('[')) + line.substr(at + 7));
        }
        return out;
    }
};

TEST_F(Round, ReconcileBringsTheListInLineWithRunsAndBranches) {
    // A run that is still alive: a process of another pid, recorded with its start time.
    auto child = velto::testing::spawn_sleeper(60);
    // The sleeper gives run `live` a pid that belongs to a running process.
    ASSERT_TRUE(child);
    const std::string live = "00000000000000a1", passed = "00000000000000a2";
    for (const auto& id : {live, passed}) fs::create_directories(workspace::run_dir(w.ws.home, id));
    fs::create_directories(w.ws.home / "elsewhere");
    auto live_record = records::new_run_record(live, "app", "task", "", "true", "sonnet");
    live_record.pid = static_cast<std::uint32_t>(child->pid);
    live_record.pid_started = records::process_start_time(*live_record.pid);
    // The start time and mark are recorded as a live run's record would carry them.
    live_record.pid_start_mark = records::process_start_mark(*live_record.pid);
    ASSERT_TRUE(records::write_run_record(live_record, workspace::run_dir(w.ws.home, live)));
    auto passed_record = records::new_run_record(passed, "app", "task", "", "true", "sonnet");
    passed_record.status = records::RunStatus::Passed;
    ASSERT_TRUE(records::write_run_record(passed_record, workspace::run_dir(w.ws.home, passed)));
    // A run record outside the runs directory that a crafted `run` value would reach.
    auto outside = records::new_run_record(live, "app", "task", "", "true", "sonnet");
    outside.pid = live_record.pid;
    outside.pid_started = live_record.pid_started;
    outside.pid_start_mark = live_record.pid_start_mark;
    ASSERT_TRUE(records::write_run_record(outside, w.ws.home / "elsewhere"));

    // Branches: one landed on main, one still waiting.
    w.git.git(checkout, {"branch", "landed"});
    w.git.git(checkout, {"checkout", "-q", "-b", "pending"});
    w.git.commit_file(checkout, "pending.txt", "not yet\n");
    w.git.git(checkout, {"checkout", "-q", "main"});

    // 0001 has no run, shown as "?". 0002 names a run with no record. 0003's run passed. 0004's
    // run is alive. 0006 has no branch. 0009's branch is unmerged. 0010 is blocked and is left
    // alone even though its run is dead.
    task("0001", "status: doing\nnote: keep me\n");
    task("0002", "status: doing\nrun: 0123456789abcdef\n");
    task("0003", "status: doing\nrun: " + passed + "\nbranch: velto\n");
    task("0004", "status: doing\nrun: " + live + "\n");
    task("0005", "status: doing\nrun: ../elsewhere\n");
    task("0006", "status: review\n");
    task("0007", "status: review\nbranch: gone\n");
    task("0008", "status: review\nbranch: landed\n");
    task("0009", "status: review\nbranch: pending\n");
    task("0010", "status: blocked\nrun: 0123456789abcdef\n");

    // The sleeper is killed only after reconciling, so run `live` stays alive throughout;
    // `wait_child` reaps it.
    auto lines = reconcile_tasks(w.ws, "app", hooks.git_env);
    process::kill_child(*child, SIGKILL);
    process::wait_child(*child);

    // Only tasks that change produce a line, in task order. A branch that no longer exists counts
    // as landed.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0001: doing → open (run ? is not alive)",
                         "0002: doing → open (run 0123456789abcdef is not alive)",
                         "0003: doing → open (run " + passed + " is not alive)",
                         "0005: doing → open (run ../elsewhere is not alive)",
                         "0007: review → done (branch gone landed)",
                         "0008: review → done (branch landed landed)",
                     }));
    const std::vector<std::pair<std::string, std::string>> statuses = {
        {"0001", "open"},   {"0002", "open"}, {"0003", "open"}, {"0004", "doing"},  {"0005", "open"},
        {"0006", "review"}, {"0007", "done"}, {"0008", "done"}, {"0009", "review"}, {"0010", "blocked"},
    };
    for (const auto& [id, status] : statuses) EXPECT_EQ(to_text(read(id).status), status) << id;
    // A task going back to open keeps its note, branch and run fields.
    EXPECT_EQ(read("0001").note, "keep me") << "going back to open keeps the note";
    EXPECT_EQ(read("0003").branch, "velto") << "and the branch";
    EXPECT_EQ(read("0003").run, passed) << "and the run";
}

TEST_F(Round, ReconcileLeavesUnsweptRunsToTheSweepAndClosesWorkThatLanded) {
    using velto::testing::dead_pid;
    const std::string landed = "00000000000000b1", unswept = "00000000000000b2";
    // A run killed just after its commit was merged into main; the sweep failed its record long ago.
    const fs::path clone = workspace::run_dir(w.ws.home, landed) / "app";
    fs::create_directories(clone.parent_path());
    w.git.git(clone.parent_path(), {"clone", "-q", checkout.string(), clone.string()});
    w.git.git(clone, {"checkout", "-q", "-b", "velto"});
    ASSERT_TRUE(run::record_run_base(clone.parent_path(), w.git.rev(clone, "HEAD")));
    w.git.commit_file(clone, "landed.txt", "landed\n");
    w.git.git(clone, {"push", "-q", "origin", "velto"});
    w.git.git(checkout, {"merge", "-q", "--ff-only", "velto"});
    auto landed_record = records::new_run_record(landed, "app", "task", "", "true", "sonnet");
    landed_record.status = records::RunStatus::Failed;
    landed_record.commits = 1;
    landed_record.task = "0001";
    ASSERT_TRUE(records::write_run_record(landed_record, clone.parent_path()));
    // A run still marked running whose driver is gone: no sweep has settled it yet.
    auto unswept_record = records::new_run_record(unswept, "app", "task", "", "true", "sonnet");
    // A dead driver pid whose record was never settled; reconcile leaves this to the sweep, so
    // 0002 stays doing.
    unswept_record.pid = dead_pid();
    fs::create_directories(workspace::run_dir(w.ws.home, unswept));
    ASSERT_TRUE(records::write_run_record(unswept_record, workspace::run_dir(w.ws.home, unswept)));

    task("0001", "status: doing\nrun: " + landed + "\n");
    task("0002", "status: doing\nrun: " + unswept + "\n");

    // Only 0001 moves, and it goes straight to done because its run's commits landed.
    EXPECT_EQ(reconcile_tasks(w.ws, "app", hooks.git_env),
              (std::vector<std::string>{"0001: doing → done (run " + landed + " landed on main)"}));
    EXPECT_EQ(read("0001").status, tasks::TaskStatus::Done);
    EXPECT_EQ(read("0002").status, tasks::TaskStatus::Doing);
}

TEST_F(Round, EditsMadeWhileReconcilingWaitedOnGitStand) {
    w.git.git(checkout, {"branch", "landed"});
    for (const auto& edit : velto::testing::hand_edits()) {
        SCOPED_TRACE(edit.name);
        // Each hand edit starts from a fresh tasks directory and a new review task on a landed
        // branch.
        fs::remove_all(w.ws.home / "tasks");
        tasks::Task reviewed = tasks::new_task("0001", "Ship the page", "Do it.");
        reviewed.status = tasks::TaskStatus::Review;
        reviewed.branch = "landed";
        ASSERT_TRUE(tasks::file_new_task(w.ws.home, "app", reviewed));
        // A person edits the task while reconciling asks git whether its branch landed.
        velto::testing::FakeBin bin;
        const fs::path mark = bin.dir.path() / "edited";
        // The fake git applies the hand edit once, guarded by the mark file, then execs the real
        // git with the same arguments. The edit therefore lands during reconcile's first git call.
        bin.add("git", "if [ ! -e '" + mark.string() + "' ]; then : > '" + mark.string() + "'; " +
                           velto::testing::hand_edit_command(edit, reviewed.path) + "; fi\nexec '" +
                           velto::testing::real_git_path() + "' \"$@\"\n");
        // A copy, so the PATH override does not leak into `hooks.git_env` for later edits.
        git::GitEnv env = hooks.git_env;
        env.edits.push_back({"PATH", bin.path_value()});

        auto lines = reconcile_tasks(w.ws, "app", env);
        // Proves git was actually consulted, so the edit really happened mid-reconcile.
        ASSERT_TRUE(fs::exists(mark));
        auto saved = read("0001");
        edit.check(saved);
        // Its own change lands where nobody else made one; a task closed otherwise stays so.
        if (!edit.closes) {
            EXPECT_EQ(saved.status, tasks::TaskStatus::Done);
        }
        // Exactly one line is returned when the saved task ends done, and none otherwise.
        EXPECT_EQ(lines.size(), saved.status == tasks::TaskStatus::Done ? 1u : 0u);
    }
}

TEST_F(Round, RunsTheFirstFreeTaskAndRecordsItsOutcome) {
    // Doing with no run: reconcile reopens it, and priority 1 puts it first. 0002 waits on it, and
    // 0003 is done.
    task("0001", "status: doing\npriority: 1\n");  // its run died: back to open, then picked
    task("0002", "after: [\"0001\"]\n");
    task("0003", "status: done\n");
    auto slots = run::make_gate_slots(1);
    auto made = work_next_task(w.ws, w.config, "app", slots, hooks);
    ASSERT_TRUE(made) << made.error().render();
    ASSERT_TRUE(*made);
    ASSERT_EQ(driven.size(), 1u);
    const auto& settings = driven[0];
    ASSERT_TRUE(settings.task);
    EXPECT_EQ(settings.task->id, "0001");
    EXPECT_EQ(settings.task->status, tasks::TaskStatus::Open);
    EXPECT_EQ(settings.mode, run::RunMode::Task);
    EXPECT_EQ(settings.gate, "true");
    // The caller's gate slots are handed through to the driver unchanged.
    EXPECT_EQ(settings.gate_slots, slots);
    EXPECT_TRUE(settings.sandbox);
    ASSERT_TRUE(settings.run_id);
    EXPECT_EQ((*made)->id, *settings.run_id);

    const std::string label = "[" + *settings.run_id + "] app: ";
    // Each message is logged exactly once and carries the run's label, including the reconcile
    // line written before the run began.
    EXPECT_EQ(log.count(" INFO velto_cli::queue: " + label + "0001: doing → open (run ? is not alive)"), 1u);
    EXPECT_EQ(log.count(" INFO velto_cli::queue: " + label + "task 0001 — task 0001"), 1u);

    // A successful drive counts one attempt and stores the driver's status and run id.
    auto memory = tasks::task_memory_of(tasks::load_task_state(w.ws.home, "app"), "0001");
    EXPECT_EQ(memory.attempts, 1u);
    EXPECT_EQ(memory.last_status, records::RunStatus::Passed);
    EXPECT_EQ(memory.last_run, *settings.run_id);
}

TEST_F(Round, HeldTasksAreSkippedWithTheirReasons) {
    // The shared run branch exists and is not on main: no task may start.
    w.git.git(checkout, {"checkout", "-q", "-b", "velto"});
    w.git.commit_file(checkout, "work.txt", "unmerged\n");
    w.git.git(checkout, {"checkout", "-q", "main"});
    task("0001", "");
    task("0002", "attempts: 3\n");
    // Not workable, so it gets no skip line at all.
    task("0003", "assignee: human\n");  // not workable: no line

    auto made = round();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::nullopt);
    EXPECT_TRUE(driven.empty());
    EXPECT_EQ(labelled(),
              (std::vector<std::string>{
                  " INFO velto_cli::queue: skipped 0001: branch velto is waiting to be merged — every run "
                  "rebuilds it, so starting one now would discard that work",
                  " INFO velto_cli::queue: skipped 0002: 3 attempts already — leaving it for a human",
              }));

    // Once the branch has landed the first task runs.
    w.git.git(checkout, {"merge", "-q", "--ff-only", "velto"});
    auto again = round();
    ASSERT_TRUE(again && *again);
    ASSERT_EQ(driven.size(), 1u);
    EXPECT_EQ(driven[0].task->id, "0001");
}

TEST_F(Round, IntakeHandsTasksToAPersonAndWalksAgain) {
    task("0001", "priority: 1\n", "Deploy to prod once it is merged.\n");
    task("0002", "priority: 2\n", "Then ssh into the box and check.\n");
    task("0003", "priority: 3\n");
    // Bodies mentioning a deploy or ssh are handed to a person before any run, and the walk
    // continues to 0003.
    auto made = round();
    ASSERT_TRUE(made && *made);
    ASSERT_EQ(driven.size(), 1u);
    EXPECT_EQ(driven[0].task->id, "0003");

    auto first = read("0001");
    EXPECT_EQ(first.assignee, "human");
    EXPECT_TRUE(first.note.starts_with("intake: needs a deploy")) << first.note;
    EXPECT_EQ(first.status, tasks::TaskStatus::Open);
    // Intake sets the assignee and note but keeps the task open and its body intact.
    EXPECT_NE(first.body.find("Deploy to prod once it is merged."), std::string::npos) << "the body is kept";
    EXPECT_EQ(read("0002").assignee, "human");
    auto lines = labelled();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(
        lines[0].starts_with(" INFO velto_cli::queue: task 0001 handed to a person before a run — "
                             "human-power: needs a deploy"))
        << lines[0];
    EXPECT_TRUE(
        lines[1].starts_with(" INFO velto_cli::queue: task 0002 handed to a person before a run — "
                             "human-power: needs ssh access"))
        << lines[1];
    EXPECT_EQ(lines[2], " INFO velto_cli::queue: task 0003 — task 0003");
}

TEST_F(Round, NoGateNoRunAndTheTaskIsLeftAlone) {
    // With no gate the round refuses to run and touches no task.
    w.config.repos["app"].gate = "";
    task("0001", "");
    auto made = round();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::nullopt);
    EXPECT_TRUE(driven.empty());
    EXPECT_EQ(labelled(),
              (std::vector<std::string>{
                  " WARN velto_cli::queue: no gate could be inferred — refusing an ungated unattended run",
              }));
    EXPECT_EQ(read("0001").status, tasks::TaskStatus::Open);
    // The task keeps its "velto" assignee: a missing gate does not hand it to a person.
    EXPECT_EQ(read("0001").assignee, "velto");
}

TEST_F(Round, DriverErrorsComeBackUnchangedAndCountNoAttempt) {
    task("0001", "");
    hooks.drive = [](run::RunSettings, const workspace::Workspace&,
                     std::string_view) -> Result<records::RunRecord> {
        // The driver's error comes back verbatim as the round's error.
        return fail("a run for `app` is already in progress (pid 4242)");
    };
    auto made = round();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().render(), "a run for `app` is already in progress (pid 4242)");
    // An attempt is counted only when the drive succeeds, so a failed drive leaves the count at 0.
    EXPECT_EQ(tasks::task_memory_of(tasks::load_task_state(w.ws.home, "app"), "0001").attempts, 0u);
}

TEST_F(Round, ProblemLinesOfTheListAreWarned) {
    // Unclosed front matter makes a problem line. The round still succeeds and logs one warning
    // naming the file.
    w.write_task("app", "0001-broken.md", "title: [unclosed\n");
    auto made = round();
    ASSERT_TRUE(made);
    auto lines = labelled();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(" WARN velto_cli::queue: ")) << lines[0];
    EXPECT_NE(lines[0].find("0001-broken.md"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velto::loop
