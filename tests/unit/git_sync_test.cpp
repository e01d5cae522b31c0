#include "git/sync.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "git/default_branch.h"
#include "support/git_sandbox.h"
#include "support/support.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

// Runs `git config <scope> <arguments>` in the repository for each list of arguments, in order.
void set_config(const GitSandbox& sandbox, const std::filesystem::path& repo, const std::string& scope,
                const std::vector<std::vector<std::string>>& settings) {
    for (auto args : settings) {
        args.insert(args.begin(), {"config", scope});
        sandbox.git(repo, args);
    }
}

// A bare remote with one commit on main, the user's checkout cloned from it, and a second clone that
// plays the other people pushing to the remote.
struct SyncFixture : ::testing::Test {
    GitSandbox sandbox;
    std::filesystem::path remote;
    std::filesystem::path checkout;
    std::filesystem::path other;
    GitEnv env;

    void SetUp() override {
        remote = sandbox.make_bare("remote.git");
        const auto seed = sandbox.make_checkout("seed");
        sandbox.git(seed, {"push", "--quiet", remote.string(), "main"});
        checkout = sandbox.clone(remote, "checkout");
        other = sandbox.clone(remote, "other");
        env = GitEnv{sandbox.env, [](std::chrono::seconds) {}};
    }

    void push_upstream(int commits) {
        for (int i = 0; i < commits; ++i)
            sandbox.commit_file(other, "up.txt", "up " + std::to_string(i) + "\n");
        sandbox.git(other, {"push", "--quiet", "origin", "main"});
    }
    void commit_locally(int commits, const std::string& file = "local.txt") {
        for (int i = 0; i < commits; ++i)
            sandbox.commit_file(checkout, file, "local " + std::to_string(i) + "\n");
    }
    // Leaves main held by no worktree.
    void step_off_main() { sandbox.git(checkout, {"switch", "--quiet", "-c", "elsewhere"}); }
    // A URL for the remote that is not the configured origin's.
    std::string direct_url() const { return "file://" + remote.string(); }
};

TEST_F(SyncFixture, UpToDate) {
    const auto before = sandbox.rev(checkout, "main");
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->branch, "main");
    EXPECT_EQ(outcome->upstream, before);
    EXPECT_EQ(outcome->before, before);
    EXPECT_EQ(outcome->after, before);
    EXPECT_EQ(outcome->ahead, 0u);
    EXPECT_EQ(outcome->behind, 0u);
    EXPECT_EQ(branch_status_line(*outcome), "up to date");
}

TEST_F(SyncFixture, BehindWithoutWorktreeMovesTheRefThroughTheUpstreamRef) {
    step_off_main();
    push_upstream(3);
    const auto before = sandbox.rev(checkout, "main");
    const auto upstream = sandbox.rev(other, "main");

    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->behind, 3u);
    EXPECT_EQ(outcome->ahead, 0u);
    EXPECT_EQ(outcome->upstream, upstream);
    EXPECT_EQ(outcome->after, upstream);
    EXPECT_EQ(sandbox.rev(checkout, "main"), upstream);
    EXPECT_FALSE(outcome->worktree);
    EXPECT_EQ(branch_status_line(*outcome), before.substr(0, 8) + ".." + upstream.substr(0, 8));
    // A URL that is no configured remote's goes into our own ref, which stays.
    EXPECT_EQ(sandbox.rev(checkout, "refs/velto/upstream/main"), upstream);
    // The checkout's own branch and files were not touched.
    EXPECT_EQ(testing::read_text(checkout / "README.md"), "# seed\n");
    EXPECT_FALSE(std::filesystem::exists(checkout / "up.txt"));
}

TEST_F(SyncFixture, BehindInTheCheckoutFastForwardsItsWorktree) {
    push_upstream(2);
    const auto upstream = sandbox.rev(other, "main");
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    ASSERT_TRUE(outcome->worktree);
    EXPECT_EQ(std::filesystem::canonical(*outcome->worktree), std::filesystem::canonical(checkout));
    EXPECT_FALSE(outcome->blocked);
    EXPECT_EQ(outcome->after, upstream);
    EXPECT_EQ(testing::read_text(checkout / "up.txt"), "up 1\n");
}

