// The sandbox makes most of its commits without starting git; what it makes must be what git makes, and
// wherever git would act otherwise (a hook, an ignored file, nothing to commit) git itself must act.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/git_sandbox.h"

namespace velto::testing {
namespace {

// What git shows of a repository's last commit, leaving out the times and the commit ids they change.
std::string last_commit(const GitSandbox& s, const fs::path& repo) {
    return s.git(repo, {"log", "-1", "--format=%T|%an <%ae>|%cn <%ce>|%B|%gs", "--walk-reflogs"}) +
           s.git(repo, {"ls-files", "--stage"}) + s.git(repo, {"status", "--porcelain"}) +
           s.git(repo, {"rev-list", "--count", "HEAD"});
}

TEST(GitSandboxCommits, AreTheCommitsGitMakesWithoutStartingIt) {
    struct Step {
        std::string file;
        std::string content;
        std::string message;
    };
    const Step steps[] = {
        {"README.md", "# made\n", "initial"},
        {"src/deep/a.txt", "a\n", "  add a  \n\n"},
        {"README.md", "# changed\n", "subject\n\n\nbody with spaces   \n\n"},
    };
    GitSandbox s;
    const fs::path made = s.path("made");
    const fs::path by_git = s.path("by-git");
    s.git(s.dir.path(), {"init", "--quiet", "-b", "main", made.string()});
    s.git(s.dir.path(), {"init", "--quiet", "-b", "main", by_git.string()});
    for (const auto& step : steps) {
        // With no git to start, the commit can only be made in this process.
        s.env.push_back({"PATH", (s.dir.path() / "no-programs").string()});
        std::string id = s.commit_file(made, step.file, step.content, step.message);
        s.env.pop_back();

        write_text(by_git / step.file, step.content);
        s.git(by_git, {"add", "--", step.file});
        s.git(by_git, {"commit", "--quiet", "-m", step.message});

        EXPECT_EQ(id, s.rev(made, "HEAD")) << step.message;
        EXPECT_EQ(last_commit(s, made), last_commit(s, by_git)) << step.message;
    }
    s.git(made, {"fsck", "--strict", "--no-progress"});
}

TEST(GitSandboxCommits, LeaveToGitWhatGitWouldDoOtherwise) {
    GitSandbox s;
    const fs::path repo = s.make_checkout("repo");

    // Nothing changed: git refuses to commit, and so does the sandbox.
    EXPECT_THROW(s.commit_file(repo, "README.md", "# repo\n"), std::runtime_error);

    // An ignored file: `git add` refuses it.
    s.commit_file(repo, ".gitignore", "*.log\n");
    EXPECT_THROW(s.commit_file(repo, "build.log", "noise\n"), std::runtime_error);

    // A commit-msg hook runs and has its say.
    const fs::path hook = repo / ".git" / "hooks" / "commit-msg";
    write_text(hook, "#!/bin/sh\nprintf '\\nHooked: yes\\n' >> \"$1\"\n");
    fs::permissions(hook, fs::perms::owner_all);
    s.commit_file(repo, "hooked.txt", "x\n", "with a hook");
    EXPECT_EQ(s.git(repo, {"log", "-1", "--format=%B"}), "with a hook\n\nHooked: yes\n\n");
}

}  // namespace
}  // namespace velto::testing
