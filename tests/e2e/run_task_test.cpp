// Task runs: the task goes to doing while the run works and to its new status afterwards; the model's
// final message can file follow-up tasks, report the task blocked or ask the operator a question.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_fixture.h"

namespace velto::testing {
namespace {

// Fixture that files task 0001 with the gate `sh test.sh` and no status line, and sets the
// before-turn script to copy that task file aside, so a test can see the task's status while the
// run is still working.
struct RunTaskEndToEnd : RunEndToEnd {
    // The copy lives in the git fixture's scratch directory rather than in the project's task
    // directory, so it is never read back as a task.
    fs::path snapshot = git.path("task-during-run.md");

    RunTaskEndToEnd() {
        write_task("0001-make-the-test-pass.md",
                   "id: '0001'\ntitle: Make the test pass\nkind: bug\neffort: medium\ngate: sh test.sh\n");
        // The task file as the assistant's turn sees it.
        write_text(before_turn, fmt::format("cp '{}'/0001-*.md '{}'\n", (home / "tasks" / "project").string(),
                                            snapshot.string()));
    }

    // Reads the project's memory file again on each call and returns the entry for 0001; nlohmann
    // throws on text that is not JSON, so tests that call this also rely on the run having written
    // memory.
    nlohmann::json memory_entry() const {
        return nlohmann::json::parse(read_text(home / "memory" / "project.json"))["tasks"]["0001"];
    }
};

// The single turn commits a file and ends with a NEXT: line, which becomes the next free id, 0002,
// filed for a human; its title is the text before " -- " and its kind is the first bracketed tag.
TEST_F(RunTaskEndToEnd, APassedTaskGoesToReviewAndFilesItsProposals) {
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                   "text": "Done.\nNEXT: [docs/p2/small] Document done.txt -- nobody knows why it exists"}])");
    // The id is given unpadded as 1, yet the record names the task "0001", so the number is
    // matched against the padded id.
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("starting run against project (gate: sh test.sh)\n")) << r.out;

    // The snapshot was taken before the turn and shows doing; after the run, the task file shows
    // review instead.
    EXPECT_NE(read_text(snapshot).find("status: doing"), std::string::npos) << read_text(snapshot);

    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed);
    EXPECT_EQ(rec.mode, "task");
    EXPECT_EQ(rec.task, "0001");
    EXPECT_EQ(rec.task_kind, "bug");
    EXPECT_EQ(rec.prompt, "Make the test pass");
    // next_filed lists only the ids created from NEXT: lines, here the single proposal.
    EXPECT_EQ(rec.next_filed, std::vector<std::string>{"0002"});

    auto task = task_file("0001-");
    EXPECT_NE(task.find("status: review"), std::string::npos) << task;
    EXPECT_NE(task.find("run: " + rec.id), std::string::npos) << task;
    auto proposal = task_file("0002-");
    EXPECT_NE(proposal.find("title: Document done.txt"), std::string::npos) << proposal;
    EXPECT_NE(proposal.find("assignee: human"), std::string::npos) << proposal;
    EXPECT_NE(proposal.find("kind: docs"), std::string::npos) << proposal;

    // The run's commit on the velto branch carries both trailers, run first and task on the very
    // next line.
    std::string message = git.git(checkout, {"log", "-1", "--format=%B", "velto"});
    EXPECT_NE(message.find("Velto-Run: " + rec.id + "\nVelto-Task: 0001"), std::string::npos) << message;

    // This passed run counts as one attempt, and the memory keeps the run id and the branch it
    // worked on.
    auto memory = memory_entry();
    EXPECT_EQ(memory["attempts"], 1);
    EXPECT_EQ(memory["last_run"], rec.id);
    EXPECT_EQ(memory["last_status"], "passed");
    EXPECT_EQ(memory["branch"], "velto");
}

