// How a run ends in the hard cases: an assistant that leaves something running or dies early, a signal
// to velto, a record that cannot be written, a push that does not land or that replaces earlier work.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "records/run_list.h"
#include "run_fixture.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return !process_running(pid);
}

struct RunLifecycle : RunEndToEnd {
    fs::path background_pid = git.path("background.pid");

    // The assistant starts a process that outlives it and keeps its output open.
    void leave_a_process_running() {
        // Written aside and renamed, so a reader that sees the file sees the whole pid.
        write_text(before_turn, fmt::format("(sleep 300) & echo $! > '{0}.new' && mv '{0}.new' '{0}'\n",
                                            background_pid.string()));
    }

    pid_t background() const { return std::stoi(read_text(background_pid)); }
};

TEST_F(RunLifecycle, AnAssistantThatEndedIsNotWaitedForUntilItsTurnLimit) {
    leave_a_process_running();
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");
    auto start = std::chrono::steady_clock::now();
    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh", "--turn-timeout-secs", "60"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed);
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_TRUE(rec.turns[0].ok);
    EXPECT_EQ(file_or_empty(run_dir() / "log.txt").find("turn killed"), std::string::npos);
    // What it left running went with it.
    EXPECT_TRUE(ends_within(background(), 3s));
    if (process_running(background())) ::kill(background(), SIGKILL);
}

TEST_F(RunLifecycle, EndingVeltoEndsTheAssistantAndWhatItStarted) {
    leave_a_process_running();
    set_turns(R"([{"sleep_before": 300}])");
    auto command = velto_command({"run", "project", "wait for ever", "--gate", "true"});
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;

    for (int signal_number : {SIGTERM, SIGINT}) {
        fs::remove_all(home / "runs");
        fs::remove(background_pid);
        auto velto = process::spawn(command);
        ASSERT_TRUE(velto) << velto.error().render();
        // Wait for the turn: the record names the assistant once it has started.
        std::optional<std::uint32_t> assistant;
        for (int i = 0; i < 400 && !(assistant && fs::exists(background_pid)); ++i) {
            std::this_thread::sleep_for(50ms);
            auto dirs = run_dirs();
            if (dirs.size() == 1)
                if (auto rec = records::read_run_record(dirs[0])) assistant = rec->claude_pid;
        }
        ASSERT_TRUE(assistant);
        ASSERT_TRUE(fs::exists(background_pid));
        EXPECT_TRUE(process_running(static_cast<pid_t>(*assistant)));

        ::kill(velto->pid, signal_number);
        auto status = process::wait_child(*velto);
        EXPECT_EQ(status.signal, signal_number);
        EXPECT_TRUE(ends_within(static_cast<pid_t>(*assistant), 3s)) << signal_number;
        EXPECT_TRUE(ends_within(background(), 3s)) << signal_number;
        if (process_running(background())) ::kill(background(), SIGKILL);
        if (process_running(static_cast<pid_t>(*assistant))) ::kill(static_cast<pid_t>(*assistant), SIGKILL);
    }
}

