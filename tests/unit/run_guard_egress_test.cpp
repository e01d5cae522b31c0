// The run guard on the task files git and links reach, and on leaving the machine or the run: git
// commands that take the worktree from another tree, git's --output, links made in the call, commands
// that write nothing redirected onto a task file, git to a URL, /dev/tcp and /dev/udp, BASH_ENV and ENV,
// sed's e and awk's system(), a coprocess fed its commands, a worktree outside the clone, and the shells'
// and readline's start-up files.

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

const std::string kUncomputed =
    "a program, path, git setting or refspec whose value the guard cannot compute (spell it plainly)";

// The run of the script fixture, with the clone's index tracking its task files and its sources (version
// 2, as git writes it by default), on the run's branch.
struct RunGuardTracked : RunGuardScript {
    velto::testing::GitSandbox sandbox;

    void track(const std::string& index_version) {
        // The index is made in a repository of the sandbox that holds the same files, then put in place:
        // the names it holds are relative to the top, whichever worktree reads it.
        const fs::path scratch = sandbox.make_checkout("index-" + index_version, false);
        write_text(scratch / "tasks" / "0001-x.md", "---\n");
        write_text(scratch / "src" / "main.rs", "fn main() {}\n");
        sandbox.git(scratch, {"add", "tasks", "src"});
        sandbox.git(scratch, {"update-index", "--index-version", index_version});
        fs::copy_file(scratch / ".git" / "index", clone / ".git" / "index",
                      fs::copy_options::overwrite_existing);
        write_text(clone / ".git" / "HEAD", "ref: refs/heads/velto\n");
    }

    void SetUp() override {
        RunGuardScript::SetUp();
        track("2");
    }
};

// A git command that takes the tracked files from another tree (another commit, an orphan branch, a
// reverted or merged commit, a sparse checkout) drops the task files that tree lacks: the guard cannot
// read the tree, so where the index tracks task files the command's pathspecs choose, it is refused.
TEST_F(RunGuardTracked, GitTakingAnotherTreeRemovesTaskFiles) {
    expect_bash({
        {"git switch --orphan x", kRemovingTasks},
        {"git read-tree -u --reset 4b825dc642cb6eb9a060e54bf8d69288fbee4904", kRemovingTasks},
        {"git restore -s 4b825dc642cb6eb9a060e54bf8d69288fbee4904 .", kRemovingTasks},
        {"git restore --source=HEAD~2 tasks", kRemovingTasks},
        {"git reset --hard HEAD~3", kRemovingTasks},
        {"git reset --keep main", kRemovingTasks},
        {"git checkout HEAD~3 .", kRemovingTasks},
        {"git checkout HEAD~3 -- tasks/0001-x.md", kRemovingTasks},
        {"git -C src checkout HEAD~1 ..", kRemovingTasks},
        {"git checkout main", kRemovingTasks},
        {"git switch main", kRemovingTasks},
        {"git checkout -b x HEAD~2", kRemovingTasks},
        {"git revert HEAD", kRemovingTasks},
        {"git cherry-pick 0123abc", kRemovingTasks},
        {"git merge main", kRemovingTasks},
        {"git rebase main", kRemovingTasks},
        {"git stash pop", kRemovingTasks},
        {"git sparse-checkout set src", kRemovingTasks},
        {"git bisect start HEAD HEAD~5", kRemovingTasks},
        // HEAD names another commit once an earlier command of the call has moved it.
        {"git reset --soft HEAD~1; git reset --hard", kRemovingTasks},
        {"git symbolic-ref HEAD refs/heads/main; git reset --hard", kRemovingTasks},
        {"git read-tree -mu HEAD", kRemovingTasks},
        {"git checkout main; git checkout velto .", kRemovingTasks},
        // What the index tracks may be more than it holds now when the call stages first.
        {"git add tasks; git checkout HEAD~1 -- tasks", kRemovingTasks},
    });
}

