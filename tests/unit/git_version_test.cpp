/*
 * Tests how the git version is read and checked. parse_git_version turns git's printed text into a
 * major and minor number. git_version spawns git from a PATH that holds only one FakeBin
 * directory, so each case controls which git, if any, is found. too_old turns a known version
 * below a minimum into a message that names the feature needing it.
 */
#include "git/version.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.h"

namespace velto::git {
namespace {

using testing::FakeBin;
using testing::TempDir;

// The text must start with "git version" and give at least major.minor in digits; later parts are
// ignored, so "2.45.0.windows.1" reads as 2.45.
TEST(GitVersionCheck, VersionFromWhatGitPrints) {
    struct Case {
        std::string text;
        std::optional<std::pair<unsigned, unsigned>> version;
    };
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
        // ASSERT rather than EXPECT, so a mismatch stops before *c.version is read while empty.
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->major, parsed->minor), *c.version);
        }
    }
}

TEST(GitVersionCheck, AMissingGitIsToldByTheSpawnsErrorNumber) {
    FakeBin none;
    FakeBin unusable;
    auto git = unusable.add("git", "exit 0\n");
    // Read-only permission takes away the execute bit, so the spawn fails with EACCES rather than
    // ENOENT.
    std::filesystem::permissions(git, std::filesystem::perms::owner_read);
    FakeBin says;
    says.add("git", "echo 'git version 2.30.2'\n");
    FakeBin mute;
    mute.add("git", "echo 'something else'\n");
    struct Case {
        const FakeBin* bin;
        std::string result;  // the version, or the error
    };
    const std::vector<Case> cases = {
        {&none, "error: git is not on PATH"},
        {&unusable, "error: git cannot be started: Permission denied"},
        {&says, "2.30"},
        {&mute, "no version"},  // a git that does not say its version is left to the commands themselves
    };
    for (const auto& c : cases) {
        auto version = git_version(GitEnv{{{"PATH", c.bin->dir.path().string()}}, {}});
        // The outer layer of the result is the error, and the inner optional is empty when git
        // printed no version.
        std::string result = !version   ? "error: " + version.error().render()
                             : *version ? fmt::format("{}.{}", (*version)->major, (*version)->minor)
                                        : "no version";
        EXPECT_EQ(result, c.result);
    }

    // The spawn's failure carries the system's error number, whatever its text.
    process::Command missing;
    missing.program = "no-such-program-anywhere";
    missing.env = {{"PATH", none.dir.path().string()}};
    auto ran = process::run(missing);
    ASSERT_FALSE(ran);
    // The check is on errno itself, so it holds whatever text the platform gives for ENOENT.
    EXPECT_EQ(ran.error().system_error, ENOENT);
}

TEST(GitVersionCheck, OnlyWhatNeedsANewerGitSaysSoNamingIt) {
    struct Case {
        std::optional<GitVersion> version;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {GitVersion{2, 30}, "git 2.30 is older than 2.38, which a merge without a working tree needs"},
        {GitVersion{2, 37}, "git 2.37 is older than 2.38, which a merge without a working tree needs"},
        {GitVersion{1, 99}, "git 1.99 is older than 2.38, which a merge without a working tree needs"},
        {GitVersion{2, 38}, std::nullopt},
        {GitVersion{3, 0}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // 2.38 and 3.0 give no problem, so the minimum is inclusive; an unknown version is never
    // reported.
    for (const auto& c : cases)
        EXPECT_EQ(too_old(c.version, kMergeTreeWriteGit, "a merge without a working tree"), c.problem);
}

}  // namespace
}  // namespace velto::git
