#include "git/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/git_sandbox.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

struct RecordedSleeps {
    std::vector<int> seconds;
    Sleeper sleeper() {
        return [this](std::chrono::seconds s) { seconds.push_back(static_cast<int>(s.count())); };
    }
};

TEST(GitRunner, ReturnsStandardOutputUntrimmed) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    GitEnv env{sandbox.env, {}};
    auto out = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}, env);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, "main\n");
}

TEST(GitRunner, FailureNamesTheSubcommandAndTrimmedStandardError) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    GitEnv env{sandbox.env, {}};

    // A failure that writes nothing to standard error ends in a blank after the colon.
    auto quiet = run_git(repo, {"config", "--get", "no.such-key"}, env);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().render(), "git config failed: ");

    auto loud = run_git(repo, {"rev-parse", "--verify", "no-such-revision"}, env);
    ASSERT_FALSE(loud);
    EXPECT_EQ(loud.error().render(), "git rev-parse failed: fatal: Needed a single revision");

    auto empty = run_git(repo, {}, env);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().render().starts_with("git  failed: ")) << empty.error().render();
}

TEST(GitRunner, GitThatCannotStartIsRunningGit) {
    GitSandbox sandbox;
    // A working directory that does not exist makes the child fail to start.
    auto out = run_git(sandbox.path("missing-dir"), {"status"}, {sandbox.env, {}});
    ASSERT_FALSE(out);
    ASSERT_GE(out.error().chain.size(), 2u);
    EXPECT_EQ(out.error().chain.front(), "running git");
}

TEST(GitRunner, ChildEnvironmentPromptSshAndScrub) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    const std::vector<std::string> show_env = {
        "-c",
        "alias.showenv=!printf '%s|%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$GIT_SSH_COMMAND\" \"${GIT_DIR-unset}\"",
        "showenv"};

    struct Case {
        std::optional<std::string> ssh;
        std::string expected_ssh;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "ssh -o BatchMode=yes"},
        {"   ", "ssh -o BatchMode=yes"},
        {"", "ssh -o BatchMode=yes"},
        {"  ssh -i key  ", "  ssh -i key  "},
    };
    for (const auto& c : cases) {
        GitEnv env{sandbox.env, {}};
        env.edits.push_back({"GIT_SSH_COMMAND", c.ssh});
        // The repository variables are removed even when the program's environment has them.
        env.edits.push_back({"GIT_DIR", "/nonexistent/git-dir"});
        env.edits.push_back({"GIT_WORK_TREE", "/nonexistent"});
        auto out = run_git(repo, show_env, env);
        ASSERT_TRUE(out) << out.error().render();
        EXPECT_EQ(*out, "0|" + c.expected_ssh + "|unset") << "GIT_SSH_COMMAND=" << c.ssh.value_or("<unset>");
    }
}

TEST(GitRunner, TransientFailureTable) {
    struct Case {
        std::string text;
        bool transient;
    };
    const std::vector<Case> cases = {
        {"fatal: unable to access 'https://example.invalid/x/': Could not resolve host: example.invalid",
         true},
        {"ssh: connect to host example.invalid port 22: CONNECTION REFUSED", true},
        {"Operation Timed Out", true},
        {"The remote end hung up unexpectedly", true},
        {"error: RPC failed; HTTP 503 curl 22", true},
        {"remote: API RATE LIMIT exceeded", true},
        {"\xE2\x84\xAA"
         "EX_exchange_identification: read: Connection reset",
         true},  // KELVIN SIGN lower-cases to k
        {"\xE2\x84\xAA"
         "ex_exchange_identificatio",
         false},
        {"ERROR: Repository not found.", false},
        {"fatal: couldn't find remote ref refs/heads/main", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient_git_failure(c.text), c.transient) << c.text;
}

TEST(GitRunner, RetryWaitsOneTwoFourThenReturnsTheLastError) {
    RecordedSleeps sleeps;
    int attempts = 0;
    auto result = retry_transient(
        [&]() -> Result<std::string> {
            return fail("git fetch failed: attempt {}: connection refused", ++attempts);
        },
        sleeps.sleeper());
    ASSERT_FALSE(result);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(sleeps.seconds, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(result.error().render(), "git fetch failed: attempt 4: connection refused");

    // A context line added by the runner is part of the tested text.
    sleeps.seconds.clear();
    attempts = 0;
    auto contexted = retry_transient(
        [&]() -> Result<std::string> {
            ++attempts;
            if (attempts == 1)
                return std::unexpected(Error::msg("Network is unreachable").context("running git"));
            return std::string("ok");
        },
        sleeps.sleeper());
    ASSERT_TRUE(contexted);
    EXPECT_EQ(*contexted, "ok");
    EXPECT_EQ(sleeps.seconds, (std::vector<int>{1}));
}

TEST(GitRunner, RetryingFetchStopsAtAFailureThatIsNotTransient) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    const auto empty_remote = sandbox.make_bare("empty.git");
    sandbox.git(repo, {"remote", "add", "origin", "http://127.0.0.1:1/unreachable.git"});

    // Four refused connections: three waits, the fourth error comes back.
    RecordedSleeps sleeps;
    GitEnv env{sandbox.env, sleeps.sleeper()};
    auto refused = run_git_retrying(repo, {"fetch", "--quiet", "origin", "main"}, env);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_transient_git_failure(refused.error().render())) << refused.error().render();
    EXPECT_EQ(sleeps.seconds, (std::vector<int>{1, 2, 4}));

    // Transient once; then the remote answers that it has no such branch: no further wait.
    std::vector<int> waits;
    GitEnv switching{sandbox.env, [&](std::chrono::seconds s) {
                         waits.push_back(static_cast<int>(s.count()));
                         sandbox.git(repo, {"remote", "set-url", "origin", empty_remote.string()});
                     }};
    auto missing = run_git_retrying(repo, {"fetch", "--quiet", "origin", "main"}, switching);
    ASSERT_FALSE(missing);
    EXPECT_EQ(waits, (std::vector<int>{1}));
    EXPECT_NE(missing.error().render().find("couldn't find remote ref"), std::string::npos)
        << missing.error().render();
}

TEST(GitRunner, IsGitRepo) {
    GitSandbox sandbox;
    const auto repo = sandbox.make_checkout("repo");
    testing::write_text(sandbox.path("file"), "x");
    std::filesystem::create_directories(sandbox.path("plain"));
    GitEnv env{sandbox.env, {}};
    EXPECT_TRUE(is_git_repo(repo, env));
    EXPECT_FALSE(is_git_repo(sandbox.path("file"), env));
    EXPECT_FALSE(is_git_repo(sandbox.path("missing"), env));
    EXPECT_FALSE(is_git_repo(sandbox.path("plain"), env));
}

}  // namespace
}  // namespace velto::git