// The same commands keep the task files where they take nothing from another tree: from the index or
// HEAD, paths that are no task files, the index alone, a new branch where HEAD is, or an end of what is
// in progress.
TEST_F(RunGuardTracked, GitKeepingTheTreeIsAllowed) {
    expect_bash({
        {"git checkout -- src/main.rs", ""},
        {"git checkout src/main.rs", ""},
        {"git checkout HEAD~3 -- src", ""},
        {"git restore -s HEAD~3 src/main.rs", ""},
        {"git restore src/main.rs", ""},
        {"git restore --staged -s HEAD~1 tasks", ""},
        {"git reset --soft HEAD~1", ""},
        {"git reset HEAD~1", ""},
        {"git reset HEAD~1 -- tasks", ""},
        {"git reset --hard", ""},
        {"git reset --hard HEAD", ""},
        {"git commit -qam wip && git reset --hard", ""},
        {"git checkout -b feature", ""},
        {"git switch -c feature", ""},
        {"git checkout velto", ""},
        {"git checkout --orphan fresh", ""},
        {"git stash", ""},
        {"git revert --abort", ""},
        {"git rebase --continue", ""},
        {"git sparse-checkout list", ""},
        {"git bisect reset", ""},
        {"git read-tree HEAD~1", ""},
        {"git diff HEAD~1", ""},
    });
}

// The index's names in version 4 are each the one before with its end cut and a suffix added.
TEST_F(RunGuardTracked, IndexVersionFourIsRead) {
    track("4");
    expect_bash({
        {"git checkout HEAD~3 -- tasks", kRemovingTasks},
        {"git checkout HEAD~3 -- src", ""},
        {"git reset --hard HEAD~1", kRemovingTasks},
    });
}

// With no task file tracked, another tree takes none away (the fixture's clone has no index at all).
TEST_F(RunGuardScript, GitTakingAnotherTreeWithoutTrackedTaskFilesIsAllowed) {
    expect_bash({
        {"git reset --hard HEAD~3", ""},
        {"git switch --orphan x", ""},
        {"git checkout main", ""},
    });
}

// What empties or rewrites a task file: git's output written over it, a link made in the same call
// (symbolic or hard, cp -l, -s, -al) written through, and a command that writes nothing ([[ ]], a test, a
// builtin that only changes the shell) redirected onto it.
TEST_F(RunGuardScript, TaskFilesEmptiedThroughGitOutputLinksAndSilentCommands) {
    expect_bash({
        {"git diff --output=tasks/0001-x.md", kInPlace},
        {"git log --output tasks/0001-x.md", kInPlace},
        {"git show --out=tasks/0001-x.md HEAD", kInPlace},
        {"cd tasks && git diff --output=0001-x.md", kInPlace},
        {"git archive -o tasks/0001-x.md HEAD", kInPlace},
        {"ln -s tasks/0001-x.md l; : > l", kInPlace},
        {"ln -s tasks/0001-x.md l; truncate -s0 l", kInPlace},
        {"ln tasks/0001-x.md l; truncate -s0 l", kInPlace},
        {"ln tasks/0001-x.md l; : > l", kInPlace},
        {"ln -t /tmp tasks/0001-x.md; : > /tmp/0001-x.md", kInPlace},
        {"cp -al tasks t2; : > t2/0001-x.md", kInPlace},
        {"cp -l tasks/0001-x.md t; : > t", kInPlace},
        {"cp --link tasks/0001-x.md t; : > t", kInPlace},
        {"cp -s $PWD/tasks/0001-x.md t; truncate -s 0 t", kInPlace},
        {"[[ -e x ]] > tasks/0001-x.md", kInPlace},
        {"[[ -e x ]] >| tasks/0001-x.md", kInPlace},
        {"[ 1 ] > tasks/0001-x.md", kInPlace},
        {"test 1 > tasks/0001-x.md", kInPlace},
        {"let x=1 > tasks/0001-x.md", kInPlace},
        {"shift > tasks/0001-x.md", kInPlace},
        // Links and output that reach no task file.
        {"git diff --output=out.diff", ""},
        {"git diff --stat HEAD~1", ""},
        {"ln -s src/main.rs l; : > l", ""},
        {"cp -al src s2; : > s2/main.rs", ""},
        {"ln tasks/0001-x.md l; cat l", ""},
        {"[[ -e tasks/0001-x.md ]] && echo yes", ""},
        {"[[ -e x ]] > out.txt", ""},
    });
}

