#pragma once
// The pre-receive hook that keeps pushes off the default branch and refuses pushes that bring an
// unusually large amount of new objects, and the listing of run branches not yet merged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/refusal.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::git {

namespace fs = std::filesystem;

inline constexpr std::string_view kHookMarker = "# velto:pre-receive v1";
inline constexpr std::string_view kLegacyHookMarker = "# ornel:pre-receive v1";
inline constexpr std::uint64_t kHookSizeLimit = 52428800;  // 50 MiB of new objects per pushed ref

// The hook script protecting `branch`.
std::string pre_receive_hook_script(std::string_view branch);

// True when the text carries our marker (or the former one).
bool is_own_hook(std::string_view text);

// The hooks directory receive-pack uses for the checkout: git's answer asked from inside the checkout's
// git directory, where receive-pack runs (so a relative core.hooksPath resolves as it will for a push).
// Errors under "asking git where hooks live in {checkout}".
Result<fs::path> hooks_dir(const fs::path& checkout, const GitEnv& env = {});

// Writes the hook protecting `branch`, mode 0755 (git runs it as whoever pushes). None: installed. A refusal:
// nothing was written (hooks directory outside the repository, a foreign hook in the way, no execute bit).
Result<std::optional<Refusal>> install_pre_receive_hook(const fs::path& checkout, std::string_view branch,
                                                        const GitEnv& env = {});

// The registered names other than `name` whose checkout is the same repository as `checkout`: the same git
// common directory, so the same hooks and the same local settings (the pinned default branch). A hand-written
// path into another checkout, or a linked worktree of it, counts. In name order; empty when `checkout` is no
// repository.
std::vector<std::string> names_sharing_repository(const workspace::Registry& registry, std::string_view name,
                                                  const fs::path& checkout, const GitEnv& env = {});

// The run branches (`velto`, legacy `ornel/…`) not merged into the default branch, by name. Never fails.
std::vector<std::string> unmerged_run_branches(const fs::path& checkout, const GitEnv& env = {});

}  // namespace velto::git
