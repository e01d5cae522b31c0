/*
 * End-to-end checks of the commands that settle or reset a task: `close`, `retry` and `resume`.
 * Each test writes task files, and for retry and resume a per-project memory JSON under home. It
 * then runs the command through `task` and reads the files and memory back. Refusals are checked
 * to leave `snapshot` unchanged. One test takes the store lock itself to show that close waits for
 * another writer. The retry fixture makes git branches in the checkout so the commands can tell a
 * branch with unmerged work from one already on main.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/task_fixture.h"
#include "tasks/load.h"
#include "tasks/store.h"

namespace velto::testing {
namespace {

struct TaskClose : TaskEndToEnd {
    TaskClose() {
        // The task starts in review with a note and an old updated stamp, so each close shows
        // whether the status, the note and the stamp change.
        put_task("0003-x.md", "title: X\nstatus: review\nnote: old note\nupdated: 2026-01-01T00:00:00Z\n",
                 "Body.\n");
    }
};

TEST_F(TaskClose, SetsTheStatusAndTheNoteWhenGiven) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string status;
        std::string note;
    };
    // The cases run in order on the same file: the third has no --note, so it keeps the note the
    // second one wrote.
    const std::vector<Case> cases = {
        {{}, "0003 → done\n", "done", "old note"},
        {{"--status", "wontfix", "--note", "not worth it"}, "0003 → wontfix\n", "wontfix", "not worth it"},
        {{"--status", "open"}, "0003 → open\n", "open", "not worth it"},
    };
    for (const auto& c : cases) {
        // The id is given short as `3`; the output names it 0003.
        std::vector<std::string> args{"close", "project", "3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        std::string text = file("0003-x.md");
        EXPECT_NE(text.find("status: " + c.status + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("note: " + c.note + "\n"), std::string::npos) << text;
        // Every close rewrites updated, so the old stamp must be gone.
        EXPECT_EQ(text.find("updated: 2026-01-01T00:00:00Z"), std::string::npos);
        // The body stays intact after one blank line behind the front matter.
        EXPECT_TRUE(text.ends_with("\n\nBody.\n"));
    }
}

TEST_F(TaskClose, Refusals) {
    auto before = snapshot();
    // An unknown status is refused with exit 1, and the error lists the valid ones.
    auto bad = task({"close", "project", "3", "--status", "closed"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "error: setting task 0003 to closed: `closed` is not a status (open, doing, review, done, "
              "blocked, wontfix, paused)\n");
    // No task 9 exists; the error pads the id to 0009.
    auto missing = task({"close", "project", "9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: no task `0009` in project\n");
    EXPECT_EQ(snapshot(), before);
}

// `task close` reads and writes the task under the lock every writer of the repository's task files takes:
// while another writer holds it (here this test, making its own change), the close waits, and then lands
// on what that writer wrote.
TEST_F(TaskClose, WaitsForAnotherWritersSaveAndKeepsItsChange) {
    const std::string before = file("0003-x.md");
    RunResult closed;
    {
        // While this lock is held, close cannot read the file; it proceeds only once the lock is
        // dropped below.
        auto held = tasks::lock_task_files(home, "project");
        ASSERT_TRUE(held) << held.error().render();
        std::thread closing([&] { closed = task({"close", "project", "3"}); });
        // One second gives the close time to reach the lock, so an unchanged file shows that it
        // waited instead of writing.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(file("0003-x.md"), before);  // the close has not landed inside the other writer's save
        tasks::Task read = tasks::read_tasks(home, "project").tasks.at(0);
        tasks::Task mine = read;
        mine.title = "X, renamed";
        // This test's own change, a rename, saved as the difference between read and mine while
        // the lock is still held.
        auto saved = tasks::save_task_changes(home, "project", read, mine);
        EXPECT_TRUE(saved) << saved.error().render();
        *held = tasks::StoreLock();
        closing.join();
    }
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(closed.out, "0003 → done\n");
    std::string text = file("0003-x.md");
    EXPECT_NE(text.find("status: done\n"), std::string::npos) << text;
    // The close read the file after the rename was saved, so the file carries both changes.
    EXPECT_NE(text.find("X, renamed"), std::string::npos) << text;
}

// Retry and resume look at branches in the checkout: `feature` has work that is not on main, `landed` has
// not.
struct TaskRetryResume : TaskEndToEnd {
    TaskRetryResume() {
        // landed stays at main's head, so it has no work main lacks; feature gets a commit of
        // f.txt that main does not have.
        git.git(checkout, {"branch", "landed"});
        git.git(checkout, {"checkout", "-q", "-b", "feature"});
        git.commit_file(checkout, "f.txt", "work\n");
        git.git(checkout, {"checkout", "-q", "main"});
    }
    // Writes or reads home/memory/project.json, the per-project memory that retry and resume
    // rewrite.
    void memory(const std::string& json) const { write_text(home / "memory" / "project.json", json); }
    std::string memory() const { return read_text(home / "memory" / "project.json"); }
};

TEST_F(TaskRetryResume, AMemoryThatCannotBeSavedIsNamed) {
    put_task("0007-held.md", "title: Held\nstatus: blocked\n");
    const std::string held = R"({"repo":"project","tasks":{"0007":{"attempts":3}}})";
    memory(held);
    RunResult r;
    {
        FileSizeLimit full(0);  // every write of velto fails, as on a full home
        // Leaving this block removes the limit before memory() reads the file back.
        r = task({"retry", "project", "7"});
    }
    EXPECT_EQ(r.status, 1);
    // The error names the memory path and the system's message, and the old memory stays as it
    // was.
    EXPECT_EQ(r.err, "error: writing " + (home / "memory" / "project.json").string() + ": File too large\n");
    EXPECT_EQ(memory(), held);
}

TEST_F(TaskRetryResume, RetryClearsTheMemoryAndUndoesTheHolds) {
    // The task is held several ways at once: blocked, assigned to a human, an intake note,
    // attempts, and a misconfigured status in memory.
    put_task("0007-held.md",
             "title: Held\nstatus: blocked\nassignee: human\nnote: 'intake: needs a deploy'\nattempts: 2\n"
             "labels: [ops]\n");
    memory(R"({"repo":"project","tasks":{"0007":{"attempts":3,"last_run":"r1","last_status":"misconfigured",)"
           R"("last_at":"2026-01-01T00:00:00+00:00","verdict":"","last_model":"sonnet"}}})");
    auto r = task({"retry", "project", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each undone hold gets its own line: memory cleared, handed back with a `trusted` label,
    // attempts reset, then the status change.
    EXPECT_EQ(r.out,
              "0007: cleared attempts: 3, last_run: r1, the misconfigured hold\n"
              "0007: back to the velto, labelled `trusted` — intake will not hold it again\n"
              "0007: attempts reset to 0\n"
              "0007: blocked → open\n");
    // The memory is rewritten in full with every field: counters and run fields are emptied,
    // branch is added empty, and last_model is kept.
    EXPECT_EQ(
        memory(),
        "{\n  \"repo\": \"project\",\n  \"tasks\": {\n    \"0007\": {\n      \"attempts\": 0,\n"
        "      \"last_run\": \"\",\n      \"last_status\": \"\",\n      \"last_at\": \"\",\n"
        "      \"branch\": \"\",\n      \"verdict\": \"\",\n      \"last_model\": \"sonnet\"\n    }\n  }\n}");
    std::string text = file("0007-held.md");
    // trusted is appended after the existing ops label, and the note is emptied.
    for (const char* line : {"status: open\n", "assignee: velto\n", "note: ''\n", "attempts: 0\n",
                             "labels:\n- ops\n- trusted\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // Nothing left to clear.
    EXPECT_EQ(task({"retry", "project", "0007"}).out, "0007: memory already clear\n");
}

TEST_F(TaskRetryResume, RetryAndAWaitingBranch) {
    put_task("0008-x.md", "title: X\nstatus: review\nnote: waiting\n");
    // A blocked verdict together with a branch that holds work not on main.
    memory(R"({"repo":"project","tasks":{"0008":{"attempts":1,"branch":"feature","verdict":"blocked"}}})");
    auto before = snapshot();
    // Without --force the unmerged branch refuses the retry, and nothing is written.
    auto refused = task({"retry", "project", "8"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "error: task 0008 has branch feature waiting to be merged — use `--force` to clear it\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(snapshot(), before);

    // --force clears the rest of the memory but keeps the branch, so a later run can resume from
    // it.
    auto forced = task({"retry", "project", "8", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out,
              "warning: branch feature (force-cleared hold, kept for resumption)\n"
              "0008: cleared attempts: 1, verdict: blocked\n"
              "0008: kept branch feature for resumption\n"
              "0008: review → open\n");
    EXPECT_NE(memory().find("\"branch\": \"feature\""), std::string::npos);
    EXPECT_NE(file("0008-x.md").find("note: ''\n"), std::string::npos);

    // A landed branch holds nothing.
    memory(R"({"repo":"project","tasks":{"0008":{"branch":"landed"}}})");
    EXPECT_EQ(task({"retry", "project", "8"}).out, "0008: kept branch landed for resumption\n");
}

TEST_F(TaskRetryResume, RetryOfATaskWhoseFileIsGone) {
    memory(R"({"repo":"project","tasks":{"0042":{"attempts":2,"last_run":"r9"}}})");
    // With no task file, retry still clears the memory, and the store directory is never created.
    auto r = task({"retry", "project", "42"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0042: cleared attempts: 2, last_run: r9\n");
    EXPECT_NE(memory().find("\"attempts\": 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(TaskRetryResume, Resume) {
    put_task("0003-open.md", "title: Open\n");
    put_task("0004-asked.md", "title: Asked\nstatus: paused\nnote: which one?\n", "Answer: the first.\n");
    put_task("0005-asked.md", "title: Asked too\nstatus: paused\n");
    // 0004 has a branch with unmerged work, 0005 a landed branch, and 0009 has memory but no file.
    memory(
        R"({"repo":"project","tasks":{"0004":{"attempts":1,"branch":"feature"},"0005":{"branch":"landed"},)"
        R"("0009":{"attempts":4}}})");
    auto before = snapshot();
    // An open task is refused, and so is a missing id; neither writes anything.
    auto refused = task({"resume", "project", "3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: task 0003 is open, not paused — nothing to resume\n");
    EXPECT_EQ(task({"resume", "project", "6"}).err, "error: no task `0006` in project\n");
    EXPECT_EQ(snapshot(), before);

    // Resuming 0004 warns that its unmerged branch is dropped, and then removes 0004's whole
    // memory entry.
    auto r = task({"resume", "project", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "warning: abandoning branch feature — the next run restarts from the default branch\n"
              "0004: paused → open (" +
                  (dir / "0004-asked.md").string() + ")\n");
    std::string text = file("0004-asked.md");
    // The rewritten front matter places kind right after status; the note is emptied and the
    // answer in the body is kept.
    EXPECT_NE(text.find("status: open\nkind"), std::string::npos) << text;
    EXPECT_NE(text.find("note: ''\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nAnswer: the first.\n"));
    EXPECT_EQ(memory().find("\"0004\""), std::string::npos);

    // A landed branch draws no warning; 0005's entry goes, and 0009's stays.
    EXPECT_EQ(task({"resume", "project", "5"}).out,
              "0005: paused → open (" + (dir / "0005-asked.md").string() + ")\n");
    EXPECT_EQ(memory().find("\"0005\""), std::string::npos);
    EXPECT_NE(memory().find("\"0009\""), std::string::npos);
}

}  // namespace
}  // namespace velto::testing
