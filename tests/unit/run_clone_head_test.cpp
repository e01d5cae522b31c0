#include <gtest/gtest.h>

#include <functional>

#include "run/clone_head.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::run {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::write_text;

TEST(CloneHead, ObjectNamesInRefFiles) {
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
TEST(CloneHead, AgreesWithGitOrLeavesTheQuestionToIt) {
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
         [&] { sandbox.git(repo, {"checkout", "-q", "-B", "velto", first}); }, true},
        {"HEAD detached at a commit", [&] { sandbox.git(repo, {"checkout", "-q", "--detach", second}); }, true},
        {"the branch packed into packed-refs",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "velto"});
             sandbox.git(repo, {"pack-refs", "--all", "--prune"});
         },
         false},
        {"a branch not yet born", [&] { sandbox.git(repo, {"checkout", "-q", "--orphan", "unborn"}); }, false},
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
        auto head = clone_head_from_files(repo);
        if (c.readable) {
            ASSERT_TRUE(head) << c.what;
            EXPECT_EQ(*head, sandbox.rev(repo, "HEAD")) << c.what;
        } else {
            EXPECT_EQ(head, std::nullopt) << c.what;
        }
    }
}

TEST(CloneHead, OtherLayoutsAreLeftToGit) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    ASSERT_TRUE(clone_head_from_files(repo));

    // A work tree of another repository: its .git is a file.
    const fs::path linked = sandbox.path("linked");
    sandbox.git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
    EXPECT_EQ(clone_head_from_files(linked), std::nullopt);

    // Refs in the reftable format.
    fs::create_directories(repo / ".git" / "reftable");
    EXPECT_EQ(clone_head_from_files(repo), std::nullopt);

    EXPECT_EQ(clone_head_from_files(sandbox.path("nowhere")), std::nullopt);
}

}  // namespace
}  // namespace velto::run
