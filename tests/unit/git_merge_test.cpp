/*
 * Runs merge_branch, operation_in_progress and delete_branch against real git repositories built
 * in a GitSandbox. MergeFixture gives each test a checkout on main and a branch velto at the same
 * commit. on_branch commits to either branch without leaving the current one. step_off_main moves
 * the checkout to a parking branch, so main is checked out nowhere and a merge must happen without
 * a worktree. merge_branch returns an expected-like value holding MergeAlready, MergeDone or
 * MergeRefused; it fails outright only for cases such as a missing branch. Several tests put a
 * script named git in front through a FakeBin and a PATH edit, so that git's merge fails midway,
 * then check that what the merge wrote is taken back and that a later plain merge succeeds.
 */
#include "git/merge.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

// A checkout on main with a run branch `velto`.
struct MergeFixture : ::testing::Test {
    GitSandbox sandbox;
    std::filesystem::path checkout;
    // Built from the sandbox's environment with no edits; tests that fake git copy it and append a
    // PATH edit, so this one stays usable for the plain retry.
    GitEnv env;

    void SetUp() override {
        checkout = sandbox.make_checkout("checkout");
        env = GitEnv{sandbox.env, {}};
        // velto starts at main's tip, so until a test commits on it, a merge finds it already
        // contained.
        sandbox.git(checkout, {"branch", "velto"});
    }
    // Commits content to file on branch and returns the new commit's id, then switches back to
    // whatever branch was checked out, so tests can grow either branch while the checkout stays
    // where it was. It expects HEAD to be on a branch, because symbolic-ref --quiet names nothing
    // for a detached HEAD.
    std::string on_branch(const std::string& branch, const std::string& file, const std::string& content) {
        const auto current = sandbox.git(checkout, {"symbolic-ref", "--quiet", "--short", "HEAD"});
        sandbox.git(checkout, {"switch", "--quiet", branch});
        const auto id = sandbox.commit_file(checkout, file, content, "on " + branch);
        // symbolic-ref's output ends in a newline, which is cut off before the name is used.
        sandbox.git(checkout, {"switch", "--quiet", current.substr(0, current.size() - 1)});
        return id;
    }
    // Creates and switches to parking at the current commit, leaving main checked out in no
    // worktree; merges that follow must report no worktree and leave this one alone.
    void step_off_main() { sandbox.git(checkout, {"switch", "--quiet", "-c", "parking"}); }
    // Porcelain status: an empty text means index and worktree match HEAD and no untracked file
    // exists.
    std::string status() { return sandbox.git(checkout, {"status", "--porcelain"}); }
};

TEST_F(MergeFixture, AlreadyContained) {
    const auto head = sandbox.rev(checkout, "main");
    // velto and main are one commit, so there is nothing to merge, and the result carries main's
    // current head.
    auto same = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(same) << same.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeAlready>(*same));
    EXPECT_EQ(std::get<MergeAlready>(*same).head, head);

    // The branch is an ancestor of the target: already, carrying the target's head.
    const auto newer = sandbox.commit_file(checkout, "more.txt", "more\n");
    auto ancestor = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(ancestor);
    ASSERT_TRUE(std::holds_alternative<MergeAlready>(*ancestor));
    EXPECT_EQ(std::get<MergeAlready>(*ancestor).head, newer);
}

TEST_F(MergeFixture, FastForwardWithoutWorktreeMovesOnlyTheRef) {
    const auto tip = on_branch("velto", "work.txt", "work\n");
    // main is no longer checked out, so the fast-forward can only move the ref; parking keeps the
    // old commit and its files.
    step_off_main();
    const auto base = sandbox.rev(checkout, "main");
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged));
    const auto& done = std::get<MergeDone>(*merged);
    EXPECT_EQ(done.before, base);
    EXPECT_EQ(done.after, tip);
    EXPECT_FALSE(done.worktree);
    EXPECT_EQ(sandbox.rev(checkout, "main"), tip);
    // work.txt came with the branch; its absence shows that no worktree was updated, and the empty
    // status shows parking's worktree untouched.
    EXPECT_FALSE(std::filesystem::exists(checkout / "work.txt"));
    EXPECT_EQ(status(), "");
}