// Two SUBTASK: lines are filed as 0002 and 0003 in message order, and the parent goes back to open
// even though the turn committed; the second subtask names 0001 as its parent, lists 0002 and is
// assigned to velto.
TEST_F(RunTaskEndToEnd, SubtaskLinesReopenTheTaskAndFileAChain) {
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                   "text": "Too big for one go.\nSUBTASK: Write the parser\nSUBTASK: [test/p2/small] Test the parser"}])");
    // Unlike the other tests, this one passes the padded id; both forms select the same task.
    auto r = velto({"project", "--mode", "task", "--task", "0001"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.subtasks_filed, (std::vector<std::string>{"0002", "0003"}));
    EXPECT_NE(task_file("0001-").find("status: open"), std::string::npos) << task_file("0001-");
    auto second = task_file("0003-");
    EXPECT_NE(second.find("parent: '0001'"), std::string::npos) << second;
    EXPECT_NE(second.find("- '0002'"), std::string::npos) << second;  // after the first subtask
    EXPECT_NE(second.find("assignee: velto"), std::string::npos) << second;
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("task 0001 now waits on its subtasks"),
              std::string::npos);
}

// A task deleted while its run works it stays deleted: its SUBTASK: lines file nothing (the first would
// take the freed id and be its own parent), it gets no memory entry, and no line says it waits.
TEST_F(RunTaskEndToEnd, ATaskDeletedDuringItsRunGetsNoSubtasksAndNoMemory) {
    // This replaces the fixture's copy script, so the task file is removed just before the
    // assistant's turn, while the run is still working the task.
    write_text(before_turn, fmt::format("rm -f '{}'/0001-*.md\n", (home / "tasks" / "project").string()));
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                   "text": "Too big for one go.\nSUBTASK: Write the parser\nSUBTASK: Test the parser"}])");
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_TRUE(rec.subtasks_filed.empty());
    // Any .md file left in the task directory would be either 0001 or a subtask that took its
    // freed id.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(home / "tasks" / "project"))
        if (entry.path().extension() == ".md") files.push_back(entry.path().filename().string());
    EXPECT_TRUE(files.empty()) << text::join(files, ", ");
    const fs::path memory = home / "memory" / "project.json";
    // The run may write no memory file at all; the check applies only if one exists.
    if (fs::exists(memory)) {
        EXPECT_FALSE(nlohmann::json::parse(read_text(memory))["tasks"].contains("0001")) << read_text(memory);
    }
    const std::string log = file_or_empty(run_dir() / "log.txt");
    EXPECT_EQ(log.find("now waits on its subtasks"), std::string::npos) << log;
    EXPECT_NE(log.find("task 0001 was deleted meanwhile"), std::string::npos) << log;
}

// The only turn makes no edits and reports BLOCKED:, so the run ends Exhausted. The task is
// blocked with the message kept in its file, and the notification log gets one line for the task
// and one for the run.
TEST_F(RunTaskEndToEnd, ABlockedVerdictBlocksTheTaskAndTellsTheOperator) {
    set_turns(R"([{"text": "BLOCKED: the staging database is down"}])");
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Exhausted);
    EXPECT_EQ(rec.verdict, "blocked");
    // A blocked verdict ends the run after the first start of the assistant; no further turn is
    // tried.
    EXPECT_EQ(claude_starts().size(), 1u);
    EXPECT_EQ(rec.detail, "0 commits, 1 iterations, reported blocked");
    auto task = task_file("0001-");
    EXPECT_NE(task.find("status: blocked"), std::string::npos) << task;
    EXPECT_NE(task.find("BLOCKED: the staging database is down"), std::string::npos) << task;
    auto notes = file_or_empty(osascript_log);
    EXPECT_NE(notes.find("velto: project task 0001 is blocked"), std::string::npos) << notes;
    EXPECT_NE(notes.find("velto: project exhausted"), std::string::npos) << notes;
    EXPECT_EQ(memory_entry()["verdict"], "blocked");
    // The last stdout line is the summary: run id, final status, commit count and model.
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — exhausted · 0 commits · sonnet\n", rec.id))) << r.out;
}

