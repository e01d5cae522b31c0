/*
 * Checks, in a sandboxed checkout, how config_lookup reports three outcomes. A setting that is set
 * yields git's raw output, git's "not found" yields an empty result, and an unparsable config file
 * yields an error carrying git's own message. It also checks that config_readable agrees.
 */
#include "git/config_listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

// Not set and unreadable are told apart: only git's "not found" (exit status 1) is an absent setting.
TEST(GitConfigListing, ALookupTellsNotSetFromAConfigGitCannotRead) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.git(repo, {"config", "--local", "velto.defaultBranch", "trunk"});

    auto set = config_lookup(repo, {"--local", "--get", "velto.defaultBranch"}, env);
    ASSERT_TRUE(set) << set.error().render();
    // The raw output is kept, trailing newline included.
    EXPECT_EQ(*set, "trunk\n");
    auto unset = config_lookup(repo, {"--local", "--get", "velto.nothing"}, env);
    ASSERT_TRUE(unset) << unset.error().render();
    EXPECT_FALSE(*unset);
    // --get-regexp with no match also exits 1, so it too reads as not set.
    auto no_match = config_lookup(repo, {"--local", "--get-regexp", "^nothing\\."}, env);
    ASSERT_TRUE(no_match) << no_match.error().render();
    EXPECT_FALSE(*no_match);
    EXPECT_TRUE(config_readable(repo, env));

    const auto config = repo / ".git" / "config";
    const std::string broken = testing::read_text(config) + "[core\n";
    testing::write_text(config, broken);
    const auto line = std::count(broken.begin(), broken.end(), '\n');
    const std::string complaint = fmt::format("fatal: bad config line {} in file .git/config", line);
    auto lookup = config_lookup(repo, {"--local", "--get", "velto.defaultBranch"}, env);
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().render(), "git config failed: " + complaint);
    auto readable = config_readable(repo, env);
    ASSERT_FALSE(readable);
    EXPECT_EQ(readable.error().render(), "git config failed: " + complaint);
}

}  // namespace
}  // namespace velto::git