TEST_F(MergeFixture, FastForwardInTheCheckoutsWorktree) {
    const auto tip = on_branch("velto", "work.txt", "work\n");
    // main is still checked out here, so the fast-forward updates this worktree and reports its
    // path.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged));
    const auto& done = std::get<MergeDone>(*merged);
    EXPECT_EQ(done.after, tip);
    ASSERT_TRUE(done.worktree);
    // Compared after canonical(), so two spellings of the same directory, through a symlink for
    // instance, still match.
    EXPECT_EQ(std::filesystem::canonical(*done.worktree), std::filesystem::canonical(checkout));
    EXPECT_EQ(testing::read_text(checkout / "work.txt"), "work\n");
}

TEST_F(MergeFixture, AFastForwardCutShortLeavesNothingThatBlocksTheNextOne) {
    on_branch("velto", "README.md", std::string(8000, 'r') + "\n");  // a tracked file the merge rewrites
    const auto tip = on_branch("velto", "new.txt", "new\n");         // a file the merge adds
    // An untracked file of the person's; it shows in status and must survive the take-back.
    testing::write_text(checkout / "mine.txt", "the person's own\n");
    // Recorded before the merge, so the take-back is required to bring status back to exactly
    // this, mine.txt included.
    const auto before = status();

    // git's merge runs where no file may grow past 1024 bytes, as on a disk that fills up meanwhile.
    std::string real_git;
    // Keeps the first executable git along PATH, in the order a shell searches it, so the script
    // can exec the real git by absolute path.
    for (const auto& dir : text::split(std::getenv("PATH"), ':'))
        if (real_git.empty() && ::access((std::filesystem::path(dir) / "git").c_str(), X_OK) == 0)
            real_git = (std::filesystem::path(dir) / "git").string();
    ASSERT_FALSE(real_git.empty());
    testing::FakeBin bin;
    // Only the merge subcommand gets the size limit. trap '' XFSZ ignores the signal, so an
    // oversize write fails with an error instead of killing git, and git exits nonzero.
    // README.md's 8001 bytes exceed the limit.
    bin.add("git",
            "if [ \"$1\" = merge ]; then trap '' XFSZ; ulimit -f 2; fi\nexec '" + real_git + "' \"$@\"\n");
    GitEnv full = env;
    // full is a copy of env with one more edit, so the retry below runs with env and no limit.
    full.edits.push_back({"PATH", bin.path_value()});

    auto cut = merge_branch(checkout, "velto", std::nullopt, full);
    ASSERT_TRUE(cut) << cut.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*cut));
    EXPECT_EQ(std::get<MergeRefused>(*cut).refusal.message, checkout.string() + " could not fast-forward");
    EXPECT_EQ(status(), before);  // what the merge half wrote is taken back; the person's file stays
    EXPECT_EQ(testing::read_text(checkout / "mine.txt"), "the person's own\n");

    // With room again, the same merge goes through.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    // If the retry is refused, the message and detail are printed to show why.
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged))
        << std::get<MergeRefused>(*merged).refusal.message << " — "
        << std::get<MergeRefused>(*merged).refusal.detail;
    EXPECT_EQ(sandbox.rev(checkout, "main"), tip);
    EXPECT_EQ(testing::read_text(checkout / "new.txt"), "new\n");
    // new.txt and the rewritten README.md are committed on main now, so only mine.txt still shows,
    // as it did before.
    EXPECT_EQ(status(), before);
}

// A git whose merge runs where no file may grow past 1024 bytes, as on a disk that fills up meanwhile;
// `after_merge` runs in the worktree once that merge has failed (a person saving a file in that moment),
// and with `status_fails` its `status` fails as it does when it cannot write the index.
GitEnv cut_short_merges(const GitEnv& env, testing::FakeBin& bin, const std::string& after_merge,
                        bool status_fails) {
    const std::string real_git = testing::real_git_path();
    // The merge runs in a subshell, so the ulimit and the trap end with it. Its exit code is kept
    // in said, after_merge runs (or the no-op : when it is empty), and the script exits with git's
    // code, so merge_branch still sees the merge fail.
    std::string script = "if [ \"$1\" = merge ]; then\n  (trap '' XFSZ; ulimit -f 2; exec '" + real_git +
                         "' \"$@\")\n  said=$?\n  " + (after_merge.empty() ? ":" : after_merge) +
                         "\n  exit $said\nfi\n";
    // From then on every status call prints git's index-write message and exits 128 before the
    // real git is reached.
    if (status_fails)
        script += "[ \"$1\" = status ] && { echo 'fatal: unable to write new index file' >&2; exit 128; }\n";
    // Every other call goes straight to the real git with its arguments unchanged.
    script += "exec '" + real_git + "' \"$@\"\n";
    bin.add("git", script);
    // The PATH edit goes on a copy, so the caller's env is left as it was.
    GitEnv full = env;
    full.edits.push_back({"PATH", bin.path_value()});
    return full;
}

