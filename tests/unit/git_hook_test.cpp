#include "git/hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "git/default_branch.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string incompressible(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

// A checkout on main with the hook installed, and a clone of it that pushes back.
struct HookFixture : ::testing::Test {
    GitSandbox sandbox;
    std::filesystem::path checkout;
    std::filesystem::path pusher;
    GitEnv env;

    void SetUp() override {
        checkout = sandbox.make_checkout("checkout");
        env = GitEnv{sandbox.env, {}};
        auto installed = install_pre_receive_hook(checkout, "main", env);
        ASSERT_TRUE(installed) << installed.error().render();
        ASSERT_FALSE(*installed) << display(**installed);
        pusher = sandbox.clone(checkout, "pusher");
    }
    process::Output push(const std::vector<std::string>& refspecs) {
        std::vector<std::string> args = {"push", "--porcelain", "origin"};
        args.insert(args.end(), refspecs.begin(), refspecs.end());
        return sandbox.git_output(pusher, args);
    }
    std::filesystem::path hook() const { return checkout / ".git" / "hooks" / "pre-receive"; }
    void set_limit(const std::string& limit) {
        auto script = testing::read_text(hook());
        const auto at = script.find("\nMAX=");
        ASSERT_NE(at, std::string::npos);
        const auto end = script.find('\n', at + 1);
        script.replace(at + 1, end - at - 1, "MAX=" + limit);
        testing::write_text(hook(), script);
    }
    bool has_branch(const std::string& branch) {
        return sandbox.git_output(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})
            .status.success();
    }
};

TEST_F(HookFixture, InstallsTheScriptExecutable) {
    EXPECT_EQ(testing::read_text(hook()), pre_receive_hook_script("main"));
    // Git runs it as whoever pushes, and skips it when that user cannot.
    EXPECT_EQ(mode_of(hook()), 0755u);
    auto dir = hooks_dir(checkout, env);
    ASSERT_TRUE(dir) << dir.error().render();
    EXPECT_EQ(std::filesystem::canonical(*dir), std::filesystem::canonical(checkout / ".git" / "hooks"));
}

// The hook is 0755 whatever the file-creation mask, and a hook of ours that was left 0700 (or opened up to
// everybody's writing) is set back to 0755 when it is rewritten.
TEST(GitHook, TheHookIsEverybodysToRunWhateverTheMask) {
    struct MaskScope {
        mode_t old;
        explicit MaskScope(mode_t mask) : old(::umask(mask)) {}
        ~MaskScope() { ::umask(old); }
    };
    for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        GitSandbox sandbox;
        const auto checkout = sandbox.make_checkout("checkout");
        const GitEnv env{sandbox.env, {}};
        const auto hook = checkout / ".git" / "hooks" / "pre-receive";
        for (unsigned before : {0u, 0700u, 0777u}) {
            if (before != 0) {
                testing::write_text(hook, pre_receive_hook_script("main"));
                std::filesystem::permissions(hook, static_cast<std::filesystem::perms>(before));
            }
            {
                MaskScope scope(mask);
                auto installed = install_pre_receive_hook(checkout, "main", env);
                ASSERT_TRUE(installed) << installed.error().render();
                EXPECT_FALSE(*installed);
            }
            EXPECT_EQ(mode_of(hook), 0755u) << fmt::format("umask {:03o}, hook {:04o} before", mask, before);
        }
    }
}

// On a checkout that takes pushes from more than one user, another user's push to the default branch is
// refused like the owner's: that user can run the hook. Needs root, to push as user 65534.
TEST(GitHook, AnotherUsersPushToTheDefaultBranchIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "pushing as another user needs root";
    GitSandbox sandbox;
    const auto checkout = sandbox.make_checkout("checkout");
    const auto pusher = sandbox.clone(checkout, "pusher");
    sandbox.commit_file(pusher, "topic.txt", "topic\n");
    // The owner works on another branch, so nothing but the hook keeps a push off `main`.
    sandbox.git(checkout, {"switch", "-q", "-c", "work"});
    sandbox.git(pusher, {"config", "--global", "--add", "safe.directory", "*"});
    // The other user may read and write the whole sandbox, as a shared checkout's users may.
    namespace fs = std::filesystem;
    fs::permissions(sandbox.dir.path(), fs::perms::all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.dir.path()))
        if (!entry.is_symlink())
            fs::permissions(entry.path(),
                            entry.is_directory() ? fs::perms::all
                                                 : fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::group_write |
                                                       fs::perms::others_read | fs::perms::others_write,
                            fs::perm_options::add);
    const GitEnv env{sandbox.env, {}};
    auto installed = install_pre_receive_hook(checkout, "main", env);
    ASSERT_TRUE(installed) << installed.error().render();
    ASSERT_FALSE(*installed);
    const auto before = sandbox.rev(checkout, "main");

    auto said = testing::as_another_user_than_pid_1([&] {
        if (::geteuid() == 0) return std::string("still root");
        auto pushed = sandbox.git_output(pusher, {"push", "origin", "HEAD:refs/heads/main"});
        return fmt::format("status {}\n{}", pushed.status.success() ? "ok" : "refused", pushed.err);
    });
    ASSERT_TRUE(said) << "no other user to push as";
    EXPECT_TRUE(said->starts_with("status refused\n")) << *said;
    EXPECT_NE(said->find("remote: refusing to update refs/heads/main"), std::string::npos) << *said;
    EXPECT_EQ(sandbox.rev(checkout, "main"), before);
}

