#pragma once
// The default branch of a checkout: discovered from the checkout's own settings and refs, cached for
// the life of the process, and pinned in the checkout's git configuration as `velto.defaultBranch`.
// Also the small lookups used beside it: the common git directory, the origin's URL, a branch's commit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "git/runner.h"

namespace velto::git {

namespace fs = std::filesystem;

// The checkout's default branch, through the process-wide cache (thread-safe; the lock is never held
// while git runs). Never fails. `branch_settings`, when given, is what `git config --local -z
// --get-regexp` lists of the two settings, read already.
std::string default_branch(const fs::path& checkout, const GitEnv& env = {},
                           const std::optional<std::string>& branch_settings = std::nullopt);

// The default branch without the cache: velto.defaultBranch, ornel.defaultBranch, origin/HEAD, the first
// of main, master, trunk, develop that exists, the branch HEAD names, else "main". The two settings are
// read in one git call (none when `branch_settings` brings them); the refs come from the repository's
// files where they say it plainly, else from one more call. Only a checkout that has none of the four
// names (or whose origin/HEAD may name a branch that is gone) costs a further call.
std::string discover_default_branch(const fs::path& checkout, const GitEnv& env = {},
                                    const std::optional<std::string>& branch_settings = std::nullopt);

// The pinned branch in the output of `git config -z --get-regexp` over the two settings: the last value of
// velto.defaultBranch, else the last of ornel.defaultBranch, each trimmed; a blank value pins nothing.
std::optional<std::string> pinned_default_branch(std::string_view config_listing);

// Pins the branch as `velto.defaultBranch` in the checkout's local configuration. Leaves the cache alone.
Status record_default_branch(const fs::path& checkout, std::string_view branch, const GitEnv& env = {});

// The absolute common git directory of the checkout.
Result<fs::path> git_common_dir(const fs::path& checkout, const GitEnv& env = {});

// remote.origin.url, trimmed; none when unset, blank or git fails.
std::optional<std::string> origin_url(const fs::path& checkout, const GitEnv& env = {});

// The commit refs/heads/<branch> points at; empty when there is none.
std::string branch_commit(const fs::path& checkout, std::string_view branch, const GitEnv& env = {});

// The key under which the cache files a checkout path: repeated separators, a trailing separator and
// "." components make no difference; nothing is resolved or made absolute.
std::string default_branch_cache_key(const fs::path& checkout);

}  // namespace velto::git