TEST_F(SyncFixture, AheadOnly) {
    commit_locally(1);
    const auto before = sandbox.rev(checkout, "main");
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->ahead, 1u);
    EXPECT_EQ(outcome->behind, 0u);
    EXPECT_EQ(outcome->after, before);
    EXPECT_EQ(branch_status_line(*outcome), "ahead 1 — push it yourself");
}

TEST_F(SyncFixture, DivergedWithoutWorktreeStaysPut) {
    commit_locally(2);
    step_off_main();
    push_upstream(3);
    const auto before = sandbox.rev(checkout, "main");
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->ahead, 2u);
    EXPECT_EQ(outcome->behind, 3u);
    EXPECT_EQ(outcome->after, before);
    EXPECT_EQ(sandbox.rev(checkout, "main"), before);
    EXPECT_EQ(branch_status_line(*outcome), "DIVERGED 2 ahead, 3 behind — yours to merge");
}

TEST_F(SyncFixture, AForcePushUpstreamDoesNotStopLaterSyncs) {
    push_upstream(2);
    step_off_main();
    ASSERT_TRUE(sync_default_branch(checkout, direct_url(), env));
    // Upstream rewrites its branch: the last commit is replaced by another.
    sandbox.git(other, {"reset", "--quiet", "--hard", "HEAD~1"});
    sandbox.commit_file(other, "up.txt", "rewritten\n");
    sandbox.git(other, {"push", "--quiet", "--force", "origin", "main"});
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->upstream, sandbox.rev(other, "main"));
    EXPECT_EQ(sandbox.rev(checkout, "refs/velto/upstream/main"), sandbox.rev(other, "main"));
}

TEST_F(SyncFixture, DivergedInTheCheckoutIsBlocked) {
    commit_locally(2);
    push_upstream(3);
    const auto before = sandbox.rev(checkout, "main");
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    ASSERT_TRUE(outcome->blocked);
    ASSERT_TRUE(outcome->worktree);
    EXPECT_EQ(outcome->after, before);
    EXPECT_EQ(sandbox.rev(checkout, "main"), before);
    EXPECT_TRUE(outcome->blocked->message.starts_with(outcome->worktree->string() +
                                                      " could not fast-forward: git merge failed: "))
        << outcome->blocked->message;
    EXPECT_EQ(branch_status_line(*outcome),
              "BEHIND 3 — fetched; you are 3 behind — commit or stash, then retry");
}