TEST_F(HookFixture, TopicBranchPushesPass) {
    sandbox.commit_file(pusher, "topic.txt", "topic\n");
    auto pushed = push({"HEAD:refs/heads/velto"});
    EXPECT_TRUE(pushed.status.success()) << pushed.err;
    EXPECT_EQ(sandbox.rev(checkout, "velto"), sandbox.rev(pusher, "HEAD"));

    // Deleting a run branch is not measured and passes.
    auto deleted = push({":refs/heads/velto"});
    EXPECT_TRUE(deleted.status.success()) << deleted.err;
    EXPECT_FALSE(has_branch("velto"));
}

TEST_F(HookFixture, DefaultBranchUpdatesAndDeletionsAreRefused) {
    const auto before = sandbox.rev(checkout, "main");
    const std::string refusal =
        "remote: refusing to update refs/heads/main — review the velto's branch and merge it yourself.";
    sandbox.commit_file(pusher, "topic.txt", "topic\n");

    // Together with a topic branch: the whole push is rejected.
    auto both = push({"HEAD:refs/heads/main", "HEAD:refs/heads/topic"});
    EXPECT_FALSE(both.status.success());
    EXPECT_NE(both.err.find(refusal), std::string::npos) << both.err;
    EXPECT_EQ(sandbox.rev(checkout, "main"), before);
    EXPECT_FALSE(has_branch("topic"));

    auto deleted = push({":refs/heads/main"});
    EXPECT_FALSE(deleted.status.success());
    EXPECT_NE(deleted.err.find(refusal), std::string::npos) << deleted.err;
    EXPECT_TRUE(has_branch("main"));
}

TEST_F(HookFixture, SizeLimitCountsNewObjectsOnDisk) {
    sandbox.commit_file(pusher, "blob.bin", incompressible(64 * 1024, 7));

    // With no room at all the refusal tells the size of what the push brings.
    set_limit("0");
    auto first = push({"HEAD:refs/heads/big"});
    ASSERT_FALSE(first.status.success());
    const std::string lead = "remote: refusing refs/heads/big — it adds ";
    const auto at = first.err.find(lead);
    ASSERT_NE(at, std::string::npos) << first.err;
    const auto size = std::stoull(first.err.substr(at + lead.size()));
    EXPECT_GT(size, 64u * 1024u);
    EXPECT_NE(first.err.find(" bytes of new objects (limit 0). Something large was committed by mistake."),
              std::string::npos)
        << first.err;

    // One byte short of the size: refused; exactly the size: accepted.
    set_limit(std::to_string(size - 1));
    EXPECT_FALSE(push({"HEAD:refs/heads/big"}).status.success());
    EXPECT_FALSE(has_branch("big"));
    set_limit(std::to_string(size));
    auto accepted = push({"HEAD:refs/heads/big"});
    EXPECT_TRUE(accepted.status.success()) << accepted.err;
    EXPECT_TRUE(has_branch("big"));
}

TEST(GitHook, ScriptQuotesTheBranchAndCarriesTheMarker) {
    const auto script = pre_receive_hook_script("it's");
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n# velto:pre-receive v1\n")) << script;
    EXPECT_NE(script.find("\n# topic branch for review, never it's.\n"), std::string::npos);
    EXPECT_NE(script.find("\nB='it'\\''s'\n"), std::string::npos) << script;
    EXPECT_NE(script.find("\nMAX=52428800\n"), std::string::npos);
    EXPECT_TRUE(is_own_hook(script));
    EXPECT_TRUE(is_own_hook("#!/bin/sh\n# ornel:pre-receive v1\n"));
    EXPECT_FALSE(is_own_hook("#!/bin/sh\n# velto:pre-receive v2\n"));
}

