#include "git/default_branch.h"

#include <gtest/gtest.h>

#include "support/git_sandbox.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

TEST(GitDefaultBranch, DiscoveryOrder) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};

    // velto.defaultBranch set to blanks is ignored; ornel.defaultBranch wins over an existing main.
    const auto legacy = sandbox.make_checkout("legacy");
    sandbox.git(legacy, {"config", "--local", "velto.defaultBranch", "   "});
    sandbox.git(legacy, {"config", "--local", "ornel.defaultBranch", "trunk"});
    EXPECT_EQ(discover_default_branch(legacy, env), "trunk");
    sandbox.git(legacy, {"config", "--local", "velto.defaultBranch", " pinned "});
    EXPECT_EQ(discover_default_branch(legacy, env), "pinned");

    // origin/HEAD pointing at origin/develop comes before a local main.
    const auto upstream = sandbox.make_checkout("upstream");
    sandbox.git(upstream, {"branch", "develop"});
    const auto cloned = sandbox.clone(upstream, "cloned");
    sandbox.git(cloned, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
    EXPECT_EQ(discover_default_branch(cloned, env), "develop");

    // master and main without settings or origin/HEAD: main comes first.
    const auto both = sandbox.make_checkout("both");
    sandbox.git(both, {"branch", "master"});
    sandbox.git(both, {"switch", "--quiet", "master"});
    EXPECT_EQ(discover_default_branch(both, env), "main");

    // Only master and trunk: master.
    const auto old = sandbox.make_checkout("old");
    sandbox.git(old, {"branch", "-m", "trunk"});
    sandbox.git(old, {"branch", "master"});
    EXPECT_EQ(discover_default_branch(old, env), "master");

    // No commit yet, HEAD names `work`: the unborn branch.
    const auto fresh = sandbox.path("fresh");
    sandbox.git(sandbox.dir.path(), {"init", "--quiet", "-b", "work", fresh.string()});
    EXPECT_EQ(discover_default_branch(fresh, env), "work");

    // A detached HEAD and none of the four names: "main".
    const auto detached = sandbox.make_checkout("detached");
    sandbox.git(detached, {"branch", "-m", "feature"});
    sandbox.git(detached, {"switch", "--quiet", "--detach", "feature"});
    EXPECT_EQ(discover_default_branch(detached, env), "main");

    // Not a repository at all: "main".
    EXPECT_EQ(discover_default_branch(sandbox.path("nowhere"), env), "main");
}

TEST(GitDefaultBranch, CacheKeepsTheFirstAnswerPerPath) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    EXPECT_EQ(default_branch(repo, env), "main");

    // A later pin does not reach the cache, whatever the spelling of the same path.
    ASSERT_TRUE(record_default_branch(repo, "release", env));
    EXPECT_EQ(discover_default_branch(repo, env), "release");
    EXPECT_EQ(default_branch(repo, env), "main");
    EXPECT_EQ(default_branch(repo.string() + "/", env), "main");
    EXPECT_EQ(default_branch(repo.parent_path().string() + "//./" + repo.filename().string(), env), "main");

    EXPECT_EQ(default_branch_cache_key("/a//b/"), "/a/b");
    EXPECT_EQ(default_branch_cache_key("/a/./b"), "/a/b");
    EXPECT_EQ(default_branch_cache_key("a/b"), "a/b");
    EXPECT_NE(default_branch_cache_key("a/b"), default_branch_cache_key("/a/b"));
    EXPECT_NE(default_branch_cache_key("a/../a/b"), default_branch_cache_key("a/b"));
}

TEST(GitDefaultBranch, RecordingFailsWithContext) {
    GitSandbox sandbox;
    std::filesystem::create_directories(sandbox.path("plain"));
    auto recorded = record_default_branch(sandbox.path("plain"), "main", {sandbox.env, {}});
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().chain.front(),
              "recording the default branch of " + sandbox.path("plain").string());
}

TEST(GitDefaultBranch, SmallLookups) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    const auto head = sandbox.rev(repo, "HEAD");

    EXPECT_EQ(branch_commit(repo, "main", env), head);
    EXPECT_EQ(branch_commit(repo, "nope", env), "");
    EXPECT_EQ(branch_commit(sandbox.path("nowhere"), "main", env), "");

    EXPECT_EQ(origin_url(repo, env), std::nullopt);
    sandbox.git(repo, {"remote", "add", "origin", "git@example.invalid:me/repo.git"});
    EXPECT_EQ(origin_url(repo, env), "git@example.invalid:me/repo.git");

    auto common = git_common_dir(repo, env);
    ASSERT_TRUE(common) << common.error().render();
    EXPECT_TRUE(common->is_absolute());
    EXPECT_EQ(common->filename(), ".git");
    EXPECT_FALSE(git_common_dir(sandbox.path("nowhere"), env));
}

}  // namespace
}  // namespace velto::git