TEST_F(SyncFixture, ConfiguredRemoteIsFetchedByName) {
    step_off_main();
    push_upstream(1);
    const auto upstream = sandbox.rev(other, "main");
    const auto before = sandbox.rev(checkout, "main");
    const std::string origin = "  " + remote.string() + " ";  // blanks around it still name origin
    auto outcome = sync_default_branch(checkout, origin, env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(branch_status_line(*outcome), before.substr(0, 8) + ".." + upstream.substr(0, 8));
    EXPECT_EQ(outcome->upstream, upstream);
    EXPECT_EQ(outcome->after, upstream);
    EXPECT_EQ(sandbox.rev(checkout, "refs/remotes/origin/main"), upstream);
    EXPECT_FALSE(
        sandbox.git_output(checkout, {"rev-parse", "--verify", "--quiet", "refs/velto/upstream/main"})
            .status.success());
}

TEST_F(SyncFixture, AFetchThatWritesTheBranchItselfStillReportsItsCommitBefore) {
    // A mirror's refspec: fetching origin's main also writes the local main, held by no worktree.
    step_off_main();
    sandbox.git(checkout, {"config", "--local", "--replace-all", "remote.origin.fetch", "+refs/*:refs/*"});
    push_upstream(2);
    const auto before = sandbox.rev(checkout, "main");
    const auto upstream = sandbox.rev(other, "main");
    auto outcome = sync_default_branch(checkout, remote.string(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(sandbox.rev(checkout, "main"), upstream);
    EXPECT_EQ(outcome->before, before);
    EXPECT_EQ(outcome->after, before);
    // That refspec leaves the tracking ref where it was: the counts compare the moved branch with it.
    EXPECT_EQ(outcome->upstream, before);
    EXPECT_EQ(branch_status_line(*outcome), "ahead 2 — push it yourself");
}

TEST_F(SyncFixture, MissingRemoteBranchIsAFetchError) {
    sandbox.git(checkout, {"config", "--local", "velto.defaultBranch", "release"});
    int waits = 0;
    GitEnv counting{sandbox.env, [&](std::chrono::seconds) { ++waits; }};
    auto outcome = sync_default_branch(checkout, remote.string(), counting);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain.front(), "fetching release from origin");
    EXPECT_EQ(waits, 0);
}

TEST_F(SyncFixture, LocalBranchMissingCountsNothing) {
    sandbox.git(checkout, {"config", "--local", "velto.defaultBranch", "release"});
    sandbox.git(other, {"push", "--quiet", "origin", "main:release"});
    auto outcome = sync_default_branch(checkout, direct_url(), env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->before, "");
    EXPECT_EQ(outcome->after, "");
    EXPECT_EQ(outcome->ahead, 0u);
    EXPECT_EQ(outcome->behind, 0u);
    EXPECT_EQ(branch_status_line(*outcome), "up to date");
}

TEST_F(SyncFixture, CredentialsInTheUrlAreMaskedInErrors) {
    const std::string url = "http://someone:s3cret-token@127.0.0.1:1/repo.git";
    auto outcome = sync_default_branch(checkout, url, env);
    ASSERT_FALSE(outcome);
    const std::string rendered = outcome.error().render();
    EXPECT_EQ(rendered.find("s3cret-token"), std::string::npos) << rendered;
    EXPECT_EQ(outcome.error().chain.front(), "fetching main from http://***@127.0.0.1:1/repo.git");
}

TEST_F(SyncFixture, FetchArgumentLists) {
    // A git that logs its arguments, then hands over to the real one.
    std::string real_git;
    for (const auto& dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / "git")) {
            real_git = std::string(dir) + "/git";
            break;
        }
    }
    ASSERT_FALSE(real_git.empty());
    testing::FakeBin bin;
    const auto log = sandbox.path("git-args.log");
    bin.add("git",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec " + real_git + " \"$@\"\n");
    GitEnv logged = env;
    logged.edits.push_back({"PATH", bin.path_value()});

    ASSERT_TRUE(sync_default_branch(checkout, direct_url(), logged));
    ASSERT_TRUE(sync_default_branch(checkout, remote.string(), logged));
    const auto lines = testing::read_text(log);
    EXPECT_NE(lines.find("\nfetch --quiet --no-tags --no-prune --no-recurse-submodules -- " + direct_url() +
                         " +refs/heads/main:refs/velto/upstream/main\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\nfetch --quiet --no-tags --no-prune --no-recurse-submodules -- origin main\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\nrev-list --left-right --count refs/heads/main...refs/remotes/origin/main\n"),
              std::string::npos)
        << lines;
}

std::size_t pack_count(const std::filesystem::path& checkout) {
    std::size_t packs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(checkout / ".git" / "objects" / "pack"))
        if (entry.path().extension() == ".pack") ++packs;
    return packs;
}

TEST_F(SyncFixture, TheFetchStartsNoAutomaticMaintenanceAndKeepsTheCallersSettings) {
    // Settings the caller passes to git through the environment still reach the fetch: this one makes a
    // made-up URL name the remote.
    const std::string alias = "made-up://remote";
    const std::vector<process::EnvEdit> rewrite = {
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "url." + remote.string() + ".insteadOf"},
        {"GIT_CONFIG_VALUE_0", alias}};
    struct Case {
        std::string what;
        std::vector<process::EnvEdit> edits;
        std::string url;
    };
    const Case cases[] = {
        {"no settings of the caller's", {}, direct_url()},
        {"a setting of the caller's", rewrite, alias},
    };
    int files = 0;
    for (const auto& c : cases) {
        // Two packs, and a checkout whose automatic maintenance packs them into one, in the foreground.
        for (int i = 0; i < 2; ++i) {
            commit_locally(1, "pack" + std::to_string(files++) + ".txt");
            sandbox.git(checkout, {"repack", "-q"});
        }
        sandbox.git(checkout, {"config", "--local", "maintenance.auto", "true"});  // the sandbox turns it off
        sandbox.git(checkout, {"config", "--local", "gc.autoPackLimit", "1"});
        sandbox.git(checkout, {"config", "--local", "gc.autoDetach", "false"});
        const auto packs = pack_count(checkout);
        ASSERT_GE(packs, 2u) << c.what;

        GitEnv with = env;
        with.edits.insert(with.edits.end(), c.edits.begin(), c.edits.end());
        auto outcome = sync_default_branch(checkout, c.url, with);
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().render();
        EXPECT_EQ(outcome->upstream, sandbox.rev(other, "main")) << c.what;
        EXPECT_EQ(pack_count(checkout), packs) << c.what;
        sandbox.git(checkout, {"config", "--local", "--unset", "gc.autoPackLimit"});
    }
}