TEST_F(MergeFixture, AFastForwardCutShortIsTakenBackWhenGitStatusCannotRun) {
    on_branch("velto", "README.md", std::string(8000, 'r') + "\n");
    const auto tip = on_branch("velto", "new.txt", "new\n");
    const auto before = status();
    testing::FakeBin bin;
    // Only merge_branch's calls go through this GitEnv; the test's own status() runs through the
    // sandbox, so it still works for the checks.
    auto cut = merge_branch(checkout, "velto", std::nullopt, cut_short_merges(env, bin, "", true));
    ASSERT_TRUE(cut) << cut.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*cut));
    // The take-back could not rely on git status, yet status must read as it did before.
    EXPECT_EQ(status(), before) << std::get<MergeRefused>(*cut).refusal.detail;
    // new.txt, which the half-done merge could have written, must be gone.
    EXPECT_FALSE(std::filesystem::exists(checkout / "new.txt"));

    // With the plain env the same merge succeeds, so nothing left by the failed attempt blocks it.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged)) << std::get<MergeRefused>(*merged).refusal.detail;
    EXPECT_EQ(sandbox.rev(checkout, "main"), tip);
}

TEST_F(MergeFixture, ASaveWhileAFastForwardFailsIsKeptAndNamed) {
    on_branch("velto", "README.md", std::string(8000, 'r') + "\n");
    on_branch("velto", "notes.txt", "the branch's notes\n");
    // Three branch commits: README.md grown past the size limit, and notes.txt and new.txt added.
    on_branch("velto", "new.txt", "new\n");
    // Saved after the merge failed: a file the branch changes and one it adds get texts of the person's.
    testing::FakeBin bin;
    // The after_merge text overwrites README.md and writes notes.txt in the worktree after git's
    // merge failed and before merge_branch takes it back.
    auto cut = merge_branch(
        checkout, "velto", std::nullopt,
        cut_short_merges(env, bin, "printf 'saved meanwhile\\n' > README.md; printf 'the person' > notes.txt",
                         false));
    ASSERT_TRUE(cut) << cut.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*cut));
    const auto& detail = std::get<MergeRefused>(*cut).refusal.detail;
    // Both saved texts stay, because they differ from what the branch would have written there.
    EXPECT_EQ(testing::read_text(checkout / "README.md"), "saved meanwhile\n");
    EXPECT_EQ(testing::read_text(checkout / "notes.txt"), "the person");
    // The kept files are named together, README.md then notes.txt, in one clause of the detail
    // with the checkout's path.
    EXPECT_NE(detail.find("; README.md, notes.txt changed in " + checkout.string() +
                          " while the merge ran, not to the branch's content: left as it is"),
              std::string::npos)
        << detail;
    // What the merge wrote is still taken back.
    EXPECT_FALSE(std::filesystem::exists(checkout / "new.txt")) << detail;
}

TEST_F(MergeFixture, TheTakeBackFreesTheRoomOfAddedFilesBeforeItWritesBack) {
    on_branch("velto", "README.md", std::string(8000, 'r') + "\n");  // sorted before the added file
    on_branch("velto", "new.txt", "new\n");
    // main's README.md as git stores it; the take-back must put exactly this text back.
    const auto readme = sandbox.git(checkout, {"show", "main:README.md"});
    const auto before = status();
    // The disk is full: a write-back fails for want of room for as long as the added file holds it.
    std::vector<std::string> written;
    // Stands in for the take-back's writes. It records each path relative to the checkout, refuses
    // every write while new.txt exists, and otherwise writes atomically.
    FileWriter full_disk = [&](const std::filesystem::path& path, std::string_view content, unsigned mode) {
        written.push_back(std::filesystem::relative(path, checkout).string());
        if (std::filesystem::exists(checkout / "new.txt"))
            return Status(fail("writing {}: No space left on device", path.string()));
        return files::write_file_atomic(path, content, mode);
    };
    testing::FakeBin bin;
    auto cut =
        merge_branch(checkout, "velto", std::nullopt, cut_short_merges(env, bin, "", false), full_disk);
    ASSERT_TRUE(cut) << cut.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*cut));
    const auto& detail = std::get<MergeRefused>(*cut).refusal.detail;
    EXPECT_EQ(detail.find("half-written"), std::string::npos) << detail;
    // Exactly one write, README.md. Because new.txt was removed before it, the first write-back
    // already succeeds; writing README.md first, as name order would, would hit the full disk.
    EXPECT_EQ(written, std::vector<std::string>{"README.md"});
    EXPECT_FALSE(std::filesystem::exists(checkout / "new.txt"));
    EXPECT_EQ(testing::read_text(checkout / "README.md"), readme);
    EXPECT_EQ(status(), before);
}