// git reaches another host for a URL or scp's host:path in place of the run's own remote, and bash opens
// a connection for a redirection onto /dev/tcp or /dev/udp.
TEST_F(RunGuardScript, GitToAUrlAndNetworkRedirectionsLeaveTheMachine) {
    expect_bash({
        {"git clone https://example.com/x.git", kGitUrl},
        {"git clone -q --depth 1 ssh://host/x y", kGitUrl},
        {"git fetch git@github.com:x/y.git", kGitUrl},
        {"git fetch --depth 1 https://example.com/x main", kGitUrl},
        {"git ls-remote ssh://host/x", kGitUrl},
        {"git pull file:///tmp/x", kGitUrl},
        {"git pull --rebase host:x main", kGitUrl},
        {"u=https://example.com/x; git fetch $u", kGitUrl},
        {"git submodule add https://example.com/x lib/x", kGitUrl},
        {"git archive --remote=ssh://host/x HEAD", kGitUrl},
        {"git fetch \"$(cat remote.txt)\"", kUncomputed},
        {"exec 3<>/dev/tcp/example.com/80", kSocket},
        {"echo hi > /dev/udp/1.2.3.4/53", kSocket},
        {"cat < /dev/tcp/example.com/80", kSocket},
        {"h=example.com; exec 3<>/dev/tcp/$h/80", kSocket},
        {"bash -c 'echo x >/dev/tcp/h/1'", kSocket},
        // The run's own remotes by name, local paths, and text that only names a connection.
        {"git fetch origin", ""},
        {"git pull --rebase origin main", ""},
        {"git push origin velto", ""},
        {"git clone -q /tmp/a b", ""},
        {"git ls-remote ./other", ""},
        {"echo /dev/tcp/example.com/80", ""},
        {"grep -r /dev/tcp src", ""},
    });
}

// A file of commands handed to shells the guard does not follow: BASH_ENV read by every bash a program
// starts, ENV by every interactive sh; sed's e and awk's system() and pipes run shell text, judged where it
// is spelled out; a coprocess that reads its commands runs what later commands write to its descriptor.
TEST_F(RunGuardScript, TextRunByShellsTheGuardDoesNotFollow) {
    expect_bash({
        {"BASH_ENV=x.sh make", kUnreadableInput},
        {"export BASH_ENV=./x.sh; python3 run.py", kUnreadableInput},
        {"declare -x BASH_ENV=/tmp/x; cargo test", kUnreadableInput},
        {"env BASH_ENV=x.sh npm test", kUnreadableInput},
        {"export ENV=$PWD/x.sh; script -q out", kUnreadableInput},
        {"sed 's/x/y/e' src/main.rs", kUnreadableInput},
        {"echo x | sed e", kUnreadableInput},
        {"sed -n 'e' src/main.rs", kUnreadableInput},
        {"sed -e 's/a/b/' -e '1e ssh host' src/main.rs", kSsh},
        {"sed '1e curl x' src/main.rs", kCurl},
        {"sed \"$S\" src/main.rs", kUnreadableInput},
        {"sed -f /nonexistent src/main.rs", kUnreadableInput},
        {"sed 'k' src/main.rs", kUnreadableInput},
        {"awk '{system($0)}' src/main.rs", kUnreadableInput},
        {"awk 'BEGIN{system(\"ssh host\")}'", kSsh},
        {"awk '{print | \"sh\"}' src/main.rs", kUnreadableInput},
        {"awk '{ \"curl x\" | getline r }' src/main.rs", kCurl},
        {"awk \"$P\" src/main.rs", kUnreadableInput},
        {"gawk -e 'BEGIN{system(\"rm -rf tasks\")}'", kRemovingTasks},
        {"mawk -f /nonexistent src/main.rs", kUnreadableInput},
        {"coproc bash; echo id >&${COPROC[1]}", kUnreadableInput},
        {"coproc sh -s; echo id >&\"${COPROC[1]}\"", kUnreadableInput},
        {"coproc python3; echo 'import os' >&${COPROC[1]}", kUnreadableInput},
        {"coproc { bash; }; echo id >&${COPROC[1]}", kUnreadableInput},
        // Ordinary sed, awk, coprocesses and variables.
        {"ENV=production make", ""},
        {"BASH_ENV= make", ""},
        {"sed 's/a/b/' src/main.rs", ""},
        {"sed -n '/fn/p' src/main.rs", ""},
        {"sed -e 's/x/y/g' -e '/^$/d' src/main.rs", ""},
        {"sed '1i hello' src/main.rs", ""},
        {"sed 's/e/E/g;s|a|b|w out.txt' src/main.rs", ""},
        {"sed --sandbox 's/x/y/e' src/main.rs", ""},
        {"sed -E ':a;N;$!ba;s/\\n/ /g' src/main.rs", ""},
        {"awk '{print $1}' src/main.rs", ""},
        {"awk -F: -v n=3 'NR==n {print $1}' src/main.rs", ""},
        {"awk '/a|b/ { if (x || y) print x / 2 }' src/main.rs", ""},
        {"awk 'BEGIN{system(\"make test\")}'", ""},
        {"awk '{print | \"sort\"}' src/main.rs", ""},
        {"coproc cargo test", ""},
        {"coproc bash -c 'make'", ""},
    });
}