// A NEEDS: line with a choice tag pauses the task, and the notification joins the offered choices
// with " / " after the question.
TEST_F(RunTaskEndToEnd, AQuestionPausesTheTaskAndOffersTheChoices) {
    set_turns(R"([{"text": "NEEDS: [choice: postgres | sqlite] Which database should the cache use?"}])");
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(record().verdict, "needs");
    auto task = task_file("0001-");
    EXPECT_NE(task.find("status: paused"), std::string::npos) << task;
    auto notes = file_or_empty(osascript_log);
    EXPECT_NE(notes.find("velto: project task 0001 needs you"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Which database should the cache use? answer: one of postgres / sqlite"),
              std::string::npos)
        << notes;
}

TEST_F(RunTaskEndToEnd, AGateThatFailsOnTheEnvironmentEndsMisconfiguredWithoutATurn) {
    // The fake prints the shell's missing-program message and exits 127, as a shell does for a
    // command it cannot find.
    fakes.add("mytool", "echo 'mytool: command not found' >&2\nexit 127\n");
    // --gate replaces the task's own gate line for this run, so the fake is what gets checked.
    auto r = velto({"project", "--mode", "task", "--task", "1", "--gate", "mytool check"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Misconfigured);
    // Misconfigured is decided before any turn: the assistant is never started, the task is back
    // to open and no attempt is counted.
    EXPECT_TRUE(claude_starts().empty());
    EXPECT_NE(task_file("0001-").find("status: open"), std::string::npos) << task_file("0001-");
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — misconfigured · 0 commits · sonnet\n", rec.id))) << r.out;
    EXPECT_EQ(memory_entry()["attempts"], 0);
}

// A wrong `--claude-bin`: the run fails naming the program and the option to change, and the task is open
// again with no attempt counted.
TEST_F(RunTaskEndToEnd, AnAssistantThatCannotBeStartedCountsNoAttempt) {
    // A path in the scratch directory that nothing creates, so starting it fails with ENOENT.
    const std::string missing = git.path("no-such-claude").string();
    auto r = velto({"project", "--mode", "task", "--task", "1", "--claude-bin", missing});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Failed);
    // The detail is the spawn error followed by the hint, which names both the PATH route and the
    // option.
    EXPECT_EQ(rec.detail,
              "spawning " + missing +
                  ": No such file or directory — the assistant could not be started; install Claude Code so "
                  "that `claude` is on PATH, or give its path with `--claude-bin`");
    EXPECT_NE(r.out.find("run failed: spawning " + missing), std::string::npos) << r.out;
    auto task = task_file("0001-");
    EXPECT_NE(task.find("status: open"), std::string::npos) << task;
    // A start that never happened is no attempt, in the task file or in memory, though memory
    // still records the run as failed.
    EXPECT_NE(task.find("attempts: 0"), std::string::npos) << task;
    EXPECT_EQ(memory_entry()["attempts"], 0);
    EXPECT_EQ(memory_entry()["last_status"], "failed");
}

// A file in the task directory that has no task front matter; it yields a warning naming it, every
// stderr line is a warning, and the run still passes.
TEST_F(RunTaskEndToEnd, ProblemLinesOfTheTaskListAreWarnings) {
    write_text(home / "tasks" / "project" / "0009-broken.md", "not a task file\n");
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("warning: ")) << r.err;
    EXPECT_NE(r.err.find("0009-broken.md"), std::string::npos) << r.err;
    for (const auto& line : text::split(r.err, '\n'))
        if (!line.empty()) {
            EXPECT_TRUE(line.starts_with("warning: ")) << line;
        }
    EXPECT_EQ(record().status, records::RunStatus::Passed);
}

}  // namespace
}  // namespace velto::testing