TEST_F(MergeFixture, AChangeMadeBeforeTheMergeIsNeverTakenBack) {
    // The person's change from before the merge, which makes git refuse, stays even when it reads like the
    // start of the branch's content.
    on_branch("velto", "README.md", "# checkout\nmore of it\n");
    // An uncommitted edit made before the merge. git will not fast-forward over a local change to
    // a file the merge rewrites, so merge_branch gets a refusal.
    testing::write_text(checkout / "README.md", "# check");
    auto refused = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(refused) << refused.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*refused));
    EXPECT_EQ(testing::read_text(checkout / "README.md"), "# check");
    // Nor is the edit reported as a change made while the merge ran.
    EXPECT_EQ(std::get<MergeRefused>(*refused).refusal.detail.find("left as it is"), std::string::npos);
}

TEST_F(MergeFixture, TrueMergeInTheObjectDatabase) {
    const auto tip = on_branch("velto", "work.txt", "work\n");
    // main gains a commit of its own, so velto is no longer simply ahead and a merge commit is
    // needed.
    const auto base = on_branch("main", "other.txt", "other\n");
    // parking is created at base and stays there.
    step_off_main();
    const auto before_status = status();

    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged));
    const auto& done = std::get<MergeDone>(*merged);
    EXPECT_EQ(done.before, base);
    EXPECT_FALSE(done.worktree);
    EXPECT_EQ(sandbox.rev(checkout, "main"), done.after);
    // %P prints the parents space-separated: main's old tip first, then velto's tip.
    EXPECT_EQ(sandbox.git(checkout, {"log", "-1", "--format=%P", "main"}), base + " " + tip + "\n");
    EXPECT_EQ(sandbox.git(checkout, {"log", "-1", "--format=%B", "main"}), "Merge branch 'velto'\n\n");
    // The merged tree holds main's other.txt and velto's work.txt beside README.md.
    EXPECT_EQ(sandbox.git(checkout, {"ls-tree", "--name-only", "main"}), "README.md\nother.txt\nwork.txt\n");
    // No working tree changed.
    EXPECT_EQ(status(), before_status);
    EXPECT_FALSE(std::filesystem::exists(checkout / "work.txt"));
    // HEAD is parking, still at base.
    EXPECT_EQ(sandbox.rev(checkout, "HEAD"), base);
}

TEST_F(MergeFixture, ConflictInTheObjectDatabaseCarriesGitsReport) {
    on_branch("velto", "README.md", "theirs\n");
    // Both sides rewrite README.md differently, so merge-tree reports a content conflict.
    const auto base = on_branch("main", "README.md", "ours\n");
    step_off_main();
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    const auto& refusal = std::get<MergeRefused>(*merged).refusal;
    EXPECT_EQ(refusal.message, "merging `velto` into `main` conflicts");
    // The detail starts with this prefix, followed by git's own report, which names the conflicted
    // file.
    EXPECT_TRUE(refusal.detail.starts_with("git merge-tree failed: ")) << refusal.detail;
    EXPECT_NE(refusal.detail.find("CONFLICT (content): Merge conflict in README.md"), std::string::npos)
        << refusal.detail;
    // main keeps its own tip.
    EXPECT_EQ(sandbox.rev(checkout, "main"), base);
}

