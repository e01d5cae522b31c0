#pragma once
// Whether one commit is another or one of its ancestors, asked of git with an answer that tells "no" from
// "could not tell": every caller that acts on the answer (lands a branch, closes a task, pushes work, keeps
// a clone) decides for itself what an unknown answer means.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "git/runner.h"

namespace velto::git {

// Runs one git command and hands back what it wrote, whatever its exit status (run_git_output in a
// checkout, the sealed runner in a run's clone).
using GitOutputRunner = std::function<Result<process::Output>(const std::vector<std::string>& args)>;

// True when `older` is `newer` or one of its ancestors, false when it is not; an error when git could not
// tell (a name that does not resolve, a missing object, git that could not run): "git merge-base failed:
// {what git said}".
Result<bool> is_ancestor(const GitOutputRunner& run, std::string_view older, std::string_view newer);

// The same in the repository at `dir`.
Result<bool> is_ancestor(const std::filesystem::path& dir, std::string_view older, std::string_view newer,
                         const GitEnv& env = {});

}  // namespace velto::git
