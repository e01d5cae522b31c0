#pragma once
// What exists for one repository before `forget` takes it out of the program's care: what would be
// removed (registry entry, operator stanza, task memory, the program's own pre-receive hook) and what
// stays (the checkout, run records, task files, unmerged run branches).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/registry.h"

namespace velto::workspace {

struct ForgetInventory {
    std::string repo;
    fs::path checkout;
    bool has_config = false;            // operator.toml has [repos.<repo>]
    std::size_t run_records = 0;        // run records whose repo is this one
    std::size_t task_files = 0;         // *.md entries in the repository's task directory
    bool has_memory = false;            // memory/<repo>.json exists
    std::size_t unmerged_branches = 0;  // run branches in the checkout not merged into the default branch
    bool has_hook = false;              // the checkout's pre-receive hook is the program's own
    // The other registered names on the same repository: the hook protects their default branch too, so
    // it stays.
    std::vector<std::string> sharing;
};

// The questions the inventory asks of the run records and of git (answered by the layers that own them).
struct ForgetProbes {
    std::function<std::size_t(const fs::path& home, std::string_view repo)> run_records;
    std::function<bool(const fs::path& checkout)> has_own_hook;
    std::function<std::size_t(const fs::path& checkout)> unmerged_branches;
    std::function<std::vector<std::string>(const Registry& registry, std::string_view repo,
                                           const fs::path& checkout)>
        sharing;
};

// The inventory. Fails for an unregistered name, while a live process holds the repository's run lock
// ("a run for `{}` is in flight (pid {}) — wait for it, or `velto cancel`"), and where removing the
// stanza from operator.toml or the entry from repos.toml would fail (a file that cannot be edited, or is
// write-protected: so a dry run fails where `forget` does, before it writes anything); any other problem
// lowers a count to 0 or a flag to false. For a name that breaks the name rule only the registry entry counts
// as removable.
Result<ForgetInventory> forget_inventory(const Workspace& workspace, std::string_view name,
                                         const ForgetProbes& probes,
                                         const std::string& kill_program = "kill");

// What says that the checkout's own hook (and the pinned default branch) stays for the other names on it,
// after the word "kept"; "" when no own hook stays.
std::string kept_hook_text(const ForgetInventory& inventory);

// The inventory as lines: what is removed, what is kept, and a warning for unmerged work.
std::vector<std::string> forget_summary_lines(const ForgetInventory& inventory);

}  // namespace velto::workspace
