#pragma once
// Landing a branch on the default branch (or another target) without disturbing the person: in the
// object database when no worktree has the target checked out, in that worktree when one does. Every
// case that needs a person's decision is a refusal that changes nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "git/refusal.h"
#include "git/runner.h"

namespace velto::git {

namespace fs = std::filesystem;

struct MergeAlready {
    std::string head;  // the target's head commit, which already contains the branch
};

struct MergeRefused {
    Refusal refusal;
};

struct MergeDone {
    std::string before;                // the target's head before
    std::string after;                 // its head after
    std::optional<fs::path> worktree;  // the worktree whose files followed; none when only the ref moved
};

using MergeOutcome = std::variant<MergeAlready, MergeRefused, MergeDone>;

// Writes a file's whole content with the permission bits (empty: files::write_file_atomic).
using FileWriter = std::function<Status(const fs::path& path, std::string_view content, unsigned mode)>;

// Merges `branch` into `target` (the default branch when none is given). A fast-forward in a worktree
// that fails part-way is taken back: `write_back` writes the target's content back where the merge
// changed it.
Result<MergeOutcome> merge_branch(const fs::path& checkout, std::string_view branch,
                                  std::optional<std::string_view> target = std::nullopt,
                                  const GitEnv& env = {}, const FileWriter& write_back = {});

// "a merge", "a cherry-pick", "a revert", "a rebase" or "a bisect" when the checkout's (or worktree's)
// git directory shows one under way; none when it shows none. An error when git cannot name that directory
// or it cannot be looked at: no merge goes ahead on a guess.
Result<std::optional<std::string>> operation_in_progress(const fs::path& checkout, const GitEnv& env = {});

// `git branch -q -D <branch>`; a failure under "deleting {branch}".
Status delete_branch(const fs::path& checkout, std::string_view branch, const GitEnv& env = {});

}  // namespace velto::git
