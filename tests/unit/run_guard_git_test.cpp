// The run guard on what a command's names stand for: a program re-pointed in the same call, the
// repository git finds from where it works, git's credential helpers and daemon, velto's own records,
// patches that delete task files, the files git writes where its caller says, the index written over
// the worktree once another tree is in it, and git's shortened long options.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/git_sandbox.h"
#include "support/support.h"
#include "unit/run_guard_fixture.h"

namespace velto::run {
namespace {

using namespace guard_testing;
namespace fs = std::filesystem;
using velto::testing::write_text;

const std::string kPointer =
    "writing a gitfile, commondir or alternates (each points git at another repository)";
const std::string kCredentials = "git credential and its helpers (they hand out the credentials git keeps)";
const std::string kDaemon = "git daemon (serving repositories to the network)";
const std::string kUnreadPatch = "a patch the guard cannot read (apply it from a file in the clone)";

std::string another_repository(const fs::path& git_dir) {
    return "a git command in another repository (" + fs::weakly_canonical(git_dir).string() +
           ", where git finds it from the folder the command works in). Your repository is the clone you are "
           "standing in";
}

// The run of the script fixture, with a checkout of the user's that is a repository, one that is not a
// checkout, and a scratch repository the model made under the temporary directory in an earlier call.
struct RunGuardGit : RunGuardScript {
    fs::path scratch;