TEST(GitRemoteUrls, OneReadAnswersLikeTheSeparateReads) {
    struct Case {
        std::string what;
        std::vector<std::vector<std::string>> config;  // `git config` arguments, in order
        std::string url;                               // the URL a remote is looked for by
        std::optional<std::string> remote;             // the remote with that URL
    };
    const Case cases[] = {
        {"no remote at all", {}, "/x.git", std::nullopt},
        {"origin", {{"remote.origin.url", "/o.git"}}, " /o.git ", "origin"},
        {"origin's last value counts, the first match decides",
         {{"remote.origin.url", "/first.git"}, {"--add", "remote.origin.url", " /last.git "}},
         "/first.git",
         "origin"},
        {"a blank origin and another remote",
         {{"remote.origin.url", "  "}, {"remote.up.url", "https://example.invalid/u.git"}},
         "https://example.invalid/u.git",
         "up"},
        {"a URL with spaces inside", {{"remote.spaced.url", "/a dir/r.git"}}, "/a dir/r.git", "spaced"},
        {"a URL that is no remote's", {{"remote.origin.url", "/o.git"}}, "/other.git", std::nullopt},
    };
    for (const auto& c : cases) {
        GitSandbox sandbox;
        GitEnv env{sandbox.env, {}};
        const auto repo = sandbox.make_checkout("repo");
        set_config(sandbox, repo, "--local", c.config);
        const auto remotes = read_remote_urls(repo, env);
        EXPECT_TRUE(remotes.repository) << c.what;
        EXPECT_EQ(origin_url_among(remotes), origin_url(repo, env)) << c.what;
        EXPECT_EQ(remote_with_url(remotes, c.url), c.remote) << c.what;
        workspace::Workspace ws;
        ws.registry.repos["repo"].path = repo.string();
        EXPECT_EQ(repo_remote_url(nullptr, "repo", remotes), repo_remote_url(ws, "repo", nullptr, env))
            << c.what;
    }
    // Outside any repository nothing is read and nothing is found; a directory inside a checkout's work
    // tree is in that repository, as git sees it.
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    std::filesystem::create_directories(sandbox.path("nowhere"));
    auto remotes = read_remote_urls(sandbox.path("nowhere"), env);
    EXPECT_FALSE(remotes.repository);
    EXPECT_EQ(origin_url_among(remotes), std::nullopt);
    EXPECT_EQ(remote_with_url(remotes, "/o.git"), std::nullopt);
    const auto repo = sandbox.make_checkout("outer");
    sandbox.git(repo, {"config", "--local", "remote.origin.url", "/o.git"});
    std::filesystem::create_directories(repo / "inner");
    remotes = read_remote_urls(repo / "inner", env);
    EXPECT_TRUE(remotes.repository);
    EXPECT_EQ(origin_url_among(remotes), "/o.git");
}

