#include <gtest/gtest.h>

#include <functional>

#include "git/ref_files.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::git {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::write_text;

TEST(RefFiles, ObjectNamesInRefFiles) {
    const std::string sha1(40, 'a');
    const std::string sha256 = std::string(63, '0') + "f";
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {sha1 + "\n", sha1},
        {sha1, sha1},
        {sha256 + "\n", sha256},
        {std::string(40, 'A') + "\n", std::nullopt},  // git writes lowercase only
        {std::string(39, 'a') + "\n", std::nullopt},
        {std::string(41, 'a') + "\n", std::nullopt},
        {sha1 + "\n\n", std::nullopt},
        {sha1 + " \n", std::nullopt},
        {" " + sha1, std::nullopt},
        {"ref: refs/heads/main\n", std::nullopt},
        {std::string(39, 'a') + "g\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(object_name_in_ref_file(c.text), c.name) << c.text;
}

// The answer from the files is git's own answer, or none; never another commit.
TEST(RefFiles, AgreesWithGitOrLeavesTheQuestionToIt) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    const std::string first = sandbox.rev(repo, "HEAD");
    const std::string second = sandbox.commit_file(repo, "two.txt", "two\n");

    struct Case {
        std::string what;
        std::function<void()> make;
        bool readable;  // whether the files answer (else none)
    };
    const std::vector<Case> cases = {
        {"a branch kept as a file of its own", [] {}, true},
        {"a new branch checked out from an older commit",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "-B", "velto", first});
         },
         true},
        {"HEAD detached at a commit",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "--detach", second});
         },
         true},
        {"the branch packed into packed-refs",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "velto"});
             sandbox.git(repo, {"pack-refs", "--all", "--prune"});
         },
         false},
        {"a branch not yet born",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "--orphan", "unborn"});
         },
         false},
        {"HEAD naming a ref outside refs/heads",
         [&] {
             sandbox.git(repo, {"update-ref", "refs/other/x", second});
             write_text(repo / ".git" / "HEAD", "ref: refs/other/x\n");
         },
         false},
        {"HEAD naming a path that climbs out of refs/heads",
         [&] { write_text(repo / ".git" / "HEAD", "ref: refs/heads/../../config\n"); }, false},
    };
    for (const auto& c : cases) {
        c.make();
        auto head = head_commit_from_files(repo);
        if (c.readable) {
            ASSERT_TRUE(head) << c.what;
            EXPECT_EQ(*head, sandbox.rev(repo, "HEAD")) << c.what;
        } else {
            EXPECT_EQ(head, std::nullopt) << c.what;
        }
    }
}

TEST(RefFiles, OtherLayoutsAreLeftToGit) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    ASSERT_TRUE(head_commit_from_files(repo));

    // A work tree of another repository: its .git is a file.
    const fs::path linked = sandbox.path("linked");
    sandbox.git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
    EXPECT_EQ(head_commit_from_files(linked), std::nullopt);

    // Refs in the reftable format.
    fs::create_directories(repo / ".git" / "reftable");
    EXPECT_EQ(head_commit_from_files(repo), std::nullopt);

    EXPECT_EQ(head_commit_from_files(sandbox.path("nowhere")), std::nullopt);
}

// Whatever the files call surely absent, git cannot find either; and the plain absent names are told
// without git.
TEST(RefFiles, AbsentRefsAreOnlyThoseGitCannotFind) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    const std::string head = sandbox.rev(repo, "HEAD");
    sandbox.git(repo, {"branch", "loose-branch"});
    sandbox.git(repo, {"branch", "packed-branch"});
    sandbox.git(repo, {"tag", "packed-tag"});
    sandbox.git(repo, {"pack-refs", "--all", "--prune"});
    sandbox.git(repo, {"branch", "loose-too"});
    sandbox.git(repo, {"update-ref", "refs/remotes/origin/velto", head});
    sandbox.git(repo, {"update-ref", "refs/remotes/upstream/HEAD", head});
    sandbox.git(repo, {"update-ref", "refs/notes-like", head});
    write_text(repo / ".git" / "PLAIN_FILE", head + "\n");

    auto git_finds = [&](const std::string& name) {
        return sandbox.git_output(repo, {"rev-parse", "--verify", "--quiet", name}).status.success();
    };
    struct Case {
        std::string name;
        bool told_absent;  // what the files must say
    };
    const std::vector<Case> short_names = {
        {"velto", true},
        {"feature/x-1.2_b", true},
        {"loose-branch", false},
        {"packed-branch", false},
        {"packed-tag", false},
        {"loose-too", false},
        {"origin/velto", false},  // refs/remotes/origin/velto
        {"upstream", false},      // refs/remotes/upstream/HEAD
        {"notes-like", false},    // refs/notes-like
        {"PLAIN_FILE", false},    // a file of the git directory itself
        {"main", false},
        {"HEAD", false},
        {head.substr(0, 7), false},               // an object name's prefix
        {"v1.0-3-g" + head.substr(0, 7), false},  // `git describe` output
        {"main~1", false},
        {"main^{commit}", false},
        {"@", false},
        {"main@{0}", false},
        {"a..b", false},
        {"-velto", false},
        {"velto/", false},
        {"x.lock", false},
        {"", false},
    };
    for (const auto& c : short_names) {
        bool absent = short_name_surely_unresolved(repo, c.name);
        EXPECT_EQ(absent, c.told_absent) << c.name;
        if (absent) {
            EXPECT_FALSE(git_finds(c.name)) << c.name;
        }
    }

    const std::vector<Case> full_names = {
        {"refs/remotes/origin/velto", false}, {"refs/remotes/origin/other", true},
        {"refs/heads/packed-branch", false},  {"refs/heads/loose-too", false},
        {"refs/heads/velto", true},           {"refs/tags/packed-tag", false},
        {"refs/heads/../config", false},      {"velto", false},  // not a full name
    };
    for (const auto& c : full_names) {
        bool absent = ref_surely_absent(repo, c.name);
        EXPECT_EQ(absent, c.told_absent) << c.name;
        if (absent) {
            EXPECT_FALSE(git_finds(c.name)) << c.name;
        }
    }

    // A layout git alone reads: nothing is told absent.
    fs::create_directories(repo / ".git" / "reftable");
    EXPECT_FALSE(short_name_surely_unresolved(repo, "velto"));
    EXPECT_FALSE(ref_surely_absent(repo, "refs/remotes/origin/other"));
}

}  // namespace
}  // namespace velto::git