TEST_F(RunLifecycle, AnAssistantThatEndsBeforeReadingItsPromptIsReportedWithWhatItSaid) {
    // A prompt larger than a pipe holds, so the writing really meets the closed end.
    write_text(before_turn, "echo 'error: invalid API key' >&2; exit 1\n");
    auto r = velto({"project", std::string(100000, 'x'), "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Failed);
    EXPECT_TRUE(rec.detail.starts_with("writing the prompt to claude: ")) << rec.detail;
    EXPECT_NE(file_or_empty(run_dir() / "log.txt").find("claude stderr: error: invalid API key"),
              std::string::npos)
        << file_or_empty(run_dir() / "log.txt");
}

TEST_F(RunLifecycle, ATaskIsSettledEvenWhenTheFinalRecordCannotBeWritten) {
    write_task("0001-make-the-test-pass.md", "id: '0001'\ntitle: Make the test pass\ngate: sh test.sh\n");
    // A directory where run.json should be: every later write of the record fails. (The pause lets
    // velto's own write at the start of the turn land first.)
    write_text(before_turn, "sleep 1; rm -f ../run.json && mkdir -p ../run.json/blocker\n");
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string task = task_file("0001");
    EXPECT_EQ(task.find("status: doing"), std::string::npos) << task;
    EXPECT_NE(task.find("status: review"), std::string::npos) << task;
}

// A push that does not leave the run's commit on the checkout's branch, as a commit the checkout has, did
// not land: the checkout refused it, or its branch names the commit sent while the object is gone.
TEST_F(RunLifecycle, WorkThatReachedNoBranchBlocksItsTaskAndKeepsItsClone) {
    struct Case {
        std::string what;
        std::string hook;  // its name in the checkout's hooks
        std::string script;
    };
    const std::vector<Case> cases = {
        {"the checkout refuses every push", "pre-receive", "#!/bin/sh\necho 'not today' >&2\nexit 1\n"},
        {"the checkout lacks the commit its branch names", "post-receive",
         "#!/bin/sh\nwhile read old new ref; do\n"
         "  rm -f \"objects/$(echo $new | cut -c1-2)/$(echo $new | cut -c3-)\"\ndone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / "runs");
        git.git_output(checkout, {"update-ref", "-d", "refs/heads/velto"});
        write_task("0001-make-the-test-pass.md", "id: '0001'\ntitle: Make the test pass\ngate: sh test.sh\n");
        const fs::path hook = checkout / ".git" / "hooks" / c.hook;
        write_text(hook, c.script);
        fs::permissions(hook, fs::perms(0755));
        set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");
        auto r = velto({"project", "--mode", "task", "--task", "1"});
        fs::remove(hook);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto rec = record();
        EXPECT_EQ(rec.status, records::RunStatus::Passed);
        EXPECT_EQ(rec.commits, 1u);
        EXPECT_FALSE(rec.pushed);
        EXPECT_EQ(r.out.find("review it:"), std::string::npos) << r.out;

        std::string task = task_file("0001");
        EXPECT_NE(task.find("status: blocked"), std::string::npos) << task;
        EXPECT_NE(task.find("push to " + checkout.string() + " failed"), std::string::npos) << task;
        fs::path clone = run_dir() / "project";
        EXPECT_NE(task.find(clone.string()), std::string::npos) << task;

        // Stripping finished runs leaves this clone alone: it holds the only copy of the work.
        EXPECT_EQ(records::strip_finished_runs(home / "runs", 0), 0u);
        EXPECT_TRUE(fs::exists(clone / "done.txt"));
    }
}

TEST_F(RunLifecycle, ReplacingUnreviewedWorkOnTheRunBranchIsWarnedAbout) {
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "first\n"}], "commit": "First run"}])");
    ASSERT_EQ(velto({"project", "make the test pass", "--gate", "sh test.sh"}).status, 0);
    std::string first = git.rev(checkout, "velto");
    fs::remove_all(home / "runs");

    set_turns(R"([{"edits": [{"path": "done.txt", "content": "second\n"}], "commit": "Second run"}])");
    auto r = velto({"project", "make the test pass again", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(git.rev(checkout, "velto"), first);
    std::string log = file_or_empty(run_dir() / "log.txt");
    EXPECT_NE(log.find("replaced 1 commit(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("git -C " + checkout.string() + " branch <name> " + first), std::string::npos) << log;
    EXPECT_NE(r.out.find("WARN"), std::string::npos) << r.out;

    // A run whose branch holds the earlier run's work replaces nothing that would be lost.
    fs::remove_all(home / "runs");
    git.git(checkout, {"merge", "-q", "--ff-only", "velto"});
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "third\n"}], "commit": "Third run"}])");
    ASSERT_EQ(velto({"project", "once more", "--gate", "sh test.sh"}).status, 0);
    EXPECT_EQ(file_or_empty(run_dir() / "log.txt").find("replaced"), std::string::npos);
}