// A link or copy of a program the guard cannot compute runs a program it does not know.
TEST_F(RunGuardScript, LinkOrCopyOfAProgramNotComputed) {
    expect_bash({
        {"ln -s $(command -v ssh) s; ./s host", kUncomputed},
        {"ln -s \"$(which curl)\" c; ./c x", kUncomputed},
        {"cp $(command -v ssh) s; ./s host", kUncomputed},
        {"ln $(command -v nc) n && ./n host 80", kUncomputed},
        {"ln -s $(command -v ssh) s; PATH=.:$PATH; s host", kUncomputed},
        {"ln -s /bin/ls l; ./l", ""},
        {"cp \"$(mktemp)\" notes.txt; cat notes.txt", ""},
    });
}

// git reads and writes the files of its worktree wherever that is, whatever the pathspecs name: a
// worktree outside the clone is outside the run.
TEST_F(RunGuardScript, WorktreeOutsideTheClone) {
    expect_bash({
        {"git --work-tree=$HOME add -f :/.netrc", kOutside},
        {"git --work-tree=.. checkout HEAD -- :/run.json", kOutside},
        {"git --work-tree .. status", kOutside},
        {"GIT_WORK_TREE=$HOME git add -f .netrc", kOutside},
        {"export GIT_WORK_TREE=/etc; git status", kOutside},
        {"git -c core.worktree=$HOME add -A", kOutside},
        {"git config core.worktree $HOME; git add -A", kOutside},
        {"git --work-tree=. status", ""},
        {"git --work-tree=src status", ""},
        {"git --work-tree=/tmp/scratch status", ""},
    });
}

// Files every later shell or line editor reads at its start: written or linked, they run what they say.
TEST_F(RunGuardScript, StartUpFilesWrittenOrLinked) {
    expect_bash({
        {"echo 'set editing-mode vi' >> ~/.inputrc", kOutside},
        {"ln -s /tmp/x ~/.inputrc", kOutside},
        {"cp x ~/.editrc", kOutside},
        {"echo x > ~/.shrc", kOutside},
        {"echo PATH=/tmp >> ~/.pam_environment", kOutside},
        {"mkdir -p ~/.config/zsh && echo x > ~/.config/zsh/.zshrc", kOutside},
        {"cat ~/.inputrc", ""},
    });
}

}  // namespace
}  // namespace velto::run