TEST(GitHook, ReplacesOurOwnHookAndLeavesAForeignOneAlone) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    const auto hook = repo / ".git" / "hooks" / "pre-receive";

    testing::write_text(hook, "#!/bin/sh\n# ornel:pre-receive v1\nB='master'\n");
    auto replaced = install_pre_receive_hook(repo, "main", env);
    ASSERT_TRUE(replaced) << replaced.error().render();
    EXPECT_FALSE(*replaced);
    EXPECT_EQ(testing::read_text(hook), pre_receive_hook_script("main"));

    for (const std::string& foreign :
         {std::string("#!/bin/sh\necho mine\n"), std::string("\xff\xfe binary\n")}) {
        testing::write_text(hook, foreign);
        auto refused = install_pre_receive_hook(repo, "main", env);
        ASSERT_TRUE(refused) << refused.error().render();
        ASSERT_TRUE(*refused);
        EXPECT_EQ(**refused,
                  (Refusal{repo.string() + " already has a pre-receive hook",
                           "it was not written by `velto`, so it was left alone — move it aside to "
                           "protect the default branch"}));
        EXPECT_EQ(testing::read_text(hook), foreign);
    }
}

TEST(GitHook, HooksPathOutsideTheRepositoryIsRefused) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    const auto shared = sandbox.path("shared-hooks");
    sandbox.git(repo, {"config", "--local", "core.hooksPath", shared.string()});
    auto refused = install_pre_receive_hook(repo, "main", env);
    ASSERT_TRUE(refused) << refused.error().render();
    ASSERT_TRUE(*refused);
    const auto common = sandbox.git(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    EXPECT_EQ((*refused)->message, "core.hooksPath points at " + shared.string() + ", outside " +
                                       common.substr(0, common.size() - 1));
    EXPECT_EQ((*refused)->detail, "that directory is shared with other repositories — `git -C " +
                                      repo.string() +
                                      " config --local --unset core.hooksPath` to protect this one");
    EXPECT_FALSE(std::filesystem::exists(shared / "pre-receive"));
}

// A git that does not know `--path-format=absolute` echoes it back: its answer is no path, so nothing is
// installed and nothing is said of a hooks directory or a core.hooksPath that is not there.
TEST(GitHook, AGitThatDoesNotKnowAbsolutePathsInstallsNothingAndSaysWhy) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    testing::FakeBin old;
    old.add("git", testing::pre_path_format_git_script("2.30.2"));
    GitEnv env{sandbox.env, {}};
    env.edits.push_back({"PATH", old.path_value()});

    auto common = git_common_dir(repo, env);
    ASSERT_FALSE(common);
    EXPECT_EQ(common.error().render(),
              "git rev-parse answered `--path-format=absolute\\n.git` where it names one absolute path");
    auto installed = install_pre_receive_hook(repo, "main", env);
    ASSERT_FALSE(installed) << (*installed ? display(**installed) : "installed");
    EXPECT_EQ(
        installed.error().render(),
        "asking git where hooks live in " + repo.string() +
            ": git rev-parse answered `--path-format=absolute\\nhooks` where it names one absolute path");
    EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));

    // One path, but not an absolute one, is no answer either.
    for (std::string_view answer : {"hooks\n", "", "\n", "/a\n/b\n"})
        EXPECT_FALSE(absolute_path_answer(answer)) << answer;
    EXPECT_EQ(absolute_path_answer("/a b/.git/hooks\n").value(), "/a b/.git/hooks");
}

TEST(GitHook, RelativeHooksPathIsInstalledWhereReceivePackLooks) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.git(repo, {"config", "--local", "core.hooksPath", ".githooks"});
    auto installed = install_pre_receive_hook(repo, "main", env);
    ASSERT_TRUE(installed) << installed.error().render();
    ASSERT_FALSE(*installed);
    EXPECT_TRUE(std::filesystem::exists(repo / ".git" / ".githooks" / "pre-receive"));

    const auto pusher = sandbox.clone(repo, "pusher");
    sandbox.commit_file(pusher, "x.txt", "x\n");
    auto pushed = sandbox.git_output(pusher, {"push", "origin", "HEAD:refs/heads/main"});
    EXPECT_FALSE(pushed.status.success());
    EXPECT_NE(pushed.err.find("refusing to update refs/heads/main"), std::string::npos) << pushed.err;
}

TEST(GitHook, UnmergedRunBranches) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.git(repo, {"branch", "velto"});  // merged: it points into main
    sandbox.git(repo, {"switch", "--quiet", "-c", "ornel/run-00ab"});
    sandbox.commit_file(repo, "run.txt", "run\n");
    sandbox.git(repo, {"switch", "--quiet", "-c", "unrelated"});
    sandbox.commit_file(repo, "other.txt", "other\n");
    sandbox.git(repo, {"switch", "--quiet", "main"});
    EXPECT_EQ(unmerged_run_branches(repo, env), (std::vector<std::string>{"ornel/run-00ab"}));
    EXPECT_TRUE(unmerged_run_branches(sandbox.path("nowhere"), env).empty());
}

}  // namespace
}  // namespace velto::git
