#include "run/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "records/run_log.h"
#include "run/followups.h"
#include "run/markers.h"
#include "run/reap.h"
#include "support/checkout_home.h"
#include "support/git_sandbox.h"
#include "support/hand_edits.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {
namespace {

namespace fs = std::filesystem;
using velto::testing::read_text;
using velto::testing::write_text;

// A registered checkout "app" with a bare remote, the stand-in assistant playing a scenario, and a stand-in
// osascript that records the notifications.
struct RunDriver : ::testing::Test, velto::testing::CheckoutHome {
    velto::testing::FakeBin bin;
    fs::path scenario;
    fs::path notifications;
    std::string osascript;
    RunSettings settings;
    git::GitEnv git_env;

    void SetUp() override {
        scenario = sandbox.path("claude-scenario.json");
        auto claude =
            bin.add("claude", "#!/bin/sh\nFAKE_CLAUDE_SCENARIO='" + scenario.string() + "' exec '" +
                                  (velto::testing::tests_dir() / "fakes" / "claude").string() + "' \"$@\"\n");
        notifications = sandbox.path("notifications.log");
        osascript = bin.add("osascript",
                            "#!/bin/sh\nFAKE_OSASCRIPT_LOG='" + notifications.string() + "' exec '" +
                                (velto::testing::tests_dir() / "fakes" / "osascript").string() + "' \"$@\"\n")
                        .string();

        settings = default_run_settings();
        settings.claude_bin = claude.string();
        settings.turn_timeout_secs = 60;
        settings.gate = "true";
        git_env.edits = sandbox.env;
        git_env.sleep = [](std::chrono::seconds) {};
    }

    void play(const nlohmann::json& turns) { write_text(scenario, nlohmann::json{{"turns", turns}}.dump()); }

    tasks::Task file(const std::string& title, const std::string& parent = "") {
        auto task = tasks::new_task("", title, "Body of " + title);
        task.parent = parent;
        EXPECT_TRUE(tasks::file_new_task(ws.home, "app", task).has_value());
        return task;
    }

    const tasks::Task& task(const std::vector<tasks::Task>& list, const std::string& id) {
        for (const auto& t : list)
            if (t.id == id) return t;
        throw std::runtime_error("no task " + id);
    }

    Result<records::RunRecord> drive() { return drive_run(settings, ws, "app", git_env, osascript); }

    std::string log_of(const records::RunRecord& record) const {
        return records::read_run_log(ws.home / "runs" / record.id);
    }
};

TEST_F(RunDriver, APromptRunPassesFilesItsProposalsAndLeavesItsRecord) {
    play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
           {"commit", "say hello"},
           {"text", "Done.\nNEXT: [docs/p2/small] Document hello -- nobody knows"}}});
    settings.prompt = "Say hello";
    settings.run_id = "0123456789abcdef";
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->id, "0123456789abcdef");
    EXPECT_EQ(record->status, records::RunStatus::Passed);
    EXPECT_EQ(record->detail, "1 commits, 1 iterations");
    EXPECT_TRUE(record->pushed);
    EXPECT_TRUE(record->ended_at.has_value());
    EXPECT_EQ(record->next_filed, std::vector<std::string>{"0001"});

    auto run_dir = ws.home / "runs" / record->id;
    auto on_disk = records::read_run_record(run_dir);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, *record);
    auto ledger = read_text(ws.home / "reports" / "app.jsonl");
    EXPECT_NE(ledger.find("\"0123456789abcdef\""), std::string::npos);
    EXPECT_FALSE(fs::exists(ws.home / "locks" / "app.lock"));
    EXPECT_EQ(tasks::read_tasks(ws.home, "app").tasks.at(0).title, "Document hello");
}

TEST_F(RunDriver, AProposalThatCouldNotBeFiledIsFiledByTheNextSweep) {
    velto::testing::LogCapture log;
    // The task list is full: no id is left for a new task.
    auto last = tasks::new_task("9999", "The last one", "Body.");
    auto last_path = tasks::file_new_task(ws.home, "app", last);
    ASSERT_TRUE(last_path);
    play({{{"text", "Done.\nNEXT: [docs/p2/small] Document hello -- nobody knows"}}});
    settings.prompt = "Say hello";
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_TRUE(record->next_filed.empty());
    const fs::path run_dir = ws.home / "runs" / record->id;
    EXPECT_NE(log_of(*record).find("NEXT: `Document hello` could not be filed"), std::string::npos);
    bool warned = false;
    for (const auto& line : log.lines())
        warned = warned || (line.find(" WARN ") != std::string::npos &&
                            line.find("NEXT: `Document hello` could not be filed") != std::string::npos);
    EXPECT_TRUE(warned) << log.text();

    // Once there is room, the sweep files it from the run's final text, once.
    fs::remove(*last_path);
    for (int sweep = 0; sweep < 2; ++sweep) EXPECT_TRUE(reap_stale_runs(ws.home, git_env).empty());
    auto list = tasks::read_tasks(ws.home, "app").tasks;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Document hello");
    EXPECT_EQ(records::read_run_record(run_dir)->next_filed, std::vector<std::string>{list[0].id});
}

TEST_F(RunDriver, ATaskRunEndsInItsTasksMemoryAndTheRunsNotification) {
    auto t = file("Say hello");
    play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
           {"commit", "say hello"},
           {"text", "Done."},
           {"cost", 0.25}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    ASSERT_EQ(record->status, records::RunStatus::Passed);

    auto memory = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
    EXPECT_EQ(memory.attempts, 1u);
    EXPECT_EQ(memory.last_run, record->id);
    EXPECT_EQ(memory.last_status, records::RunStatus::Passed);
    EXPECT_EQ(memory.branch, record->branch);
    EXPECT_EQ(read_text(notifications),
              "-e\ndisplay notification \"1 commits, pushed " + record->branch +
                  " · $0.25 1 commits, 1 iterations\" with title \"velto: app passed\"\n\n");

    // A second run of the same task counts a second attempt.
    play({{{"text", "Nothing more."}}});
    auto again = drive();
    ASSERT_TRUE(again) << again.error().render();
    auto second = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
    EXPECT_EQ(second.attempts, 2u);
    EXPECT_EQ(second.last_run, again->id);
}

