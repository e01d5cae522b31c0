/*
 * Tests filing follow-up tasks from a run's output. NEXT: lines become proposals, and SUBTASK:
 * lines become subtasks of a given parent task. A Fixture gives each test a home containing an
 * empty run directory, plus a run record. Tasks filed through the store take ids counting up from
 * 0001. Each test reads the task list back and searches the run log for the line that explains
 * each decision.
 */
#include "run/followups.h"

#include <gtest/gtest.h>

#include "records/run_log.h"
#include "support/support.h"
#include "tasks/load.h"
#include "tasks/store.h"

namespace velto::run {
namespace {

using testing::TempDir;

struct Fixture {
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path run_dir = dir / "home" / "runs" / "00000000000000aa";
    records::RunRecord record;

    Fixture() {
        std::filesystem::create_directories(run_dir);
        record.id = "00000000000000aa";
        record.mode = "task";
        record.task = "0001";
    }

    // Files into project "app" through the store, so ids follow filing order; the expected ids in
    // each test rely on how many tasks were filed before.
    tasks::Task file(std::string title, std::string status = "open", std::string parent = "") {
        auto task = tasks::new_task("", title, "");
        task.status = tasks::parse_task_status(status).value();
        task.parent = std::move(parent);
        EXPECT_TRUE(tasks::file_new_task(home, "app", task).has_value());
        return task;
    }

    // Returns a pointer into list that is valid only while list lives, or null when no task has
    // the id.
    const tasks::Task* find(const std::vector<tasks::Task>& list, std::string_view id) {
        for (const auto& t : list)
            if (t.id == id) return &t;
        return nullptr;
    }
};

TEST(RunFollowUps, ProposalsSkipOpenDuplicatesAndFollowThePromotionPolicy) {
    Fixture f;
    // By the expected ids, the NEXT: line matching this wontfix title is skipped, while the one
    // matching the done title below is filed again as 0003.
    f.file("Fix the login form", "wontfix");
    f.file("Add a changelog", "done");
    // The policy promotes only docs proposals of at most small effort, so "Document the API" goes
    // to velto while the medium tutorial stays with a person.
    testing::write_text(
        f.home / "operator.toml",
        "[proposals]\nauto_promote_kinds = [\"docs\"]\nauto_promote_max_effort = \"small\"\n");
    // As the expectations show, the bracket tag gives kind, priority and effort, and text after "
    // -- " is context; an untagged line gets "(none given)".
    std::string text =
        "Done.\nNEXT: [bug/p2/small] Fix the login form -- again\n"
        "NEXT: Add a changelog\n"
        "NEXT: [docs/p1/small] Document the API -- nobody knows the flags\n"
        "NEXT: [docs/p2/medium] Write a tutorial\n";
    auto ids = file_next_proposals(f.home, "app", f.run_dir, f.record, text);
    ASSERT_EQ(ids, (std::vector<std::string>{"0003", "0004", "0005"}));

    auto list = tasks::read_tasks(f.home, "app").tasks;
    const auto* changelog = f.find(list, "0003");
    ASSERT_TRUE(changelog);
    EXPECT_EQ(changelog->assignee, "human");
    EXPECT_EQ(changelog->author, "velto");
    EXPECT_NE(changelog->body.find(
                  "## Context\n\n(none given)\n\nProposed by run 00000000000000aa (mode task, task 0001)."),
              std::string::npos);
    const auto* api = f.find(list, "0004");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->assignee, "velto");
    EXPECT_EQ(api->note, "auto-promoted by the [proposals] policy");
    EXPECT_EQ(api->kind, "docs");
    EXPECT_EQ(api->priority, 1);
    EXPECT_EQ(f.find(list, "0005")->assignee, "human");