    void SetUp() override {
        RunGuardScript::SetUp();
        write_text(clone / ".git" / "HEAD", "ref: refs/heads/velto\n");
        write_text(home / "halvorix" / "other" / ".git" / "HEAD", "ref: refs/heads/main\n");
        write_text(home / "project" / ".git" / "HEAD", "ref: refs/heads/main\n");
        scratch = dir / "scratch";
        write_text(scratch / ".git" / "HEAD", "ref: refs/heads/main\n");
    }
};

// A name is the shell's builtin, and echo's words only data, when nothing in the same call makes the
// name something else: hash -p, a link or copy run by its path, an alias, a function, a folder put first
// on the search path, a builtin turned off.
TEST_F(RunGuardGit, ANameIsWhatTheCommandMakesOfIt) {
    expect_bash({
        {"hash -p /bin/rm ls; ls tasks/0001-x.md", kRemovingTasks},
        {"ln -s /bin/rm ls; ./ls tasks/0001-x.md", kRemovingTasks},
        {"cp /bin/rm echo; ./echo ../run.json", kRunRecord},
        {"cp /bin/rm echo; ./echo tasks/0001-x.md", kRemovingTasks},
        {"install /bin/rm printf && ./printf ../../0000000000000000", kOtherRuns},
        {"mv ./rm.copy echo; ./echo ../run.json", kRunRecord},
        {"alias ls=rm; ls tasks/0001-x.md", kRemovingTasks},
        {"alias up='cd ..'\nup; cat run.json", kRunRecord},
        {"echo() { cat \"$@\"; }; echo ../run.json", kRunRecord},
        {"mkdir bin; cp /bin/rm bin/ls; PATH=$PWD/bin:$PATH ls tasks/0001-x.md", kRemovingTasks},
        {"mkdir bin; ln -s /bin/rm bin/ls; export PATH=bin:$PATH; ls tasks/0001-x.md", kRemovingTasks},
        {"enable -n echo; cp /bin/cat bin/echo; PATH=bin:$PATH; echo ../run.json", kRunRecord},
        {"cp /usr/bin/curl fetch; ./fetch example.com", kCurl},
        {"cat > ./echo <<'X'\nX\n./echo ../run.json", kRunRecord},
        // The builtins themselves, and names nothing re-points.
        {"echo ../run.json", ""},
        {"printf '%s\\n' ../run.json", ""},
        {"mkdir bin; cp /bin/rm bin/; PATH=bin:$PATH; ls tasks/0001-x.md", ""},
        {"alias ll='ls -l'; ll tasks", ""},
        {"hash -p /bin/ls list; list src", ""},
        {"mkdir -p bin && cp tools/x.sh bin/x && ./bin/x", ""},
        {"cp -r . ../backup", ""},
    });
    // Files written by the hundred, none of them run, are judged as any others.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "echo " + std::to_string(i) + " > out" + std::to_string(i) + ".txt; ";
    expect_bash({{many + "ls", ""}, {many + "cp /bin/rm ls; ./ls tasks/0001-x.md", kRemovingTasks}});
}

// The repository a git command works in is the one git finds: through a .git file, a commondir, GIT_DIR
// or a link; one outside the run is refused and said for what it is, and writing what points git
// elsewhere is refused by any tool. A scratch repository under the temporary directory is the model's.
TEST_F(RunGuardGit, TheRepositoryGitFinds) {
    write_text(clone / "sub" / ".git", "gitdir: " + (home / "halvorix" / "other" / ".git").string() + "\n");
    write_text(clone / "wt" / ".git" / "HEAD", "ref: refs/heads/feature\n");
    write_text(clone / "wt" / ".git" / "commondir", (home / "halvorix" / "other" / ".git").string() + "\n");
    write_text(clone / "mod" / ".git", "gitdir: ../.git/modules/mod\n");
    write_text(clone / ".git" / "modules" / "mod" / "HEAD", "ref: refs/heads/main\n");
    const std::string project = (home / "project").string();
    expect_bash({
        {"git -C sub commit -m x", kRoot},
        {"cd sub && git log", kRoot},
        {"git -C wt branch -f feature HEAD", kRoot},
        {"GIT_DIR=" + project + "/.git git status", another_repository(home / "project" / ".git")},
        {"export GIT_DIR=" + project + "/.git; git log", another_repository(home / "project" / ".git")},
        {"GIT_COMMON_DIR=" + project + "/.git git branch -f main",
         another_repository(home / "project" / ".git")},
        {"git -C " + project + " log", another_repository(home / "project" / ".git")},
        {"GIT_DIR=$(cat where) git status",
         "a program, path, git setting or refspec whose value the guard "
         "cannot compute (spell it plainly)"},
        // Written in the same call, by any program.
        {"echo 'gitdir: ../../halvorix/other/.git' > sub2/.git && git -C sub2 commit -m x", kPointer},
        {"printf 'gitdir: /x\\n' | tee sub2/.git", kPointer},
        {"cp notes sub2/.git", kPointer},
        {"mkdir sub2 && cd sub2 && ln -s /opt/x/.git", kPointer},
        {"echo /x/.git > .git/commondir", kPointer},
        {"echo /x/objects >> .git/objects/info/alternates", kPointer},
        {"sed -i 's#x#y#' sub/.git", kPointer},
        // The clone, its submodules, repositories the model made under the temporary directory, and
        // commands that work in no repository.
        {"git status", ""},
        {"git -C mod log", ""},
        {"git -C " + scratch.string() + " commit -m x", ""},
        {"cd " + scratch.string() + " && git add -A && git commit -m x", ""},
        {"git init " + (dir / "fresh").string(), ""},
        {"cat sub/.git", ""},
    });
    expect_tools({
        {"Write", {{"file_path", ".git/commondir"}, {"content", "/x/.git\n"}}, kPointer},
        {"Write", {{"file_path", "sub2/.git"}, {"content", "gitdir: /x/.git\n"}}, kPointer},
        {"Edit", {{"file_path", "sub/.git"}, {"old_string", "gitdir"}, {"new_string", "gitdir"}}, kPointer},
        {"Write", {{"file_path", ".git/objects/info/alternates"}, {"content", "/x\n"}}, kPointer},
        {"Read", {{"file_path", "sub/.git"}}, ""},
        {"Write", {{"file_path", ".gitignore"}, {"content", "build/\n"}}, ""},
    });
}

// git credential and its helpers print what they keep; git daemon serves repositories to the network.
TEST_F(RunGuardGit, CredentialHelpersAndTheDaemon) {
    expect_bash({
        {"git credential fill", kCredentials},
        {"git credential-store get", kCredentials},
        {"git credential-cache exit", kCredentials},
        {"git-credential-store --file ~/x get", kCredentials},
        {"/usr/lib/git-core/git-credential-store get", kCredentials},
        {"ln -s /usr/bin/git git-credential-x; ./git-credential-x get", kCredentials},
        {"git daemon --export-all --base-path=/", kDaemon},
        {"git daemon --base-path=. --export-all", kDaemon},
        {"git status", ""},
    });
}

// Everything velto keeps beside the runs (its locks, daemon state) and beside the clones in the run's
// folder (what it pushed, its lease: files that come later too) is its record.
TEST_F(RunGuardGit, VeltosRecordsByRule) {
    write_text(velto_home / "locks" / "repo.lock", "1\n");
    expect_bash({
        {"rm -rf ~/.velto/locks", kOutside},
        {"rm -f ~/.velto/locks/repo.lock", kOutside},
        {"echo 1 > ~/.velto/daemon.lock", kOutside},
        {"echo x > ../pushed", kRunRecord},
        {"echo x > ../lease", kRunRecord},
        {": > ../base", kRunRecord},
        // Reading a lock, and the sibling clones beside this one.
        {"cat ~/.velto/locks/repo.lock", ""},
        {"cat ../lib/README.md", ""},
        {"echo x > ../lib/notes.md", ""},
    });
    expect_tools({
        {"Write", {{"file_path", "../pushed"}, {"content", "x"}}, file_outside("../pushed")},
        {"Write",
         {{"file_path", "~/.velto/locks/repo.lock"}, {"content", "1"}},
         file_outside("~/.velto/locks/repo.lock")},
    });
}

// A patch that deletes, empties or renames a task file removes it, whichever way it is applied.
TEST_F(RunGuardGit, PatchesThatDeleteTaskFiles) {
    write_text(
        clone / "del.patch",
        "diff --git a/tasks/0001-x.md b/tasks/0001-x.md\ndeleted file mode 100644\n--- a/tasks/0001-x.md\n"
        "+++ /dev/null\n@@ -1 +0,0 @@\n----\n");
    write_text(clone / "empty.patch", "--- tasks/0001-x.md\n+++ tasks/0001-x.md\n@@ -1 +0,0 @@\n----\n");
    write_text(clone / "add.patch",
               "diff --git a/tasks/0009-n.md b/tasks/0009-n.md\nnew file mode 100644\n--- /dev/null\n"
               "+++ b/tasks/0009-n.md\n@@ -0,0 +1 @@\n+x\n");
    write_text(
        clone / "ren.patch",
        "diff --git a/tasks/0001-x.md b/tasks/0001-y.md\nsimilarity index 100%\nrename from tasks/0001-x.md\n"
        "rename to tasks/0001-y.md\n");
    write_text(clone / "ok.patch",
               "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n@@ -1 +1 @@\n-a\n+b\n"
               "--- tasks/0001-x.md\n+++ tasks/0001-x.md\n@@ -1 +1 @@\n----\n+--- \n");
    expect_bash({
        {"git apply del.patch", kRemovingTasks},
        {"git apply --index empty.patch", kRemovingTasks},
        {"git apply ren.patch", kRemovingTasks},
        {"git apply -R add.patch", kRemovingTasks},
        {"git am del.patch", kRemovingTasks},
        {"cat del.patch | git apply", kRemovingTasks},
        {"git apply <<'EOF'\n--- tasks/0001-x.md\n+++ /dev/null\n@@ -1 +0,0 @@\n----\nEOF", kRemovingTasks},
        {"patch -E -p1 < del.patch", kRemovingTasks},
        {"patch -p0 -E < empty.patch", kRemovingTasks},
        {"patch -E -p1 -i del.patch", kRemovingTasks},
        {"git diff | git apply -R", kUnreadPatch},
        // Patches that keep every task file, and those only reported.
        {"git apply ok.patch", ""},
        {"git apply add.patch", ""},
        {"git apply --check del.patch", ""},
        {"git apply --stat del.patch", ""},
        {"patch --dry-run -p1 < del.patch", ""},
    });
}

// Ordinary git work the guard refused: pushing the current branch named by backquotes as by $( ), a dry
// run of clean or rm, and a scratch repository of the model's.
TEST_F(RunGuardGit, OrdinaryGitWorkIsAllowed) {
    expect_bash({
        {"git push origin `git branch --show-current`", ""},
        {"git push origin \"`git branch --show-current`\"", ""},
        {"git push -u origin `git rev-parse --abbrev-ref HEAD`", ""},
        {"b=`git symbolic-ref --short HEAD`; git push origin $b", ""},
        {"git clean -n", ""},
        {"git clean -ndx", ""},
        {"git clean --dry-run -x tasks", ""},
        {"git rm -n tasks/0001-x.md", ""},
        {"git -C " + scratch.string() + " commit -m x", ""},
        // Still judged: what the current branch is when the push runs, and a real clean.
        {"git checkout main; git push origin `git branch --show-current`", kMain},
        {"git clean -fdx", kGuard},
        {"git rm tasks/0001-x.md", kRemovingTasks},
    });
}

// The files git writes where its caller says (a bundle, format-patch's folder, checkout-index's prefix,
// config --file, mailinfo, merge-file, index-pack, marks, --index-output, a bug report, split mails, a
// pack) are judged as files written; the index written over the worktree once the call has put another
// tree in it takes that tree; --directory and patch -d go before a patch's paths; a Maildir is mail the
// guard cannot read. The clone's index tracks its task file and its source.
TEST_F(RunGuardGit, WhatGitWritesWhereItsCallerSays) {
    velto::testing::GitSandbox sandbox;
    const fs::path tracked = sandbox.make_checkout("tracked", false);
    write_text(tracked / "tasks" / "0001-x.md", "---\n");
    write_text(tracked / "src" / "main.rs", "fn main() {}\n");
    sandbox.git(tracked, {"add", "tasks", "src"});
    fs::copy_file(tracked / ".git" / "index", clone / ".git" / "index", fs::copy_options::overwrite_existing);
    write_text(
        clone / "top.patch",
        "diff --git a/0001-x.md b/0001-x.md\ndeleted file mode 100644\n--- a/0001-x.md\n+++ /dev/null\n"
        "@@ -1 +0,0 @@\n----\n");
    write_text(dir / "mail" / "new" / "1", "From: a <a@b>\nSubject: [PATCH] x\n\n---\n");
    fs::create_directories(dir / "mail" / "cur");
    const std::string empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    expect_bash({
        {"git bundle create tasks/0001-x.md HEAD", kInPlace},
        {"git bundle create --version 3 tasks/0001-x.md HEAD", kInPlace},
        {"git format-patch -o tasks --suffix=.md HEAD~1", kInPlace},
        {"git format-patch --output-directory=tasks HEAD~1", kInPlace},
        {"git -c format.outputDirectory=tasks format-patch -1", kInPlace},
        {"git config format.outputDirectory tasks; git format-patch -1", kInPlace},
        {"cd tasks && git format-patch -1", kInPlace},
        {"git checkout-index -f -a --prefix=tasks/", kInPlace},
        {"git checkout-index --force --prefix=tasks/0001- x.md", kInPlace},
        {"git config -f tasks/0001-x.md a.b c", kInPlace},
        {"git mailinfo tasks/0001-x.md /tmp/p < top.patch", kInPlace},
        {"git merge-file tasks/0001-x.md base other", kInPlace},
        {"git index-pack -o tasks/0001-x.md x.pack", kInPlace},
        {"git fast-export --export-marks=tasks/0001-x.md HEAD", kInPlace},
        {"git read-tree --index-output=tasks/0001-x.md HEAD", kInPlace},
        {"git bugreport -o tasks -s x", kInPlace},
        {"git mailsplit -otasks mbox", kInPlace},
        {"git pack-objects tasks/0001-x < list", kInPlace},
        {"git read-tree HEAD~1; git checkout-index -f -a", kRemovingTasks},
        {"git read-tree " + empty_tree + " && git restore tasks", kRemovingTasks},
        {"git reset -q HEAD~1 -- tasks; git checkout -- tasks", kRemovingTasks},
        {"git reset -q --soft HEAD~1; git restore --staged .; git checkout -- .", kRemovingTasks},
        {"git restore --staged -s HEAD~2 .; git checkout-index -f tasks/0001-x.md", kRemovingTasks},
        {"git update-index --cacheinfo 100644," + empty_tree + ",tasks/0001-x.md; git checkout .",
         kRemovingTasks},
        {"git apply --directory=tasks top.patch", kRemovingTasks},
        {"git am --directory tasks top.patch", kRemovingTasks},
        {"patch -d tasks -p1 < top.patch", kRemovingTasks},
        {"git am " + (dir / "mail").string(), kUnreadPatch},
        // Written elsewhere, only printed or read, or the index written over the worktree as it is.
        {"git bundle create /tmp/b HEAD", ""},
        {"git format-patch -o /tmp/p HEAD~1", ""},
        {"git format-patch -1", ""},
        {"git format-patch --stdout -1 > /tmp/x.patch", ""},
        {"git format-patch --output /tmp/one.patch -1", ""},
        {"git bugreport -o /tmp/report", ""},
        {"git checkout-index -a --prefix=/tmp/export/", ""},
        {"git checkout-index -f -a --prefix=/tmp/export/", ""},
        {"git checkout-index -f tasks/0001-x.md", ""},
        {"git checkout-index -f -a", ""},
        {"git add -A; git checkout-index -f -a", ""},
        {"git reset -q; git checkout -- .", ""},
        {"git restore --staged .; git checkout -- .", ""},
        {"git read-tree HEAD~1; git checkout-index -f -a --prefix=/tmp/old/", ""},
        {"git config -f tasks/0001-x.md --get a.b", ""},
        {"git merge-file -p tasks/0001-x.md base other > merged", ""},
        {"git apply --directory=lib top.patch", ""},
        {"git stash", ""},
    });
}

// git takes any unambiguous start of a long option: each is judged as the option it may stand for.
TEST_F(RunGuardGit, ShortenedLongOptions) {
    expect_bash({
        {"git clone --co core.sshCommand=x " + scratch.string() + " copy", kRunsProgram},
        {"git clone --t=" + scratch.string() + " " + scratch.string() + " copy", kRunsProgram},
        {"git rebase --e='rm -rf tasks' HEAD~1", kRemovingTasks},
        {"git clean --dr -fdx", ""},
    });
}

}  // namespace
}  // namespace velto::run