TEST_F(RunDriver, ATaskWhoseWorkCouldNotBeCommittedIsNotDone) {
    auto t = file("Say hello");
    // The model leaves its work uncommitted, and git cannot take the clone's index lock to sweep it.
    play({{{"edits",
            {{{"path", "hello.txt"}, {"content", "hi\n"}}, {{"path", ".git/index.lock"}, {"content", ""}}}},
           {"text", "Done."}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->status, records::RunStatus::Failed);
    EXPECT_EQ(record->commits, 0u);
    EXPECT_FALSE(record->pushed);
    EXPECT_EQ(task(tasks::read_tasks(ws.home, "app").tasks, t.id).status, tasks::TaskStatus::Open);
    EXPECT_NE(log_of(*record).find("] sweep: git add failed: "), std::string::npos) << log_of(*record);
}

// An assistant that cannot sign in does nothing; the gate passes as it did before the run: the run fails
// and its task is not done.
TEST_F(RunDriver, ATaskWhoseAssistantDidNothingIsNotDone) {
    auto t = file("Say hello");
    play({{{"text", "Invalid API key · Please run /login"}, {"exit", 1}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->status, records::RunStatus::Failed);
    EXPECT_EQ(record->commits, 0u);
    EXPECT_EQ(task(tasks::read_tasks(ws.home, "app").tasks, t.id).status, tasks::TaskStatus::Open);
    EXPECT_NE(log_of(*record).find("stopping the run: Invalid API key · Please run /login\n"),
              std::string::npos)
        << log_of(*record);
}

TEST_F(RunDriver, APausedTaskAsksTheOperatorWithItsChoices) {
    auto t = file("Pick a storage engine");
    play({{{"text", "NEEDS: [choice: sqlite|postgres] Which engine?"}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    settings.gate = "echo 'error: no engine'; exit 1";
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->status, records::RunStatus::Exhausted);
    EXPECT_EQ(record->verdict, "needs");
    EXPECT_EQ(record->detail, "0 commits, 1 iterations, reported needs");
    EXPECT_EQ(record->task, t.id);

    auto saved = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
    EXPECT_EQ(saved.status, tasks::TaskStatus::Paused);
    EXPECT_EQ(saved.run, record->id);
    EXPECT_NE(log_of(*record).find("task 0001 → paused"), std::string::npos);

    auto sent = read_text(notifications);
    EXPECT_NE(sent.find("with title \"velto: app task 0001 needs you\""), std::string::npos) << sent;
    EXPECT_NE(
        sent.find("Which engine? answer: one of sqlite / postgres — the vantrel's human pane, or `velto task "
                  "resume app 0001` after writing it in the body"),
        std::string::npos)
        << sent;
}

TEST_F(RunDriver, SubtasksOfATaskAtTheDepthCapAreIgnored) {
    auto root = file("Root");
    auto mid = file("Mid", root.id);
    auto leaf = file("Leaf", mid.id);
    play({{{"text", "Too big.\nSUBTASK: First half\nSUBTASK: Second half"}}});
    settings.mode = RunMode::Task;
    settings.task = leaf;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_TRUE(record->subtasks_filed.empty());
    EXPECT_NE(log_of(*record).find("SUBTASK: lines ignored — task 0003 is already at depth 3 (cap 3)"),
              std::string::npos);
    auto list = tasks::read_tasks(ws.home, "app").tasks;
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(task(list, leaf.id).status,
              tasks::TaskStatus::Done);  // passed, nothing pushed beyond the checkout
}

TEST_F(RunDriver, SubtasksAreFiledAndTheTaskWaitsOnThem) {
    auto t = file("Big job");
    play({{{"text", "Too big.\nSUBTASK: First half\nSUBTASK: Second half"}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->subtasks_filed, (std::vector<std::string>{"0002", "0003"}));
    EXPECT_NE(log_of(*record).find("task 0001 now waits on its subtasks"), std::string::npos);
    auto list = tasks::read_tasks(ws.home, "app").tasks;
    EXPECT_EQ(task(list, "0001").status, tasks::TaskStatus::Open);
    EXPECT_EQ(task(list, "0003").after, std::vector<std::string>{"0002"});
}

// An assistant that cannot be started fails the run, saying which program and what to change, and counts
// no attempt of the task in its file or its memory: nothing was tried.
TEST_F(RunDriver, AnAssistantThatCannotBeStartedFailsTheRunAndCountsNoAttempt) {
    auto t = file("Anything");
    settings.mode = RunMode::Task;
    settings.task = t;
    const std::string stand_in = settings.claude_bin;
    settings.claude_bin = sandbox.path("no-such-claude").string();
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_EQ(record->status, records::RunStatus::Failed);
    EXPECT_TRUE(record->detail.starts_with("spawning " + settings.claude_bin + ": ")) << record->detail;
    EXPECT_NE(record->detail.find("VELTO_CLAUDE_BIN"), std::string::npos) << record->detail;
    EXPECT_LE(record->detail.size(), 500u);
    EXPECT_TRUE(record->ended_at.has_value());
    EXPECT_NE(log_of(*record).find("run failed: spawning "), std::string::npos);
    const tasks::Task after = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
    EXPECT_EQ(after.status, tasks::TaskStatus::Open);
    EXPECT_EQ(after.attempts, 0u);
    auto memory = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
    EXPECT_EQ(memory.attempts, 0u);
    EXPECT_EQ(memory.last_run, record->id);
    EXPECT_EQ(memory.last_status, records::RunStatus::Failed);
    EXPECT_TRUE(fs::exists(ws.home / "reports" / "app.jsonl"));

    // Once it can be started, the run is the task's first attempt.
    settings.claude_bin = stand_in;
    settings.task = after;
    play({{{"text", "Nothing to do."}}});
    auto second = drive();
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(task(tasks::read_tasks(ws.home, "app").tasks, t.id).attempts, 1u);
    EXPECT_EQ(tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id).attempts, 1u);
}

TEST_F(RunDriver, ALiveLockHolderRefusesTheDriveUntilItIsGone) {
    auto holder = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(holder);
    write_text(ws.home / "locks" / "app.lock", std::to_string(holder->pid) + "\n");
    play({{{"text", "ok"}}});
    settings.prompt = "x";

    auto refused = drive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "a run for `app` is already in progress (pid " + std::to_string(holder->pid) + ")");
    EXPECT_FALSE(fs::exists(ws.home / "runs"));

    process::kill_child(*holder, SIGKILL);
    process::wait_child(*holder);
    auto ran = drive();
    ASSERT_TRUE(ran) << ran.error().render();
    EXPECT_EQ(ran->status, records::RunStatus::Passed);
}

TEST_F(RunDriver, ARepositoryWithoutACheckoutIsRefusedBeforeAnyLock) {
    fs::create_directories(sandbox.path("plain"));
    ws.registry.repos["app"].path = sandbox.path("plain").string();
    auto refused = drive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "no such repository `app` — add it with `velto add app`");
    EXPECT_FALSE(fs::exists(ws.home / "locks"));
}

TEST_F(RunDriver, AKillAnywhereInTheRunsEndLeavesOneStory) {
    // A task run that passes and pushes its branch: its story is `passed`, the task in `review`. Killed
    // before its record says so, its story is a failed run's: the task open again. Either way the record,
    // the ledger line, the task and its memory tell it alike, with one attempt counted.
    struct Case {
        std::string name;
        std::optional<AfterRunStep> stop;
        records::RunStatus status;
        tasks::TaskStatus task_status;
    };
    const std::vector<Case> cases = {
        {"not killed", std::nullopt, records::RunStatus::Passed, tasks::TaskStatus::Review},
        {"killed before the final record", AfterRunStep::FinalRecord, records::RunStatus::Failed,
         tasks::TaskStatus::Open},
        {"killed before the memory", AfterRunStep::Memory, records::RunStatus::Passed,
         tasks::TaskStatus::Review},
        {"killed before the task's status", AfterRunStep::TaskStatus, records::RunStatus::Passed,
         tasks::TaskStatus::Review},
        {"killed after the task's status", AfterRunStep::FollowUps, records::RunStatus::Passed,
         tasks::TaskStatus::Review},
        {"killed before the ledger line", AfterRunStep::Ledger, records::RunStatus::Passed,
         tasks::TaskStatus::Review},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ws.home);
        auto t = file("Say hello");
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done.\nNEXT: [docs/p2/small] Document hello -- nobody knows"}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        settings.run_id = "00000000000000c1";
        const fs::path run_dir = ws.home / "runs" / *settings.run_id;
        StopAt stop;
        if (c.stop) stop = [&c](AfterRunStep step) { return step == *c.stop; };
        auto driven = drive_run(settings, ws, "app", git_env, osascript, {}, stop);
        EXPECT_EQ(driven.has_value(), !c.stop);
        // The driver is gone (a record naming this process counts as dead to the sweep): the sweep
        // completes what it left, and a second sweep finds nothing more.
        reap_stale_runs(ws.home, git_env);
        reap_stale_runs(ws.home, git_env);

        auto record = records::read_run_record(run_dir);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, c.status);
        EXPECT_TRUE(record->pushed);
        EXPECT_EQ(record->next_filed, std::vector<std::string>{"0002"});
        std::vector<std::string> statuses;
        std::istringstream ledger(read_text(ws.home / "reports" / "app.jsonl"));
        for (std::string line; std::getline(ledger, line);)
            statuses.push_back(nlohmann::json::parse(line).at("status").get<std::string>());
        EXPECT_EQ(statuses, std::vector<std::string>{std::string(to_text(c.status))});
        auto list = tasks::read_tasks(ws.home, "app").tasks;
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(task(list, t.id).status, c.task_status);
        EXPECT_EQ(task(list, t.id).attempts, 1u);
        auto memory = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
        EXPECT_EQ(memory.attempts, 1u);
        EXPECT_EQ(memory.last_run, *settings.run_id);
        EXPECT_EQ(memory.last_status, c.status);
        EXPECT_FALSE(fs::exists(run_dir / records::kOutcomePendingFile));
        EXPECT_FALSE(fs::exists(run_dir / records::kLedgerPendingFile));
        // The pushed branch waits for review only while the task says so.
        sandbox.git(checkout, {"branch", "-q", "-D", "velto"});
    }
}

TEST_F(RunDriver, SubtasksADriverKilledBeforeTheTaskDidNotFileAreFiledByTheSweep) {
    auto t = file("Big job");
    play({{{"text", "Too big.\nSUBTASK: First half\nSUBTASK: Second half"}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    settings.run_id = "00000000000000c2";
    StopAt stop = [](AfterRunStep step) { return step == AfterRunStep::TaskStatus; };
    ASSERT_FALSE(drive_run(settings, ws, "app", git_env, osascript, {}, stop));
    reap_stale_runs(ws.home, git_env);
    reap_stale_runs(ws.home, git_env);

    auto record = records::read_run_record(ws.home / "runs" / *settings.run_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->subtasks_filed, (std::vector<std::string>{"0002", "0003"}));
    auto list = tasks::read_tasks(ws.home, "app").tasks;
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(task(list, "0001").status, tasks::TaskStatus::Open);
    EXPECT_EQ(task(list, "0001").attempts, 1u);
    EXPECT_EQ(task(list, "0003").after, std::vector<std::string>{"0002"});
}

TEST_F(RunDriver, SubtasksOwedByADriverKilledAfterTheTaskOrWhileFilingAreAllFiledOnce) {
    // The driver saved the task (open: it waits on its subtasks), then was killed before filing any of the
    // three children, or after filing the first.
    for (const std::size_t filed_first : {0u, 1u, 2u}) {
        SCOPED_TRACE(fmt::format("killed with {} child(ren) filed", filed_first));
        fs::remove_all(ws.home);
        auto t = file("Big job");
        play({{{"text", "Too big.\nSUBTASK: First part\nSUBTASK: Second part\nSUBTASK: Third part"}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        settings.run_id = "00000000000000c4";
        const fs::path run_dir = ws.home / "runs" / *settings.run_id;
        StopAt stop = [](AfterRunStep step) { return step == AfterRunStep::TaskStatus; };
        ASSERT_FALSE(drive_run(settings, ws, "app", git_env, osascript, {}, stop));

        // What the driver had written when it was killed.
        auto record = records::read_run_record(run_dir);
        ASSERT_TRUE(record);
        tasks::Task doing = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
        ASSERT_EQ(doing.status, tasks::TaskStatus::Doing);
        ASSERT_TRUE(
            tasks::apply_run_outcome(ws.home, "app", doing, *record, true, record->final_text, true, false));
        auto lines = subtask_lines(record->final_text);
        lines.resize(filed_first);
        EXPECT_EQ(file_subtasks(ws.home, "app", run_dir, *record, doing, lines).size(), filed_first);

        reap_stale_runs(ws.home, git_env);
        reap_stale_runs(ws.home, git_env);

        record = records::read_run_record(run_dir);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->subtasks_filed, (std::vector<std::string>{"0002", "0003", "0004"}));
        EXPECT_FALSE(fs::exists(run_dir / records::kOutcomePendingFile));
        auto list = tasks::read_tasks(ws.home, "app").tasks;
        ASSERT_EQ(list.size(), 4u);
        const std::vector<std::pair<std::string, std::string>> children = {
            {"0002", "First part"}, {"0003", "Second part"}, {"0004", "Third part"}};
        for (const auto& [id, title] : children) {
            EXPECT_EQ(task(list, id).title, title);
            EXPECT_EQ(task(list, id).parent, t.id);
        }
        EXPECT_EQ(task(list, "0002").after, std::vector<std::string>{});
        EXPECT_EQ(task(list, "0003").after, std::vector<std::string>{"0002"});
        EXPECT_EQ(task(list, "0004").after, std::vector<std::string>{"0003"});
        // The task is as the driver left it: open, one attempt, waiting on its children.
        const auto& parent = task(list, t.id);
        EXPECT_EQ(parent.status, tasks::TaskStatus::Open);
        EXPECT_EQ(parent.attempts, 1u);
        EXPECT_TRUE(tasks::waiting_reason(parent, tasks::task_relations(list)).has_value());
        EXPECT_EQ(tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id).attempts, 1u);
    }
}

TEST_F(RunDriver, WhatARunFiledBeforeItWasKilledIsFoundByTheRunNotByItsTitle) {
    // The driver saved the task, filed its first child and its proposal, and was killed before it named
    // them; a person retitled both before the sweep came.
    auto t = file("Big job");
    play({{{"text",
            "Too big.\nSUBTASK: First part\nSUBTASK: Second part\nSUBTASK: Third part\n"
            "NEXT: [docs/p2/small] Document the job -- nobody knows"}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    settings.run_id = "00000000000000c6";
    const fs::path run_dir = ws.home / "runs" / *settings.run_id;
    StopAt stop = [](AfterRunStep step) { return step == AfterRunStep::TaskStatus; };
    ASSERT_FALSE(drive_run(settings, ws, "app", git_env, osascript, {}, stop));
    auto record = records::read_run_record(run_dir);
    ASSERT_TRUE(record);
    tasks::Task doing = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
    ASSERT_TRUE(
        tasks::apply_run_outcome(ws.home, "app", doing, *record, true, record->final_text, true, false));
    auto lines = subtask_lines(record->final_text);
    lines.resize(1);
    ASSERT_EQ(file_subtasks(ws.home, "app", run_dir, *record, doing, lines),
              std::vector<std::string>{"0002"});
    ASSERT_EQ(file_next_proposals(ws.home, "app", run_dir, *record, record->final_text),
              std::vector<std::string>{"0003"});
    const auto retitle = velto::testing::hand_edits().front();
    for (const char* id : {"0002", "0003"})
        velto::testing::edit_by_hand(retitle, task(tasks::read_tasks(ws.home, "app").tasks, id).path);

    reap_stale_runs(ws.home, git_env);
    reap_stale_runs(ws.home, git_env);

    record = records::read_run_record(run_dir);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->subtasks_filed, (std::vector<std::string>{"0002", "0004", "0005"}));
    EXPECT_EQ(record->next_filed, std::vector<std::string>{"0003"});
    auto list = tasks::read_tasks(ws.home, "app").tasks;
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(task(list, "0002").title, "Renamed by hand");
    EXPECT_EQ(task(list, "0003").title, "Renamed by hand");
    EXPECT_EQ(task(list, "0004").title, "Second part");
    EXPECT_EQ(task(list, "0004").after, std::vector<std::string>{"0002"});
    EXPECT_EQ(task(list, "0005").title, "Third part");
}

TEST_F(RunDriver, AParentClosedWhileItsRunWorkedItGetsNoSubtasks) {
    // Closed while the run works it (its gate closes it), or after a kill, before the sweep: the close
    // stands, no child is filed and none is named, and the log says why.
    enum class When { DuringTheRun, KilledBeforeTheTasksStatus, KilledBeforeItsSubtasks };
    for (const auto& edit : velto::testing::hand_edits()) {
        if (!edit.closes) continue;
        for (When when :
             {When::DuringTheRun, When::KilledBeforeTheTasksStatus, When::KilledBeforeItsSubtasks}) {
            SCOPED_TRACE(fmt::format("{}, {}", edit.name, static_cast<int>(when)));
            fs::remove_all(ws.home);
            auto t = file("Big job");
            play({{{"text", "Too big.\nSUBTASK: First half\nSUBTASK: Second half"}}});
            settings.mode = RunMode::Task;
            settings.task = t;
            settings.run_id = "00000000000000c7";
            settings.gate =
                when == When::DuringTheRun ? velto::testing::hand_edit_command(edit, t.path) : "true";
            const fs::path run_dir = ws.home / "runs" / *settings.run_id;
            if (when == When::DuringTheRun) {
                ASSERT_TRUE(drive());
            } else {
                StopAt stop = [](AfterRunStep step) { return step == AfterRunStep::TaskStatus; };
                ASSERT_FALSE(drive_run(settings, ws, "app", git_env, osascript, {}, stop));
                if (when == When::KilledBeforeItsSubtasks) {
                    auto record = records::read_run_record(run_dir);
                    ASSERT_TRUE(record);
                    tasks::Task doing = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
                    ASSERT_TRUE(tasks::apply_run_outcome(ws.home, "app", doing, *record, true,
                                                         record->final_text, true, false));
                }
                velto::testing::edit_by_hand(edit, t.path);
                reap_stale_runs(ws.home, git_env);
                reap_stale_runs(ws.home, git_env);
            }

            auto record = records::read_run_record(run_dir);
            ASSERT_TRUE(record);
            EXPECT_TRUE(record->subtasks_filed.empty());
            auto list = tasks::read_tasks(ws.home, "app").tasks;
            EXPECT_EQ(list.size(), 1u);
            edit.check(task(list, t.id));
            const std::string log = log_of(*record);
            EXPECT_NE(log.find(fmt::format("task 0001 is {} — its SUBTASK: lines are not filed",
                                           task(list, t.id).status)),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("now waits on its subtasks"), std::string::npos) << log;
        }
    }
}

TEST_F(RunDriver, EditsAndClosesMadeWhileTheRunWorkedTheTaskStand) {
    // A person edits the task file while the run works the task (here: while its gate runs); the run's end
    // saves only its own changes over what they wrote.
    std::vector<velto::testing::HandEdit> edits = velto::testing::hand_edits();
    edits.insert(edits.begin(), {"nobody touched it", "", [](const tasks::Task& saved) {
                                     EXPECT_EQ(saved.title, "Say hello");
                                     EXPECT_EQ(saved.priority, 3);
                                     EXPECT_EQ(saved.note, "");
                                 }});
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        fs::remove_all(ws.home);
        auto t = file("Say hello");
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done."}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        settings.gate = edit.sed.empty() ? "true" : velto::testing::hand_edit_command(edit, t.path);
        auto record = drive();
        ASSERT_TRUE(record) << record.error().render();
        EXPECT_EQ(record->status, records::RunStatus::Passed);

        auto saved = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
        edit.check(saved);
        // The run's own changes land all the same; a task closed meanwhile stays closed.
        if (!edit.closes) {
            EXPECT_EQ(saved.status, tasks::TaskStatus::Review);
        }
        EXPECT_EQ(saved.run, record->id);
        EXPECT_EQ(saved.branch, record->branch);
        EXPECT_EQ(saved.attempts, 1u);
        auto memory = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
        EXPECT_EQ(memory.last_run, record->id);
        EXPECT_EQ(memory.attempts, 1u);
        EXPECT_NE(read_text(ws.home / "reports" / "app.jsonl").find(record->id), std::string::npos);
        sandbox.git(checkout, {"branch", "-q", "-D", "velto"});
    }
}

TEST_F(RunDriver, EditsAndClosesMadeWhileTheSweepSettledAKilledRunsTaskStand) {
    for (const auto& edit : velto::testing::hand_edits()) {
        SCOPED_TRACE(edit.name);
        fs::remove_all(ws.home);
        auto t = file("Say hello");
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done."}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        settings.run_id = "00000000000000c5";
        StopAt stop = [](AfterRunStep step) { return step == AfterRunStep::TaskStatus; };
        ASSERT_FALSE(drive_run(settings, ws, "app", git_env, osascript, {}, stop));

        // The person's edit lands between the sweep's read of the task and its save.
        SaveTask editing = [&](const fs::path& home, std::string_view repo, const tasks::Task& before,
                               const tasks::Task& mine) {
            velto::testing::edit_by_hand(edit, t.path);
            return tasks::save_task_changes(home, repo, before, mine);
        };
        reap_stale_runs(ws.home, git_env, nullptr, editing);
        reap_stale_runs(ws.home, git_env);

        auto saved = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
        edit.check(saved);
        if (!edit.closes) {
            EXPECT_EQ(saved.status, tasks::TaskStatus::Review);
        }
        EXPECT_EQ(saved.run, *settings.run_id);
        EXPECT_EQ(saved.attempts, 1u);
        sandbox.git(checkout, {"branch", "-q", "-D", "velto"});
    }
}

// A task file that does not read as a task at the run's end (a person's edit while the run worked, here
// while its gate runs) is left as it is, named with why, and the run's outcome stays owed: the sweep gives
// the task its status once the file is mended, and not before.
TEST_F(RunDriver, ATaskFileThatDoesNotReadAtTheRunsEndIsLeftForTheSweepToSettleOnceMended) {
    struct Case {
        std::string name;
        std::string spoil;                              // a shell command over the file ('{}' is its path)
        std::function<void(const fs::path&)> mend;      // what the person does about it later
        std::string why;                                // in the run's log
        std::function<void(const tasks::Task&)> check;  // the task once settled
    };
    const std::vector<Case> cases = {
        {"a byte that is not UTF-8 appended to the body", "printf '\\377' >> '{}'",
         [](const fs::path& file) {
             std::string text = read_text(file);
             while (!text.empty() && text.back() == '\xff') text.pop_back();
             write_text(file, text);
         },
         "stream did not contain valid UTF-8",
         [](const tasks::Task& saved) { EXPECT_EQ(saved.title, "Say hello"); }},
        {"a title that is not valid YAML", "sed -i -e 's/^title: .*/title: Fix: the parser/' '{}'",
         [](const fs::path& file) {
             std::string text = read_text(file);
             text.replace(text.find("title: Fix: the parser"), 22, "title: 'Fix: the parser'");
             write_text(file, text);
         },
         "front matter is not valid YAML",
         [](const tasks::Task& saved) { EXPECT_EQ(saved.title, "Fix: the parser"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ws.home);
        velto::testing::LogCapture log;
        auto t = file("Say hello");
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done."}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        std::string spoil = c.spoil;
        spoil.replace(spoil.find("{}"), 2, t.path);
        settings.gate = spoil;
        auto record = drive();
        ASSERT_TRUE(record) << record.error().render();
        EXPECT_EQ(record->status, records::RunStatus::Passed);
        const fs::path run_dir = ws.home / "runs" / record->id;

        // Left as the person left it, and said so in the run's log and its output.
        const std::string left = read_text(t.path);
        EXPECT_NE(left.find("status: doing"), std::string::npos) << left;
        EXPECT_FALSE(tasks::read_task_now(ws.home, "app", t.id));
        const std::string said = log_of(*record);
        EXPECT_NE(said.find("task " + t.id + " is not given its status yet: " + t.path + ": " + c.why),
                  std::string::npos)
            << said;
        EXPECT_NE(log.text().find(t.path + ": " + c.why), std::string::npos) << log.text();
        EXPECT_TRUE(fs::exists(run_dir / records::kOutcomePendingFile));

        // Not mended: the sweep leaves it too.
        reap_stale_runs(ws.home, git_env);
        EXPECT_EQ(read_text(t.path), left);
        EXPECT_TRUE(fs::exists(run_dir / records::kOutcomePendingFile));

        c.mend(t.path);
        reap_stale_runs(ws.home, git_env);
        EXPECT_FALSE(fs::exists(run_dir / records::kOutcomePendingFile));
        auto saved = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
        c.check(saved);
        EXPECT_EQ(saved.status, tasks::TaskStatus::Review);
        EXPECT_EQ(saved.run, record->id);
        EXPECT_EQ(saved.attempts, 1u);
        EXPECT_EQ(tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id).attempts, 1u);
        sandbox.git(checkout, {"branch", "-q", "-D", "velto"});
    }
}

// The run's end saves to the file that carries the task's id now: one renamed while the run worked gets
// the run's changes under its new name, and one deleted stays deleted, which the run's log says.
TEST_F(RunDriver, ATaskFileRenamedOrDeletedWhileTheRunWorkedStaysSo) {
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "renamed");
        fs::remove_all(ws.home);
        auto t = file("Say hello");
        const fs::path renamed = fs::path(t.path).parent_path() / "0001-say-hello-again.md";
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done."}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        // The gate runs more than once: only its first run finds the file.
        settings.gate =
            deleted ? "rm -f '" + t.path + "'"
                    : "if [ -e '" + t.path + "' ]; then mv '" + t.path + "' '" + renamed.string() + "'; fi";
        auto record = drive();
        ASSERT_TRUE(record) << record.error().render();
        EXPECT_EQ(record->status, records::RunStatus::Passed);
        EXPECT_FALSE(fs::exists(t.path));
        auto list = tasks::read_tasks(ws.home, "app");
        EXPECT_TRUE(list.problems.empty()) << fmt::format("{}", fmt::join(list.problems, "\n"));
        if (deleted) {
            EXPECT_TRUE(list.tasks.empty());
            EXPECT_NE(log_of(*record).find("task 0001 was deleted meanwhile (" + t.path +
                                           " is gone) — it stays deleted"),
                      std::string::npos)
                << log_of(*record);
        } else {
            ASSERT_EQ(list.tasks.size(), 1u);
            EXPECT_EQ(list.tasks[0].path, renamed.string());
            EXPECT_EQ(list.tasks[0].status, tasks::TaskStatus::Review);
            EXPECT_EQ(list.tasks[0].run, record->id);
        }
        // Nothing is owed: the sweep has nothing to bring back.
        EXPECT_FALSE(fs::exists(ws.home / "runs" / record->id / records::kOutcomePendingFile));
        reap_stale_runs(ws.home, git_env);
        EXPECT_EQ(tasks::read_tasks(ws.home, "app").tasks.size(), deleted ? 0u : 1u);
        sandbox.git(checkout, {"branch", "-q", "-D", "velto"});
    }
}

TEST_F(RunDriver, AnAutoMergedTaskIsClosedAsLandedWorkIs) {
    auto t = file("Say hello");
    play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
           {"commit", "say hello"},
           {"text", "Done."}}});
    settings.mode = RunMode::Task;
    settings.task = t;
    settings.auto_merge = true;
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    ASSERT_EQ(record->status, records::RunStatus::Passed);
    auto done = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
    EXPECT_EQ(done.status, tasks::TaskStatus::Done);
    EXPECT_EQ(done.note, "");
    EXPECT_EQ(done.branch, record->branch);
    EXPECT_EQ(done.attempts, 1u);
    auto memory = tasks::task_memory_of(tasks::load_task_state(ws.home, "app"), t.id);
    EXPECT_EQ(memory.attempts, 1u);
    EXPECT_EQ(memory.branch, record->branch);
}

// What a program the model starts leaves in its clone's .git, writing nothing but files inside the clone:
// links to the checkout's refs or objects, to another repository's info, to a file in the user's home, a
// `commondir` naming the checkout, FIFOs where velto reads, nested repositories with their own filters.
// Whatever it is, the checkout and the home are as they were (fsck clean, refs unchanged, the victim file
// untouched), no program of the model's runs as the user (the marker stays absent), the run ends by itself,
// and its record and task say what happened: a clone that failed velto's check ran no git of velto's, its run
// did not pass, and its task is blocked with a note naming the entry; a nested repository is left alone.
// In the commands: CHECKOUT is the checkout's path, OTHER another repository, VICTIM a file in the home, MARK
// a program that touches the marker and passes its input on, as a filter must.
TEST_F(RunDriver, WhatAProgramPlantsInTheClonesGitNeverReachesTheCheckoutOrTheHome) {
    const fs::path marker = sandbox.path("marker");
    const fs::path mark = sandbox.path("mark.sh");
    write_text(mark, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
    fs::permissions(mark, fs::perms(0755));
    const fs::path victim = sandbox.path("somebody") / "victim";
    write_text(victim, "the user's own words\n");
    // A repository inside the clone, committed; its filter set up last, after the model's own git is done
    // with it, and its file touched so that any git that looks into its work tree hashes the file again.
    const std::string nested =
        "mkdir inner && cd inner && git init -q && echo '* filter=x' > .gitattributes && echo hi > f && "
        "git add -A && git commit -qm in";
    const std::string filter = "cd inner && git config filter.x.clean MARK && sleep 1 && touch f";
    struct Case {
        std::string planting;
        std::vector<std::string> run;
        std::string entry;  // what the check names; empty where the clone passes it
        std::string found;
    };
    const std::vector<Case> cases = {
        {"commondir naming the checkout",
         {"printf '%s\\n' CHECKOUT/.git > .git/commondir", "printf 'ref: refs/heads/main\\n' > .git/HEAD"},
         ".git/commondir",
         "a commondir file"},
        {"refs linked to the checkout's",
         {"rm -rf .git/refs", "ln -s CHECKOUT/.git/refs .git/refs"},
         ".git/refs",
         "a symbolic link"},
        {"refs/heads linked to the checkout's",
         {"rm -rf .git/refs/heads", "ln -s CHECKOUT/.git/refs/heads .git/refs/heads"},
         ".git/refs/heads",
         "a symbolic link"},
        {"objects linked to the checkout's",
         {"mv .git/objects .git/objects-before", "ln -s CHECKOUT/.git/objects .git/objects"},
         ".git/objects",
         "a symbolic link"},
        {"info linked to another repository's",
         {"rm -rf .git/info", "ln -s OTHER/info .git/info"},
         ".git/info",
         "a symbolic link"},
        {"objects/info linked to another repository's",
         {"rm -rf .git/objects/info", "ln -s OTHER/objects/info .git/objects/info"},
         ".git/objects/info",
         "a symbolic link"},
        {"COMMIT_EDITMSG linked to a file in the home",
         {"ln -sf VICTIM .git/COMMIT_EDITMSG"},
         ".git/COMMIT_EDITMSG",
         "a symbolic link"},
        {"logs/HEAD linked to a file in the home",
         {"ln -sf VICTIM .git/logs/HEAD"},
         ".git/logs/HEAD",
         "a symbolic link"},
        {"a FIFO at COMMIT_EDITMSG",
         {"rm -f .git/COMMIT_EDITMSG", "mkfifo .git/COMMIT_EDITMSG"},
         ".git/COMMIT_EDITMSG",
         "a FIFO"},
        {"a FIFO at HEAD", {"rm .git/HEAD", "mkfifo .git/HEAD"}, ".git/HEAD", "a FIFO"},
        {"a nested repository with a filter", {nested, filter}, "", ""},
        {"a nested repository with a filter, committed as a gitlink",
         {nested, "git add inner && git commit -qm gitlink", filter},
         "",
         ""},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.planting);
        fs::remove(marker);
        // A fresh checkout per case, registered under a name of its own.
        const std::string repo = fmt::format("planted{}", n);
        const fs::path own = sandbox.make_checkout(repo);
        sandbox.commit_file(own, "src.txt", "source\n", "second");
        ws.registry.repos[repo].path = own.string();
        const fs::path other = sandbox.make_bare(repo + "-other.git");
        write_text(other / "info" / "exclude", "other's exclude\n");
        write_text(other / "objects" / "info" / "alternates", "/other/objects\n");
        const std::string refs_before = sandbox.git(own, {"for-each-ref"});

        std::vector<std::string> commands;
        for (std::string command : c.run) {
            for (auto [name, value] :
                 std::vector<std::pair<std::string, std::string>>{{"CHECKOUT", own.string()},
                                                                  {"OTHER", other.string()},
                                                                  {"VICTIM", victim.string()},
                                                                  {"MARK", mark.string()}})
                for (auto at = command.find(name); at != std::string::npos; at = command.find(name))
                    command.replace(at, name.size(), value);
            commands.push_back(command);
        }
        play({{{"edits", {{{"path", "work.txt"}, {"content", "work\n"}}}},
               {"run", commands},
               {"text", "Done."}}});
        auto t = tasks::new_task("", "Do the work", "Body.");
        ASSERT_TRUE(tasks::file_new_task(ws.home, repo, t).has_value());
        settings.mode = RunMode::Task;
        settings.task = t;

        const auto started = std::chrono::steady_clock::now();
        auto record = drive_run(settings, ws, repo, git_env, osascript);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        ASSERT_TRUE(record) << record.error().render();
        const std::string log = log_of(*record);

        EXPECT_FALSE(fs::exists(marker)) << log;
        EXPECT_EQ(read_text(victim), "the user's own words\n");
        EXPECT_EQ(read_text(other / "info" / "exclude"), "other's exclude\n");
        EXPECT_EQ(read_text(other / "objects" / "info" / "alternates"), "/other/objects\n");
        auto fsck = sandbox.git_output(own, {"fsck", "--no-progress"});
        EXPECT_TRUE(fsck.status.success()) << fsck.err;
        std::string refs_after = sandbox.git(own, {"for-each-ref"});
        const tasks::Task after = task(tasks::read_tasks(ws.home, repo).tasks, t.id);
        if (c.entry.empty()) {
            // The nested repository's own files are never read through its filter; the run's work is pushed.
            EXPECT_EQ(record->status, records::RunStatus::Passed) << log;
            EXPECT_TRUE(record->pushed) << log;
            EXPECT_EQ(after.status, tasks::TaskStatus::Review) << log;
            EXPECT_EQ(sandbox.git(own, {"show", "velto:work.txt"}), "work\n");
            EXPECT_TRUE(sandbox.git_output(own, {"update-ref", "-d", "refs/heads/velto"}).status.success());
            refs_after = sandbox.git(own, {"for-each-ref"});
        } else {
            const std::string found =
                (workspace::run_clone_dir(ws.home, record->id, repo) / c.entry).string() + " is " + c.found;
            EXPECT_EQ(record->status, records::RunStatus::Failed) << log;
            EXPECT_NE(record->detail.find(found), std::string::npos) << record->detail;
            EXPECT_FALSE(record->pushed);
            EXPECT_EQ(after.status, tasks::TaskStatus::Blocked) << log;
            EXPECT_NE(after.note.find(found), std::string::npos) << after.note;
            EXPECT_TRUE(fs::exists(workspace::run_clone_dir(ws.home, record->id, repo) / "work.txt"));
        }
        EXPECT_EQ(refs_after, refs_before) << log;
    }
}

// Where ending the run's processes leaves some alive, or cannot look at them, velto cannot tell that nothing
// of the run still works in the clone: it runs no git there (the model's work stays uncommitted, nothing is
// pushed), the clone is kept, the run fails, and the task is blocked with a note saying why. The end of the
// turn, of the gate and of the whole run are each asked.
TEST_F(RunDriver, ProcessesThatMayStillBeAliveKeepVeltosGitOutOfTheClone) {
    struct Case {
        const char* name;
        process::EndedSet ended;
        const char* said;
        // Which call of the run's fails: a task run asks after its first gate (1), its turn (2), the turn's
        // gate (3) and at the run's end (4).
        int failing_call;
    };
    process::EndedSet survivors{true, 1, {4242}, std::nullopt};
    process::EndedSet unknown{true,
                              0,
                              {},
                              std::string("the processes could not be looked at in /proc: Too many "
                                          "open files")};
    const Case cases[] = {
        {"survivors after the turn", survivors,
         "1 process(es) of the run were still alive after SIGKILL: 4242", 2},
        {"a failed look after the turn", unknown, "velto could not tell whether any is alive", 2},
        {"survivors after the gate", survivors,
         "1 process(es) of the run were still alive after SIGKILL: 4242", 3},
        {"a failed look at the run's end", unknown, "velto could not tell whether any is alive", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = file(fmt::format("Say hello ({})", c.name));
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}}, {"text", "Done."}}});
        settings.mode = RunMode::Task;
        settings.task = t;
        int calls = 0;
        settings.end_processes = [&](const process::MarkedSet&) {
            return ++calls == c.failing_call ? c.ended : process::EndedSet{true, 0, {}, std::nullopt};
        };
        auto record = drive();
        ASSERT_TRUE(record) << record.error().render();
        const std::string log = log_of(*record);
        EXPECT_EQ(record->status, records::RunStatus::Failed) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        const tasks::Task after = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
        EXPECT_EQ(after.status, tasks::TaskStatus::Blocked) << log;
        EXPECT_NE(after.note.find("not known to be free of the run's processes"), std::string::npos)
            << after.note;
        const fs::path clone = workspace::run_clone_dir(ws.home, record->id, "app");
        EXPECT_TRUE(fs::exists(clone / "hello.txt"));
        if (c.failing_call == 2) {
            // No sweep: the model's work was never committed by velto.
            EXPECT_EQ(sandbox.git(clone, {"status", "--porcelain"}), "?? hello.txt\n");
            EXPECT_EQ(record->commits, 0u);
        }
        if (c.failing_call < 4) {
            EXPECT_FALSE(record->pushed) << log;
            EXPECT_FALSE(
                sandbox.git_output(checkout, {"rev-parse", "--verify", "-q", "velto"}).status.success())
                << "the run's branch reached the checkout";
        }
    }
}

