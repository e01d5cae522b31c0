// The sandbox makes most of its commits without starting git; what it makes must be what git makes, and
// wherever git would act otherwise (a hook, an ignored file, nothing to commit) git itself must act.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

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

// Every file and directory of a repository's git directory with its mode and content, but the index,
// whose header and stat data change with each write.
std::string git_dir_listing(const fs::path& dir) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const fs::path relative = entry.path().lexically_relative(dir);
        if (relative.begin()->string() != ".git" && relative.begin()->string().find('.') == 0) continue;
        std::string line =
            relative.string() + " " + std::to_string(static_cast<unsigned>(entry.status().permissions()));
        if (entry.is_regular_file()) line += " " + read_text(entry.path());
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string listing;
    for (const auto& line : entries) listing += line + "\n";
    return listing;
}

// A new repository, bare or not, is the one `git init -b main` makes, made without starting git; once the
// sandbox's global configuration is changed, git makes it.
TEST(GitSandboxInit, IsTheRepositoryGitMakesWithoutStartingIt) {
    GitSandbox s;
    const fs::path by_git = s.path("by-git");
    const fs::path bare_by_git = s.path("bare-by-git.git");
    s.git(s.dir.path(), {"init", "--quiet", "-b", "main", by_git.string()});
    s.git(s.dir.path(), {"init", "--quiet", "--bare", "-b", "main", bare_by_git.string()});

    s.env.push_back({"PATH", (s.dir.path() / "no-programs").string()});  // no git to start
    const fs::path made = s.make_checkout("made", false);
    const fs::path bare = s.make_bare("bare.git");
    s.env.pop_back();

    EXPECT_EQ(git_dir_listing(made), git_dir_listing(by_git));
    EXPECT_EQ(git_dir_listing(bare), git_dir_listing(bare_by_git));
    EXPECT_NE(git_dir_listing(made).find(".git/branches 493\n"), std::string::npos) << git_dir_listing(made);
    s.git(made, {"fsck", "--strict", "--no-progress"});
    s.git(bare, {"fsck", "--strict", "--no-progress"});
    // The commits on top are git's too, and a clone of the bare one works.
    s.commit_file(made, "README.md", "# made\n", "initial");
    s.git(made, {"push", "--quiet", bare.string(), "main"});
    EXPECT_EQ(s.rev(bare, "main"), s.rev(made, "HEAD"));

    // A test that changes the global configuration (here, a template directory) gets git's own init.
    const fs::path templates = s.path("templates");
    write_text(templates / "info" / "marker", "from the template\n");
    s.git(s.dir.path(), {"config", "--global", "init.templateDir", templates.string()});
    const fs::path templated = s.make_checkout("templated", false);
    EXPECT_EQ(read_text(templated / ".git" / "info" / "marker"), "from the template\n");
}

}  // namespace
}  // namespace velto::testing