// The same read brings the repository's own default-branch settings exactly as `git config --local`
// lists them, or nothing where it cannot: a repository whose own configuration includes other files, or
// no repository at all.
TEST(GitRemoteUrls, TheDefaultBranchSettingsAreTheLocalOnes) {
    struct Case {
        std::string what;
        std::vector<std::vector<std::string>> local;   // `git config --local` arguments, in order
        std::vector<std::vector<std::string>> global;  // `git config --global` arguments, in order
        bool read;                                     // whether the read brings the settings
        std::string branch;                            // the default branch either way
    };
    const Case cases[] = {
        {"no setting", {}, {}, true, "main"},
        {"velto's, the last value counting",
         {{"velto.defaultBranch", "dev"}, {"--add", "velto.defaultBranch", "trunk"}},
         {},
         true,
         "trunk"},
        {"the older name", {{"ornel.defaultBranch", "stable"}}, {}, true, "stable"},
        {"a global setting is not the repository's",
         {},
         {{"velto.defaultBranch", "elsewhere"}},
         true,
         "main"},
        {"both scopes: the local one",
         {{"velto.defaultBranch", "dev"}},
         {{"velto.defaultBranch", "x"}},
         true,
         "dev"},
        {"the local configuration includes a file", {{"include.path", "extra.conf"}}, {}, false, "main"},
        {"a conditional include", {{"includeIf.gitdir:/nowhere/.path", "extra.conf"}}, {}, false, "main"},
    };
    for (const auto& c : cases) {
        GitSandbox sandbox;
        GitEnv env{sandbox.env, {}};
        const auto repo = sandbox.make_checkout("repo");
        set_config(sandbox, repo, "--local", c.local);
        set_config(sandbox, repo, "--global", c.global);
        const auto remotes = read_remote_urls(repo, env);
        ASSERT_EQ(remotes.branch_settings.has_value(), c.read) << c.what;
        if (c.read) {
            auto local = sandbox.git_output(
                repo, {"config", "--local", "-z", "--get-regexp", "^(velto|ornel)\\.defaultbranch$"});
            EXPECT_EQ(*remotes.branch_settings, local.out) << c.what;
        }
        EXPECT_EQ(discover_default_branch(repo, env, remotes.branch_settings), c.branch) << c.what;
        EXPECT_EQ(discover_default_branch(repo, env), c.branch) << c.what;
    }
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    sandbox.git(sandbox.dir.path(), {"config", "--global", "velto.defaultBranch", "x"});
    std::filesystem::create_directories(sandbox.path("nowhere"));
    EXPECT_EQ(read_remote_urls(sandbox.path("nowhere"), env).branch_settings, std::nullopt);
}

TEST(GitSyncStatusLine, RulesInOrder) {
    SyncOutcome blocked;
    blocked.behind = 4;
    blocked.ahead = 1;
    blocked.blocked = Refusal{"m", "the detail"};
    EXPECT_EQ(branch_status_line(blocked), "BEHIND 4 — the detail");

    SyncOutcome behind_unmoved;
    behind_unmoved.behind = 2;
    behind_unmoved.before = behind_unmoved.after = "0123456789abcdef";
    EXPECT_EQ(branch_status_line(behind_unmoved), "up to date");
}

TEST(GitWorktreeWithBranch, FindsLinkedWorktreesAndTheCheckout) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.git(repo, {"branch", "feature"});
    const auto linked = sandbox.path("linked");
    sandbox.git(repo, {"worktree", "add", "--quiet", linked.string(), "feature"});

    auto main_holder = worktree_with_branch(repo, "main", env);
    ASSERT_TRUE(main_holder);
    EXPECT_EQ(std::filesystem::canonical(*main_holder), std::filesystem::canonical(repo));
    auto feature_holder = worktree_with_branch(repo, "feature", env);
    ASSERT_TRUE(feature_holder);
    EXPECT_EQ(std::filesystem::canonical(*feature_holder), std::filesystem::canonical(linked));
    EXPECT_FALSE(worktree_with_branch(repo, "feat", env));
    EXPECT_FALSE(worktree_with_branch(sandbox.path("nowhere"), "main", env));
}

TEST(GitRepoRemoteUrl, StanzaThenOrigin) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto with_origin = sandbox.make_checkout("with-origin");
    sandbox.git(with_origin, {"remote", "add", "origin", "https://example.invalid/o/r.git"});
    const auto without_origin = sandbox.make_checkout("without-origin");

    workspace::Workspace ws;
    ws.home = sandbox.path("home-velto");
    ws.registry.repos["app"].path = with_origin.string();
    ws.registry.repos["bare"].path = without_origin.string();

    workspace::Operator config;
    config.repos["app"].remote = "  git@example.invalid:o/r.git ";
    EXPECT_EQ(repo_remote_url(ws, "app", &config, env), "git@example.invalid:o/r.git");
    config.repos["app"].remote = "   ";
    EXPECT_EQ(repo_remote_url(ws, "app", &config, env), "https://example.invalid/o/r.git");
    EXPECT_EQ(repo_remote_url(ws, "app", nullptr, env), "https://example.invalid/o/r.git");
    EXPECT_EQ(repo_remote_url(ws, "bare", nullptr, env), std::nullopt);
    EXPECT_EQ(repo_remote_url(ws, "unregistered", &config, env), std::nullopt);
    config.repos["unregistered"].remote = "https://example.invalid/u.git";
    EXPECT_EQ(repo_remote_url(ws, "unregistered", &config, env), "https://example.invalid/u.git");
}

}  // namespace
}  // namespace velto::git
