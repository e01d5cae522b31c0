#pragma once
// Which `git` the commands will run: whether one is there at all, and its version. Every command that runs
// git asks for its presence first, so a missing git is named as such rather than read as a missing
// repository; only what needs a newer git than the oldest one in use asks for its version, and says what
// needs it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "git/runner.h"

namespace velto::git {

struct GitVersion {
    unsigned major = 0;
    unsigned minor = 0;
    auto operator<=>(const GitVersion&) const = default;
};

// The oldest git a run needs: the one that came with `rev-parse --path-format=absolute`, which finding a
// checkout's default branch and its hooks asks for. Everything else a run asks of git, in the checkout and in
// its clone, is older.
inline constexpr GitVersion kRunGit{2, 31};

// The git that `merge-tree --write-tree` (a merge outside any working tree) came with.
inline constexpr GitVersion kMergeTreeWriteGit{2, 38};

// The version in what `git --version` prints ("git version 2.39.5", "git version 2.37.1 (Apple Git-136)");
// none when the text does not hold one.
std::optional<GitVersion> parse_git_version(std::string_view text);

// The version of the git found on PATH (as the environment leaves it); none when it does not say one.
// Fails when no git can be started: "git is not on PATH" when there is none, else "git cannot be started:
// {system message}".
Result<std::optional<GitVersion>> git_version(const GitEnv& env = {});

// The presence check in the program's own environment, asked once per process: git_version's failure.
Status require_git();

// The presence check, then the version: "git X.Y is older than A.B, which {what} needs — nothing was done;
// install a newer git" when the git found is older than `needed` (one that does not say its version is let
// through, as too_old lets it).
Status require_git_version(GitVersion needed, std::string_view what);

// "git X.Y is older than 2.38, which {what} needs" when the version is older than `needed`; none when it
// is new enough or unknown (a git that does not say its version: git itself then has the last word).
std::optional<std::string> too_old(const std::optional<GitVersion>& version, GitVersion needed,
                                   std::string_view what);

}  // namespace velto::git
