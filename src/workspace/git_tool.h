#pragma once
// Whether the `git` that commands will run is there and new enough. Asked before the first git command a
// command needs, so a missing or old git is named as such rather than read as a missing repository or a
// failed merge.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace velto::workspace {

// The oldest git the program works with (`merge-tree --write-tree` came with it).
inline constexpr unsigned min_git_major = 2;
inline constexpr unsigned min_git_minor = 38;

struct GitVersion {
    unsigned major = 0;
    unsigned minor = 0;
};

// The version in what `git --version` prints ("git version 2.39.5", "git version 2.37.1 (Apple Git-136)");
// none when the text does not hold one.
std::optional<GitVersion> parse_git_version(std::string_view text);

// What is wrong with the git found on PATH (as the environment edits leave it): "git is not on PATH", or
// "git X.Y is older than 2.38, which velto needs"; none when it is usable, or when it does not say its
// version (it is then left to the commands themselves).
std::optional<std::string> git_tool_problem(const std::vector<process::EnvEdit>& env = {});

// git_tool_problem in the program's own environment, asked once per process: its problem as an error.
Status require_git();

}  // namespace velto::workspace