TEST_F(MergeFixture, MissingTargetIsAConflictRefusal) {
    on_branch("velto", "work.txt", "work\n");
    // release names no branch; merge_branch answers with the same conflicts refusal it gives for a
    // real conflict, not with an error.
    auto merged = merge_branch(checkout, "velto", std::string_view("release"), env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    const auto& refusal = std::get<MergeRefused>(*merged).refusal;
    EXPECT_EQ(refusal.message, "merging `velto` into `release` conflicts");
    EXPECT_TRUE(refusal.detail.starts_with("git merge-tree failed: ")) << refusal.detail;
    // git's report after the prefix is not empty.
    EXPECT_GT(refusal.detail.size(), std::string("git merge-tree failed: ").size());
}

TEST_F(MergeFixture, MissingBranchIsAnError) {
    // An unknown source branch, unlike an unknown target, is an error; its text names the branch
    // and the checkout.
    auto merged = merge_branch(checkout, "nope", std::nullopt, env);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().render(), "no branch `nope` in " + checkout.string());
}

TEST_F(MergeFixture, OperationInProgressRefusesATrueMerge) {
    on_branch("velto", "work.txt", "work\n");
    // Diverged branches with main checked out: without the marker this would be a true merge in
    // the worktree.
    const auto base = on_branch("main", "other.txt", "other\n");
    // An empty rebase-merge directory in the git directory is enough to mark a rebase under way.
    std::filesystem::create_directories(checkout / ".git" / "rebase-merge");
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    EXPECT_EQ(std::get<MergeRefused>(*merged).refusal,
              (Refusal{checkout.string() + " has a rebase in progress", "finish or abort it first"}));
    // main does not move.
    EXPECT_EQ(sandbox.rev(checkout, "main"), base);
}

TEST_F(MergeFixture, OperationTable) {
    using Found = std::optional<std::string>;
    // value() requires the call to succeed; a clean checkout reports no operation.
    EXPECT_EQ(operation_in_progress(checkout, env).value(), Found());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"BISECT_LOG", "a bisect"},  {"rebase-apply", "a rebase"},          {"rebase-merge", "a rebase"},
        {"REVERT_HEAD", "a revert"}, {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"MERGE_HEAD", "a merge"},
    };
    // Added from the last of the table to the first: each time the newest entry decides.
    for (const auto& [file, description] : files) {
        // A plain file stands for every marker here, the rebase directories included, so the
        // lookup goes by existence alone. Earlier markers stay: on the fourth pass BISECT_LOG,
        // rebase-apply and rebase-merge already exist, and REVERT_HEAD still yields a revert.
        testing::write_text(checkout / ".git" / file, "x\n");
        EXPECT_EQ(operation_in_progress(checkout, env).value(), Found(description)) << file;
    }
}