// Whatever the model does with HEAD and the run branch, no commit it made is lost once `velto gc` has
// run, and a task ends in review only with its work on the checkout's `velto`: the descendant of HEAD and
// `velto` is pushed; when they diverged (or HEAD does not descend from the base) nothing is pushed, the
// task is blocked with a note naming where the work is, and the clone is kept.
TEST_F(RunLifecycle, TheModelsBranchMovesNeverLoseWorkOrCloseATaskWithoutIt) {
    const fs::path made = git.path("made.txt");  // the commits the model made, one id a line
    const std::string note_made = "git rev-parse HEAD >> '" + made.string() + "'";
    struct Case {
        std::string what;
        std::vector<std::string> run;  // after the turn's commit A on velto
        std::string status;            // the task's status afterwards
        std::string pushed;            // the commit (by its message) on the checkout's velto; empty: none
        std::string note;              // what the blocked task's note says (empty: not blocked)
    };
    const std::vector<Case> cases = {
        {"A on velto, then B from the base",
         {"git checkout -q -b other HEAD~1", "echo b > b.txt", "git add -A", "git commit -q -m B", note_made},
         "blocked",
         "",
         "have diverged"},
        {"A on velto, then a checkout of main", {"git checkout -q main"}, "review", "A", ""},
        {"an orphan HEAD",
         {"git checkout -q --orphan lone", "git commit -q -m orphan", note_made},
         "blocked",
         "",
         "have diverged"},
        {"C on velto, then HEAD detached behind it",
         {"echo c > c.txt", "git add -A", "git commit -q -m C", note_made, "git checkout -q --detach HEAD~1"},
         "review",
         "C",
         ""},
        {"B on a branch aside, then back on velto",
         {"git checkout -q -b aside", "echo b > b.txt", "git add -A", "git commit -q -m B", note_made,
          "git checkout -q velto"},
         "blocked",
         "A",
         "reached no branch outside the clone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / "runs");
        fs::remove(made);
        git.git_output(checkout, {"update-ref", "-d", "refs/heads/velto"});
        write_task("0001-make-the-test-pass.md", "id: '0001'\ntitle: Make the test pass\n");
        std::vector<std::string> commands{note_made};
        commands.insert(commands.end(), c.run.begin(), c.run.end());
        set_turns(
            nlohmann::json::array(
                {{{"edits", {{{"path", "a.txt"}, {"content", "a\n"}}}}, {"commit", "A"}, {"run", commands}}})
                .dump());
        auto r = velto({"project", "--mode", "task", "--task", "1", "--gate", "true"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path clone = run_dir() / "project";
        const std::string task = task_file("0001");
        EXPECT_NE(task.find("status: " + c.status + "\n"), std::string::npos) << task;
        EXPECT_EQ(task.find("push failed"), std::string::npos) << task;
        const auto on_velto = git.git_output(checkout, {"log", "-1", "--format=%s", "refs/heads/velto"});
        if (c.pushed.empty()) {
            EXPECT_FALSE(on_velto.status.success()) << on_velto.out;
        } else {
            EXPECT_EQ(on_velto.out, c.pushed + "\n");
        }
        if (!c.note.empty()) {
            EXPECT_NE(task.find(c.note), std::string::npos) << task;
            EXPECT_NE(task.find(clone.string()), std::string::npos) << task;
        }

        auto gc = run_velto({"gc", "--keep", "0"});
        ASSERT_EQ(gc.status, 0) << gc.out << gc.err;
        EXPECT_EQ(fs::exists(clone), !c.note.empty()) << gc.out;
        for (const std::string& commit : lines_of(made)) {
            // On a branch of the checkout, or on a ref of the clone that gc kept.
            auto on_a_ref = [&](const fs::path& repo) {
                auto refs = git.git_output(repo, {"for-each-ref", "--contains", commit});
                return (refs.status.success() && !text::is_blank(refs.out)) ||
                       git.git_output(repo, {"merge-base", "--is-ancestor", commit, "HEAD"}).status.success();
            };
            const bool in_checkout = on_a_ref(checkout);
            const bool in_clone = fs::exists(clone) && on_a_ref(clone);
            EXPECT_TRUE(in_checkout || in_clone) << commit << " lost\n" << gc.out;
        }
    }
}

// The push's lease is what the checkout's `velto` held when the run began: a commit the user adds there
// during the run is never replaced, even after the model fetched it into its clone.
TEST_F(RunLifecycle, ACommitTheUserAddsToVeltoSurvivesAFetchByTheModel) {
    git.git(checkout, {"branch", "velto", "main"});
    const std::string earlier = git.commit_file(checkout, "earlier.txt", "earlier\n", "earlier run");
    git.git(checkout, {"branch", "-f", "velto", earlier});
    git.git(checkout, {"reset", "-q", "--hard", "HEAD~1"});
    // The user's commit lands on the checkout's velto while the model works; the model then fetches.
    write_text(before_turn, fmt::format("git -C '{0}' update-ref refs/heads/velto "
                                        "$(git -C '{0}' commit-tree -p velto -m 'the user' velto^{{tree}})\n",
                                        checkout.string()));
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                   "run": ["git fetch -q origin"]}])");
    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(git.git(checkout, {"log", "-1", "--format=%s", "refs/heads/velto"}), "the user\n");
    const fs::path clone = run_dir() / "project";
    EXPECT_NE(git.rev(clone, "refs/remotes/origin/velto"), earlier);  // the fetch moved it
    auto rec = record();
    EXPECT_FALSE(rec.pushed);
    EXPECT_EQ(read_text(run_dir() / ".lease"), earlier + "\n");
    std::string log = file_or_empty(run_dir() / "log.txt");
    EXPECT_NE(log.find("push failed"), std::string::npos) << log;
}

// Two ordinary git commands of the model's point its run branch at the user's branch; the run's push still
// lands on `velto` and leaves the user's branch as it was.
TEST_F(RunLifecycle, ThePushLandsOnTheRunBranchWhateverTheModelSetUpInItsClone) {
    git.git(checkout, {"switch", "-q", "-c", "feature"});
    const std::string users = git.commit_file(checkout, "mine.txt", "mine\n", "the user's work");
    git.git(checkout, {"switch", "-q", "main"});
    set_turns(R"([{"tool_calls": [
        {"name": "Bash", "input": {"command": "git branch -u origin/feature"}},
        {"name": "Bash", "input": {"command": "git config push.default upstream"}}],
      "edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");
    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // velto's own git read the configuration velto wrote; what the model's commands set is the model's
    // again afterwards, in its clone.
    const fs::path clone = run_dir() / "project";
    EXPECT_EQ(git.git(clone, {"config", "push.default"}), "upstream\n");
    EXPECT_EQ(git.git(clone, {"config", "branch.velto.merge"}), "refs/heads/feature\n");

    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed);
    EXPECT_TRUE(rec.pushed);
    EXPECT_NE(r.out.find("1 commits pushed velto"), std::string::npos) << r.out;
    EXPECT_EQ(git.rev(checkout, "refs/heads/velto"), git.rev(clone, "refs/heads/velto"));
    EXPECT_EQ(git.rev(checkout, "refs/heads/feature"), users);
}

}  // namespace
}  // namespace velto::testing
