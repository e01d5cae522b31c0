#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "e2e/repo_fixture.h"
#include "tasks/load.h"
#include "tasks/store.h"

namespace velto::testing {
namespace {

struct SyncCommand : RepoCommands {
    fs::path seed = git.make_checkout("seed");
    fs::path origin = git.make_bare("origin.git");
    fs::path checkout;

    SyncCommand() {
        git.git(seed, {"push", "-q", origin.string(), "main"});
        checkout = git.clone(origin, "one");
    }

    std::string advance_origin(const std::string& file) const {
        auto commit = git.commit_file(seed, file, file + "\n");
        git.git(seed, {"push", "-q", origin.string(), "main"});
        return commit;
    }
};

TEST_F(SyncCommand, AFailedRepositoryIsReportedAndTheRestAreSynced) {
    register_repos({{"none", git.make_checkout("none")}, {"one", checkout}});
    auto r = velto({"sync"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "none: FAILED — no remote (add one with `velto add --remote`)\n"
              "one: up to date\n"
              "\n2 repos · 0 updated · 0 behind · 0 diverged · 1 failed\n");
    EXPECT_EQ(r.err, "error: 1 repositories could not be synced\n");
}

TEST_F(SyncCommand, BehindIsBroughtForwardAndDivergedIsLeftToThePerson) {
    register_repos({{"one", checkout}});
    auto before = git.rev(checkout, "main");
    auto after = advance_origin("new.txt");
    auto forward = velto({"sync", "one"});
    ASSERT_EQ(forward.status, 0) << forward.err;
    EXPECT_EQ(forward.out,
              fmt::format("one: {}..{}\n\n1 repos · 1 updated · 0 behind · 0 diverged · 0 failed\n",
                          before.substr(0, 8), after.substr(0, 8)));
    EXPECT_EQ(git.rev(checkout, "main"), after);
    EXPECT_TRUE(fs::exists(checkout / "new.txt"));

    git.commit_file(checkout, "mine.txt", "mine\n");
    advance_origin("theirs.txt");
    // Checked out, the fast-forward is tried there and blocked; elsewhere the branch is left alone.
    auto blocked = velto({"sync"});
    ASSERT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_EQ(blocked.out,
              "one: BEHIND 1 — fetched; you are 1 behind — commit or stash, then retry\n\n"
              "1 repos · 0 updated · 1 behind · 0 diverged · 0 failed\n");
    git.git(checkout, {"switch", "-q", "-c", "side"});
    auto diverged = velto({"sync"});
    ASSERT_EQ(diverged.status, 0) << diverged.err;
    EXPECT_EQ(diverged.out,
              "one: DIVERGED 1 ahead, 1 behind — yours to merge\n\n"
              "1 repos · 0 updated · 0 behind · 1 diverged · 0 failed\n");
}

TEST_F(SyncCommand, ARegisteredNameWithoutACheckoutStopsTheCommandThere) {
    auto later = git.clone(origin, "later");
    register_repos({{"a-one", checkout}, {"b-gone", git.path("gone")}, {"c-later", later}});
    auto before = git.rev(later, "refs/remotes/origin/main");
    advance_origin("new.txt");
    auto r = velto({"sync"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("a-one: ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "error: no such repository `b-gone` — add it with `velto add b-gone`\n");
    EXPECT_EQ(git.rev(later, "refs/remotes/origin/main"), before) << "a repository after the stop was synced";
}

TEST_F(SyncCommand, AnUnknownRepositoryStopsEverything) {
    auto r = velto({"sync", "zz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no such repository `zz` — add it with `velto add zz`\n");
}

TEST_F(SyncCommand, ABranchOrRemoteThatLooksLikeAnOptionIsNeverTakenForOne) {
    // A remote picks the name of its HEAD branch, which `add` pins as the default branch; the operator's
    // configuration names the remote. Neither may slip an option (here one that runs a command) into the
    // fetch.
    const std::string option = "--upload-pack=touch${IFS}PWNED;git-upload-pack";
    struct Case {
        std::string what;
        std::string pinned_branch;
        std::string configured_remote;
        int status;
    };
    // A configured remote like that makes operator.toml refuse to load, and sync then goes by the
    // checkout's own origin.
    for (const auto& c :
         std::vector<Case>{{"the default branch", option, "", 0}, {"the remote", "", option, 0}}) {
        SCOPED_TRACE(c.what);
        auto one = git.clone(origin, "opt-" + std::to_string(c.pinned_branch.size()));
        register_repos({{"one", one}});
        if (!c.pinned_branch.empty()) {
            git.git(origin, {"update-ref", "refs/heads/" + c.pinned_branch, "refs/heads/main"});
            git.git(one, {"config", "--local", "velto.defaultBranch", c.pinned_branch});
        }
        write_operator(c.configured_remote.empty()
                           ? std::string()
                           : fmt::format("[repos.one]\nremote = '{}'\n", c.configured_remote));
        auto r = velto({"sync", "one"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_FALSE(fs::exists(one / "PWNED")) << "git ran a command named in " << c.what;
    }
}

TEST_F(SyncCommand, NamesSharingOneCheckoutAreSyncedOneAfterTheOther) {
    // A git that fails a fetch while another fetch runs in the same repository, and takes its time, so
    // that two fetches at once cannot go unnoticed.
    auto real_git = workspace::find_on_path("git");
    ASSERT_TRUE(real_git);
    FakeBin bin;
    bin.add("git",
            fmt::format("case \"$1\" in fetch) ;; *) exec '{0}' \"$@\" ;; esac\n"
                        "mark=\"$PWD/.git/fetch-running\"\n"
                        "mkdir \"$mark\" 2>/dev/null || {{ echo 'two fetches at once' >&2; exit 1; }}\n"
                        "sleep 0.3\n"
                        "'{0}' \"$@\"; status=$?\n"
                        "rmdir \"$mark\"\n"
                        "exit $status\n",
                        real_git->string()));
    auto other = git.clone(origin, "other");
    register_repos({{"a", checkout}, {"b", checkout}, {"c", other}, {"d", checkout}, {"e", checkout}});
    // A URL that is no remote of the checkout: each sync fetches it into the program's own upstream ref.
    std::string url = "file://" + origin.string();
    std::string stanzas;
    for (auto name : {"a", "b", "c", "d", "e"})
        stanzas += fmt::format("[repos.{}]\nremote = '{}'\n", name, url);
    write_operator(stanzas);
    auto commit = advance_origin("new.txt");

    auto environment = env();
    environment["PATH"] = bin.path_value();
    auto r = run_velto({"sync"}, environment);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n5 repos · 2 updated · 0 behind · 0 diverged · 0 failed\n")) << r.out;
    EXPECT_EQ(git.rev(checkout, "main"), commit);
    EXPECT_EQ(git.rev(other, "main"), commit);
}

TEST_F(SyncCommand, AnUpToDateRepositoryAsksGitLittle) {
    // A git first on PATH that logs each call's subcommand, then runs the real one.
    auto real_git = workspace::find_on_path("git");
    ASSERT_TRUE(real_git);
    FakeBin bin;
    const auto log = bin.dir / "calls.log";
    bin.add("git", fmt::format("echo \"$1\" >> '{}'\nexec '{}' \"$@\"\n", log.string(), real_git->string()));
    register_repos({{"one", checkout}});
    auto environment = env();
    environment["PATH"] = bin.path_value();

    auto r = run_velto({"sync", "one"}, environment);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "one: up to date\n\n1 repos · 0 updated · 0 behind · 0 diverged · 0 failed\n");
    std::vector<std::string> calls;
    for (auto& line : text::split(read_text(log), '\n'))
        if (!line.empty()) calls.push_back(line);
    // The command's look at git itself, once before its first git command, is not the sync's.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "--version"), 1);
    std::erase(calls, "--version");
    const std::string listed = text::join(calls, " ");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetch"), 1) << listed;
    // Its remotes (the same read shows that it is a checkout), its default branch (the settings, then the
    // refs), the fetch, the branch's and the fetched commit, and the counts.
    EXPECT_LE(calls.size(), 6u) << listed;
}

struct MergeCommand : RepoCommands {
    fs::path checkout = git.make_checkout("proj");
    std::string work;

    MergeCommand() {
        register_repos({{"proj", checkout}});
        git.git(checkout, {"switch", "-q", "-c", "velto"});
        work = git.commit_file(checkout, "work.txt", "work\n");
        git.git(checkout, {"switch", "-q", "main"});
    }

    void file_review_task() const {
        auto task = tasks::new_task("0001", "Do the work", "");
        task.status = tasks::TaskStatus::Review;
        task.branch = "velto";
        if (auto written = tasks::write_task_file(home, "proj", task); !written)
            throw std::runtime_error(written.error().render());
    }

    std::string task_status() const {
        auto list = tasks::read_tasks(home, "proj");
        return list.tasks.empty() ? "" : std::string(to_text(list.tasks.front().status));
    }
};

TEST_F(MergeCommand, LandsTheBranchInTheCheckoutClosesItsReviewsAndDeletesIt) {
    file_review_task();
    auto before = git.rev(checkout, "main");
    auto r = velto({"merge", "proj", "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("main: {}..{}  ← velto  (your checkout was updated)\n"
                                 "it is local: `git -C {} push` sends it on\n"
                                 "task 0001: review → done\n"
                                 "deleted velto\n",
                                 before.substr(0, 8), work.substr(0, 8), checkout.string()));
    EXPECT_EQ(git.rev(checkout, "main"), work);
    EXPECT_TRUE(fs::exists(checkout / "work.txt"));
    EXPECT_EQ(task_status(), "done");
    EXPECT_EQ(git.git_output(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/velto"}).status.code,
              1);
}

TEST_F(MergeCommand, AnOlderGitMergesAllButWhatNeedsANewerOneWhichIsNamed) {
    fakes.add("git", older_git_script("2.30.2"));
    // A fast-forward in the checkout needs no newer git.
    auto r = velto({"merge", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(git.rev(checkout, "main"), work);

    // A true merge while no worktree has `main` checked out does, and says so rather than "conflicts".
    git.git(checkout, {"switch", "-q", "velto"});
    git.commit_file(checkout, "more.txt", "more\n");
    git.git(checkout, {"switch", "-q", "main"});
    const auto before = git.commit_file(checkout, "other.txt", "other\n");
    git.git(checkout, {"switch", "-q", "velto"});
    r = velto({"merge", "proj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: git 2.30 is older than 2.38, which merging `velto` into `main` without a working tree "
              "needs — update git, or merge with `main` checked out\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(git.rev(checkout, "main"), before);
}

TEST_F(MergeCommand, OutsideTheCheckoutOnlyTheRefMovesAndAnUndeletableBranchIsKept) {
    git.git(checkout, {"switch", "-q", "velto"});
    auto r = velto({"merge", "proj", "velto", "--delete"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(fmt::format(
        "main: {}..{}  ← velto  (ref moved — `git -C {} switch main` to see it)\n"
        "it is local: `git -C {} push` sends it on\n"
        "kept velto: deleting velto: git branch failed: ",
        git.rev(checkout, "HEAD~1").substr(0, 8), work.substr(0, 8), checkout.string(), checkout.string())))
        << r.out;
    EXPECT_EQ(git.rev(checkout, "main"), work);
}

TEST_F(MergeCommand, ABranchNamedLikeAnOptionIsMergedAndDeleted) {
    for (const std::string branch : {"-f", "--force"}) {
        SCOPED_TRACE(branch);
        git.git(checkout, {"update-ref", "refs/heads/" + branch, "main"});
        auto r = velto({"merge", "proj", "--delete", "--", branch});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("main already has {0}\ndeleted {0}\n", branch));
        EXPECT_EQ(git.git_output(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})
                      .status.code,
                  1);
    }
}

TEST_F(MergeCommand, AnAlreadyMergedBranchStillClosesReviews) {
    git.git(checkout, {"merge", "-q", "--ff-only", "velto"});
    file_review_task();
    auto r = velto({"merge", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main already has velto\ntask 0001: review → done\n");
}

// A reviewed task is closed as its branch landed: a reviewer who amended or rebased the run's commit (the
// run's directory still naming what it pushed) or added a commit of their own reviewed it, and the merge
// closes the task and deletes the branch.
TEST_F(MergeCommand, AReviewersAmendOrRebaseStillClosesTheTask) {
    const std::string run_id = "00000000000000e1";
    const fs::path run_dir = home / "runs" / run_id;
    const std::string base = git.rev(checkout, "main");
    write_text(run_dir / "base", base + "\n");
    write_text(run_dir / "pushed", work + "\n");
    struct Case {
        std::string what;
        std::vector<std::vector<std::string>> review;  // git commands run on velto in the checkout
    };
    const std::vector<Case> cases = {
        {"amended", {{"commit", "-q", "--amend", "-m", "reviewed"}}},
        {"rebased on a newer main",
         {{"switch", "-q", "main"},
          {"commit", "-q", "--allow-empty", "-m", "meanwhile on main"},
          {"switch", "-q", "velto"},
          {"rebase", "-q", "main"}}},
        {"a fix on top", {{"commit", "-q", "--allow-empty", "-m", "review fix"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        git.git(checkout, {"switch", "-q", "main"});
        git.git(checkout, {"reset", "-q", "--hard", base});
        git.git(checkout, {"branch", "-f", "velto", work});
        git.git(checkout, {"switch", "-q", "velto"});
        for (const auto& command : c.review) git.git(checkout, command);
        git.git(checkout, {"switch", "-q", "main"});
        const std::string reviewed = git.rev(checkout, "velto");
        ASSERT_NE(reviewed, work);
        auto task = tasks::new_task("0001", "Do the work", "");
        task.status = tasks::TaskStatus::Review;
        task.branch = "velto";
        task.run = run_id;
        ASSERT_TRUE(tasks::write_task_file(home, "proj", task));
        auto r = velto({"merge", "proj", "--delete"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("task 0001: review → done\ndeleted velto\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("stays in review"), std::string::npos) << r.out;
        EXPECT_EQ(task_status(), "done");
        EXPECT_EQ(git.rev(checkout, "main"), reviewed);
    }
}

// A reviewed task that cannot be saved as done is named with the reason, the command fails, and the branch
// stays for the merge that closes it once the task can be saved.
TEST_F(MergeCommand, ATaskThatCannotBeMovedToDoneIsNamedAndKeepsItsBranch) {
    git.git(checkout, {"merge", "-q", "--ff-only", "velto"});
    const auto task_path = home / "tasks" / "proj" / "0001-do-the-work.md";
    struct Case {
        std::vector<std::string> args;
        std::string kept;    // what the refused deletion says
        std::string again;   // the command the error offers
        std::string closed;  // the same command once the task can be saved
    };
    const std::vector<Case> cases = {
        {{"merge", "proj", "--delete"},
         "kept velto: 0001 still in review on it\n",
         "velto merge proj --delete",
         "task 0001: review → done\ndeleted velto\n"},
        {{"merge", "proj"}, "", "velto merge proj", "task 0001: review → done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.args, " "));
        git.git(checkout, {"branch", "-f", "velto", "main"});
        file_review_task();
        const auto before = read_text(task_path);
        // No file may grow past 0 bytes: every save of the task fails, as in a home that cannot be written.
        process::Command command = velto_command(c.args);
        command.args.insert(command.args.begin(),
                            {"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", command.program});
        command.program = "/bin/sh";
        auto ran = process::run(command);
        ASSERT_TRUE(ran) << ran.error().render();
        EXPECT_EQ(ran->status.code, std::optional(1));
        EXPECT_EQ(text::decode_lossy(ran->out),
                  fmt::format(
                      "main already has velto\ntask 0001: not moved to done — writing {}: File too large\n{}",
                      task_path.string(), c.kept));
        EXPECT_EQ(
            text::decode_lossy(ran->err),
            fmt::format("error: task 0001 could not be moved to done — `{}` again closes it once it can be "
                        "saved\n",
                        c.again));
        EXPECT_EQ(read_text(task_path), before);
        EXPECT_EQ(git.rev(checkout, "velto"), work);

        auto again = velto(c.args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "main already has velto\n" + c.closed);
        EXPECT_EQ(task_status(), "done");
    }
}

TEST_F(MergeCommand, RefusalsAndErrorsChangeNothing) {
    git.commit_file(checkout, "work.txt", "conflicting\n");
    file_review_task();
    auto head = git.rev(checkout, "main");
    auto conflict = velto({"merge", "proj"});
    EXPECT_EQ(conflict.status, 1);
    EXPECT_TRUE(conflict.err.starts_with("error: ")) << conflict.err;
    EXPECT_EQ(conflict.out, "");
    EXPECT_EQ(git.rev(checkout, "main"), head);
    EXPECT_EQ(task_status(), "review");

    auto missing = velto({"merge", "proj", "nope"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: no branch `nope` in ")) << missing.err;

    auto unknown = velto({"merge", "zz"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: no such repository `zz`\n");
}

}  // namespace
}  // namespace velto::testing