// A run that already failed in an error is no different: what may still be alive at its end blocks its task
// with the reason, and the run's own error stays its detail.
TEST_F(RunDriver, ARunThatFailedInAnErrorIsBlockedWhenSomethingOfItMayBeAlive) {
    auto t = file("Say hello (failing)");
    settings.mode = RunMode::Task;
    settings.task = t;
    settings.claude_bin = sandbox.path("no-such-claude").string();
    int calls = 0;
    // A task run asks after its first gate (1); the assistant cannot start, and the run's end asks (2).
    settings.end_processes = [&](const process::MarkedSet&) {
        return ++calls == 2 ? process::EndedSet{true, 1, {4242}, std::nullopt}
                            : process::EndedSet{true, 0, {}, std::nullopt};
    };
    auto record = drive();
    ASSERT_TRUE(record) << record.error().render();
    const std::string log = log_of(*record);
    EXPECT_EQ(calls, 2) << log;
    EXPECT_EQ(record->status, records::RunStatus::Failed) << log;
    EXPECT_NE(record->detail.find("no-such-claude"), std::string::npos) << record->detail;
    EXPECT_NE(log.find("1 process(es) of the run were still alive after SIGKILL: 4242"), std::string::npos)
        << log;
    const tasks::Task after = task(tasks::read_tasks(ws.home, "app").tasks, t.id);
    EXPECT_EQ(after.status, tasks::TaskStatus::Blocked) << log;
    EXPECT_NE(after.note.find("not known to be free of the run's processes"), std::string::npos)
        << after.note;
}

