/*
 * Tests how git's version line is read and how a missing or too-old git is reported. For the
 * reporting check, a fake git script that echoes a fixed line is put on a PATH of its own.
 */
#include "workspace/git_tool.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::workspace {
namespace {

using testing::FakeBin;
using testing::TempDir;

TEST(WorkspaceGitTool, VersionFromWhatGitPrints) {
    struct Case {
        std::string text;
        std::optional<std::pair<unsigned, unsigned>> version;
    };
    // Only major and minor are kept, so patch numbers and trailing vendor text are ignored. A lone
    // major, non-numeric parts, or a line from another tool give no version.
    const std::vector<Case> cases = {
        {"git version 2.39.5\n", std::pair{2u, 39u}},
        {"git version 2.37.1 (Apple Git-136)\n", std::pair{2u, 37u}},
        {"git version 2.45.0.windows.1\n", std::pair{2u, 45u}},
        {"git version 10.2\n", std::pair{10u, 2u}},
        {"git version 2\n", std::nullopt},
        {"git version two.forty\n", std::nullopt},
        {"hub version 2.14.2\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_git_version(c.text);
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->major, parsed->minor), *c.version);
        }
    }
}

TEST(WorkspaceGitTool, MissingOrOldGitIsNamedAndANewEnoughOneIsNot) {
    struct Case {
        std::optional<std::string> prints;  // none: no git on PATH at all
        std::optional<std::string> problem;
    };
    // The minimum is compared major first: 1.99 is older than 2.38, and 3.0 passes despite its
    // lower minor.
    const std::vector<Case> cases = {
        {std::nullopt, "git is not on PATH"},
        {"git version 2.30.2", "git 2.30 is older than 2.38, which velto needs"},
        {"git version 2.37.1 (Apple Git-136)", "git 2.37 is older than 2.38, which velto needs"},
        {"git version 1.99.0", "git 1.99 is older than 2.38, which velto needs"},
        {"git version 2.38.0", std::nullopt},
        {"git version 3.0.1", std::nullopt},
        // A git that does not say its version is left to the commands themselves.
        {"something else", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prints.value_or("(no git)"));
        FakeBin bin;
        // With no script added, PATH holds only an empty directory, so no git is found.
        if (c.prints) bin.add("git", "echo '" + *c.prints + "'\n");
        // The environment passed holds PATH alone, so the real PATH never reaches the check.
        EXPECT_EQ(git_tool_problem({{"PATH", bin.dir.path().string()}}), c.problem);
    }
}

}  // namespace
}  // namespace velto::workspace