// Where git cannot name the git directory, nothing is taken as "no operation in progress", and a git
// older than absolute path formats still finds the operation under way.
TEST_F(MergeFixture, AnOperationNobodyCouldLookForStopsTheMerge) {
    // A path that holds no repository gives an error, not an empty answer.
    auto nowhere = operation_in_progress(sandbox.path("nowhere"), env);
    EXPECT_FALSE(nowhere) << "answered " << nowhere->value_or("none");

    testing::FakeBin old;
    // old_env points PATH at the fake git for the older version named in the comment above.
    old.add("git", testing::pre_path_format_git_script("2.30.2"));
    GitEnv old_env = env;
    old_env.edits.push_back({"PATH", old.path_value()});
    const auto tip = on_branch("velto", "work.txt", "work\n");
    const auto base = sandbox.rev(checkout, "main");
    // A rebase marker in a checkout where main is checked out and velto is ahead, so a
    // fast-forward is what would otherwise run.
    std::filesystem::create_directories(checkout / ".git" / "rebase-merge");
    EXPECT_EQ(operation_in_progress(checkout, old_env).value(), std::optional<std::string>("a rebase"));
    auto merged = merge_branch(checkout, "velto", std::nullopt, old_env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    EXPECT_EQ(std::get<MergeRefused>(*merged).refusal,
              (Refusal{checkout.string() + " has a rebase in progress", "finish or abort it first"}));
    EXPECT_EQ(sandbox.rev(checkout, "main"), base);
    // base and tip differ, so an unchanged main shows the fast-forward did not run.
    EXPECT_NE(base, tip);
}

TEST_F(MergeFixture, ConflictInTheWorktreeIsAbortedAndRefused) {
    on_branch("velto", "README.md", "theirs\n");
    const auto base = on_branch("main", "README.md", "ours\n");
    // main is checked out here, so the merge runs in the worktree and conflicts there.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    const auto& refusal = std::get<MergeRefused>(*merged).refusal;
    // A worktree conflict is refused as needing a human, while the object-database path says it
    // conflicts.
    EXPECT_EQ(refusal.message, "merging `velto` into `main` needs a human");
    EXPECT_NE(refusal.detail.find("CONFLICT"), std::string::npos) << refusal.detail;
    EXPECT_EQ(sandbox.rev(checkout, "main"), base);
    // The merge was aborted: no MERGE_HEAD, a clean status and main's own README.md.
    EXPECT_FALSE(std::filesystem::exists(checkout / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(status(), "");
    EXPECT_EQ(testing::read_text(checkout / "README.md"), "ours\n");
}

TEST_F(MergeFixture, TrueMergeInTheWorktree) {
    const auto tip = on_branch("velto", "work.txt", "work\n");
    const auto base = on_branch("main", "other.txt", "other\n");
    // main is checked out, so the merge commit is made in the worktree and brings work.txt into
    // it.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeDone>(*merged));
    const auto& done = std::get<MergeDone>(*merged);
    EXPECT_EQ(done.before, base);
    EXPECT_EQ(done.after, sandbox.rev(checkout, "main"));
    ASSERT_TRUE(done.worktree);
    EXPECT_EQ(testing::read_text(checkout / "work.txt"), "work\n");
    // Parents: main's old tip first, then velto's.
    EXPECT_EQ(sandbox.git(checkout, {"log", "-1", "--format=%P", "main"}), base + " " + tip + "\n");
}

TEST_F(MergeFixture, PersonsOwnMergeInALinkedWorktreeIsLeftAlone) {
    // The person has main checked out in a linked worktree and is in the middle of their own merge.
    on_branch("velto", "work.txt", "work\n");
    // theirs starts at main's tip and then gets its own README.md, which conflicts with main's.
    sandbox.git(checkout, {"branch", "theirs"});
    on_branch("theirs", "README.md", "their edit\n");
    on_branch("main", "README.md", "main edit\n");
    // main must be free before a second worktree can check it out.
    step_off_main();
    const auto linked = sandbox.path("linked");
    sandbox.git(checkout, {"worktree", "add", "--quiet", linked.string(), "main"});
    // The person's merge in the linked worktree conflicts and stops, leaving MERGE_HEAD in place.
    auto theirs = sandbox.git_output(linked, {"merge", "--quiet", "theirs"});
    ASSERT_FALSE(theirs.status.success());
    // MERGE_HEAD lives in the linked worktree's own git directory, which rev-parse names; the
    // trailing newline is cut off.
    const auto merge_head_path =
        sandbox.git(linked, {"rev-parse", "--path-format=absolute", "--git-path", "MERGE_HEAD"});
    const std::filesystem::path merge_head(merge_head_path.substr(0, merge_head_path.size() - 1));
    ASSERT_TRUE(std::filesystem::exists(merge_head));
    const auto their_merge = testing::read_text(merge_head);
    const auto base = sandbox.rev(checkout, "main");

    // velto is ahead of main, yet the merge under way where main is checked out blocks this one,
    // even though that worktree is not the checkout passed in.
    auto merged = merge_branch(checkout, "velto", std::nullopt, env);
    ASSERT_TRUE(merged) << merged.error().render();
    ASSERT_TRUE(std::holds_alternative<MergeRefused>(*merged));
    const auto& refusal = std::get<MergeRefused>(*merged).refusal;
    EXPECT_TRUE(refusal.message.ends_with(" has a merge in progress")) << refusal.message;
    EXPECT_EQ(refusal.detail, "finish or abort it first");
    // Their merge is still there, untouched.
    ASSERT_TRUE(std::filesystem::exists(merge_head));
    EXPECT_EQ(testing::read_text(merge_head), their_merge);
    // The conflict markers git wrote into README.md are still there.
    EXPECT_NE(testing::read_text(linked / "README.md").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(sandbox.rev(checkout, "main"), base);
}

TEST_F(MergeFixture, DeleteBranch) {
    on_branch("velto", "work.txt", "work\n");
    // velto carries work.txt, which main lacks, and deleting it still succeeds.
    ASSERT_TRUE(delete_branch(checkout, "velto", env));
    EXPECT_FALSE(sandbox.git_output(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/velto"})
                     .status.success());
    // A second deletion fails, and the first entry of the error chain names the step.
    auto again = delete_branch(checkout, "velto", env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain.front(), "deleting velto");
}

}  // namespace
}  // namespace velto::git