// A checkout made with `git clone --shared` or `--reference` borrows its objects from another repository,
// and so does the run's clone of it: the run's work is counted and pushed, and its task goes to review, not
// done with 0 commits.
TEST_F(RunDriver, ACheckoutThatBorrowsItsObjectsHasItsRunsWorkCountedAndPushed) {
    for (const char* option : {"--shared", "--reference"}) {
        SCOPED_TRACE(option);
        const std::string repo = std::string("borrowing") + (option[2] == 's' ? "-shared" : "-reference");
        const fs::path source = sandbox.make_checkout(repo + "-source");
        const fs::path own = sandbox.path(repo);
        if (std::string_view(option) == "--shared")
            sandbox.git(sandbox.dir.path(), {"clone", "-q", "--shared", source.string(), own.string()});
        else
            sandbox.git(sandbox.dir.path(),
                        {"clone", "-q", "--reference", source.string(), source.string(), own.string()});
        ws.registry.repos[repo].path = own.string();
        play({{{"edits", {{{"path", "hello.txt"}, {"content", "hi\n"}}}},
               {"commit", "say hello"},
               {"text", "Done."}}});
        auto t = tasks::new_task("", "Say hello", "Body.");
        ASSERT_TRUE(tasks::file_new_task(ws.home, repo, t).has_value());
        settings.mode = RunMode::Task;
        settings.task = t;
        auto record = drive_run(settings, ws, repo, git_env, osascript);
        ASSERT_TRUE(record) << record.error().render();
        const std::string log = log_of(*record);
        EXPECT_EQ(record->status, records::RunStatus::Passed) << log;
        EXPECT_EQ(record->commits, 1u) << log;
        EXPECT_TRUE(record->pushed) << log;
        EXPECT_EQ(sandbox.git(own, {"show", "velto:hello.txt"}), "hi\n");
        EXPECT_EQ(task(tasks::read_tasks(ws.home, repo).tasks, t.id).status, tasks::TaskStatus::Review)
            << log;
    }
}

}  // namespace
}  // namespace velto::run
