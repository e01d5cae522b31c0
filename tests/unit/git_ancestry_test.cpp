#include "git/ancestry.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/git_sandbox.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

// Every answer of the ancestry question, in a checkout where `side` branched off main's first commit and
// main moved on: a known "yes" and "no" both ways, and "could not tell" for a name that does not resolve,
// an object the repository lacks and a directory git cannot use — never taken for "no".
TEST(GitAncestry, TellsNoFromCouldNotTell) {
    GitSandbox sandbox;
    const auto checkout = sandbox.make_checkout("checkout");
    const GitEnv env{sandbox.env, {}};
    const std::string root = sandbox.rev(checkout, "main");
    sandbox.git(checkout, {"switch", "-q", "-c", "side"});
    const std::string side = sandbox.commit_file(checkout, "side.txt", "side\n");
    sandbox.git(checkout, {"switch", "-q", "main"});
    const std::string main = sandbox.commit_file(checkout, "main.txt", "main\n");
    const std::string missing(40, 'e');

    struct Case {
        std::string what;
        std::filesystem::path dir;
        std::string older, newer;
        std::optional<bool> answer;  // none: could not tell
    };
    const std::vector<Case> cases = {
        {"the same commit", checkout, main, main, true},
        {"a parent", checkout, root, main, true},
        {"a child", checkout, main, root, false},
        {"diverged", checkout, side, main, false},
        {"diverged, the other way", checkout, main, side, false},
        {"a branch name", checkout, "side", "refs/heads/main", false},
        {"a name that does not resolve", checkout, "nowhere", main, std::nullopt},
        {"an object the repository lacks", checkout, missing, main, std::nullopt},
        {"an option in place of a name", checkout, "--help", main, std::nullopt},
        {"no repository", sandbox.path("nothing-here"), root, main, std::nullopt},
    };
    std::filesystem::create_directories(sandbox.path("nothing-here"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = is_ancestor(c.dir, c.older, c.newer, env);
        if (c.answer) {
            ASSERT_TRUE(answer) << answer.error().render();
            EXPECT_EQ(*answer, *c.answer);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().render().starts_with("git merge-base failed: "))
                << answer.error().render();
        }
    }
}

}  // namespace
}  // namespace velto::git