    auto log = records::read_run_log(f.run_dir);
    EXPECT_NE(log.find("NEXT: `Fix the login form` already has an open task — skipped"), std::string::npos)
        << log;
    EXPECT_NE(log.find("filed 0004 from NEXT: Document the API (auto-promoted)"), std::string::npos) << log;
    EXPECT_NE(log.find("filed 0005 from NEXT: Write a tutorial\n"), std::string::npos) << log;
}

TEST(RunFollowUps, ProposalsWithoutConfigurationGoToAPerson) {
    Fixture f;
    f.record.task.clear();
    f.record.mode = "prompt";
    // With no operator.toml, even a small docs proposal is assigned to human, and an empty task
    // shows as "-" in the body.
    auto ids = file_next_proposals(f.home, "app", f.run_dir, f.record, "NEXT: [docs/p1/small] Docs");
    ASSERT_EQ(ids.size(), 1u);
    auto list = tasks::read_tasks(f.home, "app").tasks;
    EXPECT_EQ(list.at(0).assignee, "human");
    EXPECT_NE(list.at(0).body.find("(mode prompt, task -)."), std::string::npos);
    // Text with no NEXT: markers files nothing.
    EXPECT_TRUE(file_next_proposals(f.home, "app", f.run_dir, f.record, "no markers").empty());
}

TEST(RunFollowUps, SubtasksAreChainedAndSkipOpenSiblings) {
    Fixture f;
    auto parent = f.file("Build export");
    // Writer is an open sibling, so its SUBTASK: line is skipped; Schema is done, so its line is
    // filed again as 0004.
    f.file("Writer", "open", parent.id);
    f.file("Schema", "done", parent.id);
    auto lines = subtask_lines("SUBTASK: Schema -- again\nSUBTASK: Writer\nSUBTASK: [test/p1/small] CLI");
    auto ids = file_subtasks(f.home, "app", f.run_dir, f.record, parent, lines);
    ASSERT_EQ(ids, (std::vector<std::string>{"0004", "0005"}));
    auto list = tasks::read_tasks(f.home, "app").tasks;
    const auto* schema = f.find(list, "0004");
    const auto* cli = f.find(list, "0005");
    ASSERT_TRUE(schema && cli);
    EXPECT_EQ(schema->parent, parent.id);
    EXPECT_TRUE(schema->after.empty());
    // Filed subtasks are chained: each waits on the one filed before it, so 0005 lists 0004 and
    // the first has no predecessor.
    EXPECT_EQ(cli->after, std::vector<std::string>{"0004"});
    EXPECT_EQ(cli->kind, "test");
    EXPECT_NE(cli->body.find(
                  "## Context\n\n(none given)\n\nSpawned as a subtask of task 0001 by run 00000000000000aa."),
              std::string::npos);
    auto log = records::read_run_log(f.run_dir);
    EXPECT_NE(log.find("SUBTASK: `Writer` already has an open sibling — skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("filed 0005 as a subtask of 0001: CLI"), std::string::npos) << log;
}

// A parent closed or deleted while its run worked it gets no new subtask (a deleted one's freed id would
// go to the first subtask, its own parent); an open one does.
TEST(RunFollowUps, OnlyATaskStillOpenGetsItsSubtasks) {
    struct Case {
        std::string parent;  // its status now, or "deleted"
        bool filed;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"open", true, "filed 0002 as a subtask of 0001: Part one"},
        {"done", false, "task 0001 is done — its SUBTASK: lines are not filed"},
        {"wontfix", false, "task 0001 is wontfix — its SUBTASK: lines are not filed"},
        {"deleted", false, "task 0001 was deleted — its SUBTASK: lines are not filed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        Fixture f;
        // A deleted parent is filed as doing and then its file is removed, so the run still holds
        // a Task value for a task no longer on disk.
        auto parent = f.file("Build export", c.parent == "deleted" ? "doing" : c.parent);
        if (c.parent == "deleted") std::filesystem::remove(parent.path);
        auto ids =
            file_subtasks(f.home, "app", f.run_dir, f.record, parent, subtask_lines("SUBTASK: Part one"));
        EXPECT_EQ(ids.size(), c.filed ? 1u : 0u);
        auto list = tasks::read_tasks(f.home, "app").tasks;
        // A deleted parent leaves no task of its own; any other stays, plus one when the subtask
        // was filed.
        EXPECT_EQ(list.size(), (c.parent == "deleted" ? 0u : 1u) + (c.filed ? 1u : 0u));
        for (const auto& task : list) EXPECT_NE(task.parent, task.id);
        auto log = records::read_run_log(f.run_dir);
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace velto::run
