#include "git/default_branch.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/git_sandbox.h"
#include "support/support.h"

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

    // origin/HEAD naming a branch that is gone still names it; one that is no symbolic ref names nothing.
    const auto renamed = sandbox.clone(upstream, "renamed");
    sandbox.git(renamed, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
    EXPECT_EQ(discover_default_branch(renamed, env), "gone");
    sandbox.git(renamed,
                {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", sandbox.rev(renamed, "HEAD")});
    EXPECT_EQ(discover_default_branch(renamed, env), "main");
    // A branch named like one of the four but deeper is not that branch.
    const auto deeper = sandbox.make_checkout("deeper");
    sandbox.git(deeper, {"branch", "-m", "main/work"});
    sandbox.git(deeper, {"branch", "master/old"});
    EXPECT_EQ(discover_default_branch(deeper, env), "main/work");
}

// A `git` first on PATH that logs each call's subcommand, then runs the real one.
struct CountedGit {
    testing::TempDir bin;
    std::filesystem::path log = bin / "calls.log";
    GitEnv env;

    explicit CountedGit(const GitSandbox& sandbox) {
        std::string real;
        for (const auto& dir : text::split(std::getenv("PATH") ? std::getenv("PATH") : "", ':'))
            if (!dir.empty() && ::access((std::filesystem::path(dir) / "git").c_str(), X_OK) == 0) {
                real = (std::filesystem::path(dir) / "git").string();
                break;
            }
        testing::write_text(bin / "git",
                            "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
        std::filesystem::permissions(bin / "git", std::filesystem::perms(0755));
        env.edits = sandbox.env;
        env.edits.push_back(
            {"PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")});
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        if (std::filesystem::exists(log))
            for (auto& line : text::split(testing::read_text(log), '\n'))
                if (!line.empty()) out.push_back(line);
        std::filesystem::remove(log);
        return out;
    }
};

TEST(GitDefaultBranch, DiscoveryReadsTheSettingsOnceAndTheRefsAtMostOnce) {
    GitSandbox sandbox;
    CountedGit git(sandbox);
    using Calls = std::vector<std::string>;

    // Neither setting, no origin/HEAD, a main whose commit is a loose object: one read of the settings;
    // the refs come from the files.
    const auto plain = sandbox.make_checkout("plain");
    EXPECT_EQ(discover_default_branch(plain, git.env), "main");
    EXPECT_EQ(git.calls(), (Calls{"config"}));

    // The settings read already: no call at all.
    EXPECT_EQ(discover_default_branch(plain, git.env, std::string()), "main");
    EXPECT_EQ(git.calls(), Calls{});

    // Pinned: the settings alone, whether read here or before.
    sandbox.git(plain, {"config", "--local", "ornel.defaultBranch", "release"});
    EXPECT_EQ(discover_default_branch(plain, git.env), "release");
    EXPECT_EQ(git.calls(), (Calls{"config"}));
    EXPECT_EQ(discover_default_branch(plain, git.env, std::string("ornel.defaultbranch\nrelease\0", 28)),
              "release");
    EXPECT_EQ(git.calls(), Calls{});

    // A clone with origin/HEAD: the settings, and origin/HEAD from its file.
    const auto cloned = sandbox.clone(plain, "cloned");
    sandbox.git(cloned, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    EXPECT_EQ(discover_default_branch(cloned, git.env), "main");
    EXPECT_EQ(git.calls(), (Calls{"config"}));

    // Refs and objects packed: the files cannot tell whether the branch's commit is there, git can.
    const auto packed = sandbox.make_checkout("packed");
    sandbox.git(packed, {"gc", "--quiet"});
    EXPECT_EQ(discover_default_branch(packed, git.env), "main");
    EXPECT_EQ(git.calls(), (Calls{"config", "for-each-ref"}));
}

TEST(GitDefaultBranch, PinnedBranchFromTheSettingsListing) {
    struct Case {
        std::string listing;
        std::optional<std::string> pinned;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"", std::nullopt},
        {"velto.defaultbranch\nmain\0"s, "main"},
        {"ornel.defaultbranch\ntrunk\0"s, "trunk"},
        // velto's wins wherever it stands; the last value of a key counts, trimmed.
        {"ornel.defaultbranch\ntrunk\0velto.defaultbranch\n dev \0"s, "dev"},
        {"velto.defaultbranch\none\0velto.defaultbranch\ntwo\0"s, "two"},
        // A blank last value, or a key without one, pins nothing: ornel's is next.
        {"velto.defaultbranch\none\0velto.defaultbranch\n  \0ornel.defaultbranch\nold\0"s, "old"},
        {"velto.defaultbranch\0"s, std::nullopt},
        {"velto.defaultbranch\0ornel.defaultbranch\nold\0"s, "old"},
        // A value may hold a line feed of its own.
        {"velto.defaultbranch\na\nb\0"s, "a\nb"},
        {"other.key\nx\0"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pinned_default_branch(c.listing), c.pinned) << c.listing;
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
